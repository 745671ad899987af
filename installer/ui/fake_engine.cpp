/*
 * Lets a test script the installer engine's answers by queueing them per operation. The view's
 * closures run on other threads and block in `call` until `give` queues an answer or the
 * destructor closes the engine. Both sides work on one shared state under one mutex, and the
 * closures co-own it, so they stay valid after the FakeEngine is gone.
 */
#include "installer/ui/fake_engine.h"

#include <array>
#include <set>
#include <variant>

namespace kavrel::installer::ui::testing {

namespace {
// Must cover every Operation value: `records.at` throws for an index outside the array.
constexpr std::size_t operationCount = 3;
}

struct FakeEngine::Shared {
  using Answer = std::variant<bool, Result>;

  struct Record {
    std::deque<Answer> answers;
    int calls = 0;
    std::set<const QThread*> threads;
    QThread::Priority priority = QThread::InheritPriority;
  };

  mutable std::mutex mutex;
  std::condition_variable answered;
  bool closed = false;
  std::array<Record, operationCount> records;

  Record& record(Operation operation) { return records.at(static_cast<std::size_t>(operation)); }

  // Waits for the test's answer to this call; a closed engine answers with failure.
  Answer call(Operation operation, Answer failure) {
    std::unique_lock lock(mutex);
    Record& entry = record(operation);
    ++entry.calls;
    entry.threads.insert(QThread::currentThread());
    entry.priority = QThread::currentThread()->priority();
    // Closing does not discard queued answers: with one queued, the next call still takes it and
    // the one after gets `failure`.
    answered.wait(lock, [&] { return closed || !entry.answers.empty(); });
    if (entry.answers.empty()) return failure;
    Answer answer = entry.answers.front();
    entry.answers.pop_front();
    return answer;
  }

  void give(Operation operation, Answer answer) {
    {
      std::lock_guard lock(mutex);
      record(operation).answers.push_back(std::move(answer));
    }
    // Waiters for all operations share this condition variable. Waking just one could pick a
    // waiter for another operation, which would sleep again and leave the answer unclaimed.
    answered.notify_all();
  }
};

FakeEngine::FakeEngine() : shared_(std::make_shared<Shared>()) {}

FakeEngine::~FakeEngine() {
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex, so a call between testing its condition and going to sleep cannot miss
    // the wake-up.
    shared_->closed = true;
  }
  shared_->answered.notify_all();
}

WakelatchInstallerView::Engine FakeEngine::engine() const {
  const auto shared = shared_;
  // Filled by position, in a different order from the Operation enum. Each `std::get` relies on
  // the answer functions below queueing the matching type.
  return {
      [shared] { return std::get<Result>(shared->call(Operation::install, Result{})); },
      [shared] { return std::get<Result>(shared->call(Operation::remove, Result{})); },
      [shared] { return std::get<bool>(shared->call(Operation::checkInstalled, false)); },
  };
}

void FakeEngine::answerCheckInstalled(bool installed) {
  shared_->give(Operation::checkInstalled, installed);
}

void FakeEngine::answerInstall(bool succeeded, const std::string& message) {
  shared_->give(Operation::install, Result{succeeded, message});
}

void FakeEngine::answerRemove(bool succeeded, const std::string& message) {
  shared_->give(Operation::remove, Result{succeeded, message});
}

int FakeEngine::calls(Operation operation) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record(operation).calls;
}

bool FakeEngine::ranOn(Operation operation, const QThread* thread) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record(operation).threads.count(thread) != 0;
}

QThread::Priority FakeEngine::lastPriority(Operation operation) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record(operation).priority;
}

}  // namespace kavrel::installer::ui::testing
