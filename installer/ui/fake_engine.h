#pragma once

// An installer engine for window tests, controlled by the test: each operation answers with
// the answer the test gave ahead, or waits on its pool thread until the test gives one, or
// never answers at all. It records which thread and priority each call ran at.

#include <QThread>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "installer/ui/wakelatch_installer_view.h"

namespace kavrel::installer::ui::testing {

class FakeEngine {
 public:
  using Result = WakelatchInstallerView::Result;
  enum class Operation { checkInstalled, install, remove };

  FakeEngine();
  // Answers every call still waiting (with failure), so that no pool thread stays blocked.
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // The operations for a view; they share this engine's answers and record.
  WakelatchInstallerView::Engine engine() const;

  // The next call of the operation (waiting or still to come) answers this.
  void answerCheckInstalled(bool installed);
  void answerInstall(bool succeeded, const std::string& message);
  void answerRemove(bool succeeded, const std::string& message);

  // Calls of `operation` started so far.
  int calls(Operation operation) const;
  // Calls of `operation` that ran on the given thread, and the priority of the last one.
  bool ranOn(Operation operation, const QThread* thread) const;
  QThread::Priority lastPriority(Operation operation) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::installer::ui::testing
