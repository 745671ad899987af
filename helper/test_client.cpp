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
#include "platform/xpc/call_and_wait.h"
#include "platform/xpc/connection.h"

namespace {

using namespace kavrel;

// What a request came to: the text to print and the exit status.
struct Outcome {
  std::string text;
  int status = 2;
};
using Answer = xpc::AwaitedReply<Outcome>;

StatusReply statusInto(const Answer& answer) {
  return [answer](bool succeeded, std::optional<std::string> message) {
    if (succeeded) {
      answer({message ? "true: " + *message : "true", 0});
    } else {
      answer({message ? "false: " + *message : "false", 1});
    }
  };
}

// Sends the request and prints what it came to; its exit status.
template <class Send>
int request(xpc::Connection& connection, Send send) {
  const Outcome outcome = xpc::callAndWait<helper::HelperPowerProtocol, Outcome>(
                              connection, std::chrono::seconds(10),
                              [](const xpc::Error& error) {
                                return Outcome{"error: " + error.description, 2};
                              },
                              send)
                              .value_or(Outcome{"error: no reply", 2});
  std::cout << outcome.text << std::endl;
  return outcome.status;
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
  using P = helper::HelperPowerProtocol;
  int status;
  if (command == "ping" && arguments.size() == 1) {
    status = request(*connection, [](P& proxy, const Answer& answer) {
      proxy.ping([answer](std::string text) { answer({std::move(text), 0}); });
    });
  } else if (command == "lock" && arguments.size() == 2 &&
             (arguments[1] == "on" || arguments[1] == "off")) {
    status = request(*connection, [on = arguments[1] == "on"](P& proxy, const Answer& answer) {
      proxy.setSleepLockEnabled(on, statusInto(answer));
    });
  } else if (command == "hold" && arguments.size() == 1) {
    status = request(*connection, [](P& proxy, const Answer& answer) {
      proxy.setSleepLockEnabled(true, statusInto(answer));
    });
    if (status != 0) return status;
    while (true) pause();
  } else if (command == "install" && arguments.size() == 2) {
    status = request(*connection, [&name = arguments[1]](P& proxy, const Answer& answer) {
      proxy.installWakelatchConfiguration(name, statusInto(answer));
    });
  } else if (command == "remove" && arguments.size() == 1) {
    status = request(*connection, [](P& proxy, const Answer& answer) {
      proxy.removeWakelatchConfiguration(statusInto(answer));
    });
  } else {
    return usage();
  }
  connection->invalidate();
  return status;
}
