// A client of the power helper for tests: makes one request over a privileged connection
// and prints the reply.
//
//   kavrel_helper_test_client [--services FOLDER] ping | lock on|off | hold | install NAME | remove
//
// Prints "KavrelHelper 1.0" for a ping, "true" or "false: MESSAGE" ("false" alone when the
// message is absent) for the other requests, and "error: DESCRIPTION" when the connection
// fails or no reply comes within ten seconds. `hold` turns the sleep lock on, prints the
// reply and then waits until it is killed. Exits 0 for a successful reply, 1 for a failed
// one, 2 for a connection error, 64 for bad usage.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
               "ping | lock on|off | hold | install NAME | remove\n";
  return 64;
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
