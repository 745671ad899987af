// Kavrel: the stand-in for the main app, signed as com.tamsel.kavrel, so that the life of
// Lid Protection can be driven by hand or by tests the way the main app drives it.
//
//   Kavrel run-script NAME
//       runs NAME (".scpt" is added when missing) from the app's Application Scripts
//       folder through the user-script task; prints the result, or "error N: MESSAGE" on
//       standard error and exits 1.
//   Kavrel sleep-lock on|off [--hold]
//       asks the power helper for setSleepLockEnabled:reply: and prints "succeeded" or
//       "failed: MESSAGE"; with --hold the connection stays open until standard input
//       ends, since the helper gives sleep back when the connection that locked it goes.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/helper_names.h"
#include "common/helper_power_glue.h"
#include "platform/codesign/hardened_runtime.h"
#include "platform/osa/user_apple_script_task.h"
#include "platform/posix/accounts.h"
#include "platform/xpc/call_and_wait.h"
#include "platform/xpc/connection.h"

namespace {

using namespace kavrel;

constexpr std::string_view bundleIdentifier = "com.tamsel.kavrel";
constexpr auto helperReplyLimit = std::chrono::seconds(10);

int usage() {
  std::cerr << "usage: Kavrel run-script NAME\n       Kavrel sleep-lock on|off [--hold]\n";
  return 2;
}

// A name inside the scripts folder, never a path out of it.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int runScript(std::string name) {
  if (!isPlainName(name)) {
    std::cerr << "Kavrel: not a script name: " << name << "\n";
    return 2;
  }
  if (!name.ends_with(".scpt")) name += ".scpt";
  const std::optional<std::string> home = posix::realUserHome();
  if (!home) {
    std::cerr << "Kavrel: the user has no home folder\n";
    return 1;
  }
  const std::string path =
      *home + "/Library/Application Scripts/" + std::string(bundleIdentifier) + "/" + name;

  osa::ScriptError error;
  const auto task = osa::UserAppleScriptTask::create(path, error);
  if (!task) {
    std::cerr << "error " << error.number << ": " << error.message << "\n";
    return 1;
  }
  struct Outcome {
    std::optional<std::string> result;
    std::optional<osa::ScriptError> error;
  };
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = done->get_future();
  task->execute([done](std::optional<std::string> result, std::optional<osa::ScriptError> e) {
    done->set_value(Outcome{std::move(result), std::move(e)});
  });
  const Outcome o = outcome.get();
  if (o.error) {
    std::cerr << "error " << o.error->number << ": " << o.error->message << "\n";
    return 1;
  }
  std::cout << o.result.value_or("") << "\n";
  return 0;
}

int sleepLock(bool enabled, bool hold) {
  auto connection =
      xpc::Connection::create(HelperNames::serviceName, xpc::ConnectionOptions{.privileged = true});
  connection->setRemoteObjectInterface(xpc::Interface::withProtocol<helper::HelperPowerProtocol>());
  connection->resume();

  struct Answer {
    bool connected = false;
    bool succeeded = false;
    std::optional<std::string> message;
  };
  const std::optional<Answer> answered = xpc::callAndWait<helper::HelperPowerProtocol, Answer>(
      *connection, helperReplyLimit,
      [](const xpc::Error& e) {
        return Answer{false, false, e.description};
      },
      [enabled](helper::HelperPowerProtocol& proxy, const xpc::AwaitedReply<Answer>& answer) {
        proxy.setSleepLockEnabled(enabled,
                                  [answer](bool succeeded, std::optional<std::string> message) {
                                    answer(Answer{true, succeeded, std::move(message)});
                                  });
      });
  if (!answered) {
    std::cerr << "Kavrel: the helper did not answer\n";
    connection->invalidate();
    return 1;
  }
  const Answer& answer = *answered;
  int status = 0;
  if (!answer.connected) {
    std::cerr << "connection failed: " << answer.message.value_or("") << "\n";
    status = 1;
  } else if (answer.succeeded) {
    std::cout << "succeeded\n";
  } else {
    std::cout << "failed: " << answer.message.value_or("(no message)") << "\n";
    status = 1;
  }
  std::cout.flush();
  if (hold && answer.connected) {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  }
  connection->invalidate();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Signed with the hardened runtime: the borrowed group goes first.
  if (!kavrel::codesign::adoptHardenedRuntime()) return 1;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 2 && arguments[0] == "run-script") return runScript(arguments[1]);
  if ((arguments.size() == 2 || (arguments.size() == 3 && arguments[2] == "--hold")) &&
      arguments[0] == "sleep-lock" && (arguments[1] == "on" || arguments[1] == "off")) {
    return sleepLock(arguments[1] == "on", arguments.size() == 3);
  }
  return usage();
}
