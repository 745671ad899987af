// A client of the power helper for tests: makes one request over a privileged connection
// and prints the reply.
//
//   kavrel_helper_test_client [--services FOLDER] ping | lock on|off | hold | install NAME | remove
//                             | flood CONNECTIONS
//
// Prints "KavrelHelper 1.0" for a ping, "true" or "false: MESSAGE" ("false" alone when the
// message is absent) for the other requests, and "error: DESCRIPTION" when the connection
// fails or no reply comes within ten seconds. `hold` turns the sleep lock on, prints the
// reply and then waits until it is killed. Exits 0 for a successful reply, 1 for a failed
// one, 2 for a connection error, 64 for bad usage. `flood` opens CONNECTIONS connections
// and keeps four lock-off requests waiting on each, a new one for every reply, prints
// "ready" once every connection has had a reply, and goes on until standard input ends.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/helper_names.h"
#include "common/helper_power_glue.h"
#include "platform/codesign/hardened_runtime.h"
#include "platform/xpc/connection.h"

namespace {

using namespace kavrel;

// The one outcome of a request, written by whichever runtime thread answers first.
class Outcome {
 public:
  void set(std::string text, int status) {
    const std::lock_guard guard(mutex_);
    if (status_) return;
    text_ = std::move(text);
    status_ = status;
    done_.notify_all();
  }
  int waitAndPrint() {
    std::unique_lock guard(mutex_);
    if (!done_.wait_for(guard, std::chrono::seconds(10), [&] { return status_.has_value(); })) {
      text_ = "error: no reply";
      status_ = 2;
    }
    std::cout << text_ << std::endl;
    return *status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::string text_;
  std::optional<int> status_;
};

// Handlers may run after main has stopped waiting, so they share the outcome.
StatusReply statusInto(const std::shared_ptr<Outcome>& outcome) {
  return [outcome](bool succeeded, std::optional<std::string> message) {
    if (succeeded) {
      outcome->set(message ? "true: " + *message : "true", 0);
    } else {
      outcome->set(message ? "false: " + *message : "false", 1);
    }
  };
}

int usage() {
  std::cerr << "usage: kavrel_helper_test_client [--services FOLDER] "
               "ping | lock on|off | hold | install NAME | remove | flood CONNECTIONS\n";
  return 64;
}

// One flooding connection: every reply sends the next request, so that four are always
// waiting in the helper.
class Flood : public std::enable_shared_from_this<Flood> {
 public:
  static constexpr int depth = 4;

  Flood(const xpc::ConnectionOptions& options, std::function<void()> firstReply)
      : connection_(xpc::Connection::create(std::string(HelperNames::serviceName), options)),
        firstReply_(std::move(firstReply)) {
    connection_->setRemoteObjectInterface(
        xpc::Interface::withProtocol<helper::HelperPowerProtocol>());
    connection_->resume();
  }
  void start() {
    for (int i = 0; i < depth; ++i) send();
  }
  void stop() {
    stopped_ = true;
    connection_->invalidate();
  }

 private:
  void send() {
    if (stopped_) return;
    const auto proxy = connection_->remoteObjectProxyWithErrorHandler<helper::HelperPowerProtocol>(
        [](const xpc::Error&) {});
    proxy->setSleepLockEnabled(false, [weak = weak_from_this()](bool, std::optional<std::string>) {
      const auto self = weak.lock();
      if (!self) return;
      if (!self->answered_.exchange(true)) self->firstReply_();
      self->send();
    });
  }

  const std::shared_ptr<xpc::Connection> connection_;
  const std::function<void()> firstReply_;
  std::atomic<bool> answered_ = false;
  std::atomic<bool> stopped_ = false;
};

int flood(const xpc::ConnectionOptions& options, int connections) {
  std::mutex mutex;
  std::condition_variable allAnswered;
  int answered = 0;
  std::vector<std::shared_ptr<Flood>> floods;
  for (int i = 0; i < connections; ++i) {
    floods.push_back(std::make_shared<Flood>(options, [&] {
      std::lock_guard lock(mutex);
      ++answered;
      allAnswered.notify_all();
    }));
  }
  for (const auto& f : floods) f->start();
  {
    std::unique_lock lock(mutex);
    if (!allAnswered.wait_for(lock, std::chrono::seconds(60),
                              [&] { return answered == connections; })) {
      std::cout << "error: not every connection was answered" << std::endl;
      return 2;
    }
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& f : floods) f->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Signed with the hardened runtime: the borrowed group goes first.
  if (!kavrel::codesign::adoptHardenedRuntime()) return 1;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  xpc::ConnectionOptions options{.privileged = true};
  if (arguments.size() >= 2 && arguments[0] == "--services") {
    options.systemServiceFolder = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.empty()) return usage();
  const std::string& command = arguments[0];
  if (command == "flood" && arguments.size() == 2) {
    const int connections = std::atoi(arguments[1].c_str());
    return connections > 0 && connections <= 1024 ? flood(options, connections) : usage();
  }

  const auto connection = xpc::Connection::create(std::string(HelperNames::serviceName), options);
  connection->setRemoteObjectInterface(xpc::Interface::withProtocol<helper::HelperPowerProtocol>());
  connection->resume();
  const auto outcome = std::make_shared<Outcome>();
  const auto proxy = connection->remoteObjectProxyWithErrorHandler<helper::HelperPowerProtocol>(
      [outcome](const xpc::Error& error) { outcome->set("error: " + error.description, 2); });

  if (command == "ping" && arguments.size() == 1) {
    proxy->ping([outcome](std::string text) { outcome->set(std::move(text), 0); });
  } else if (command == "lock" && arguments.size() == 2 &&
             (arguments[1] == "on" || arguments[1] == "off")) {
    proxy->setSleepLockEnabled(arguments[1] == "on", statusInto(outcome));
  } else if (command == "hold" && arguments.size() == 1) {
    proxy->setSleepLockEnabled(true, statusInto(outcome));
    if (const int status = outcome->waitAndPrint(); status != 0) return status;
    while (true) pause();
  } else if (command == "install" && arguments.size() == 2) {
    proxy->installWakelatchConfiguration(arguments[1], statusInto(outcome));
  } else if (command == "remove" && arguments.size() == 1) {
    proxy->removeWakelatchConfiguration(statusInto(outcome));
  } else {
    return usage();
  }
  const int status = outcome->waitAndPrint();
  connection->invalidate();
  return status;
}
