/*
 * Sets up a D-Bus session bus for one user and reads applications' widgets through a separate
 * reader program. start() makes a runtime folder, launches the daemon and then runs the reader
 * once; a failing step sets the error and returns null, and the destructor cleans up what the
 * session already owns. The reading methods run the reader as the same user with environment(),
 * which is what leads it to this bus. elementsOf() parses the output, while nameChangesOf() hands
 * it back as text.
 */
#include "sandbox/testing/accessibility.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"

namespace kavrel::sandbox::testing {

std::unique_ptr<SessionBus> SessionBus::start(const std::string& user, std::string& error) {
  const std::optional<posix::Account> account = posix::accountForName(user);
  if (!account) {
    error = "no such user " + user;
    return nullptr;
  }
  std::string runtime = "/tmp/kavrel-session-XXXXXX";
  // mkdtemp replaces the X's in place, so runtime holds the real path only after this call.
  if (::mkdtemp(runtime.data()) == nullptr) {
    error = "no runtime folder for the session: " + posix::errorText(errno);
    return nullptr;
  }
  // From here on the destructor removes the folder.
  std::unique_ptr<SessionBus> session(new SessionBus(user, runtime));
  // mkdtemp makes the folder with mode 0700 for the caller, so a daemon running as another user
  // could not use it without this.
  if (::chown(runtime.c_str(), account->uid, account->gid) != 0) {
    error = "cannot give the session's runtime folder to " + user + ": " + posix::errorText(errno);
    return nullptr;
  }
  RunOptions options;
  options.user = user;
  options.timeout = std::chrono::seconds(20);
  options.environment = {"XDG_RUNTIME_DIR=" + runtime};
  // The daemon forks into the background once its socket is ready and tells where it is.
  CommandResult bus = run({"/usr/bin/dbus-daemon", "--session", "--fork", "--nopidfile",
                           "--print-address=1", "--print-pid=1"},
                          options);
  std::istringstream lines(bus.out);
  std::string address, pid;
  std::getline(lines, address);
  std::getline(lines, pid);
  // Letting only digits through keeps std::stoi from throwing on text that is no number.
  if (bus.status != 0 || address.empty() || pid.empty() ||
      pid.find_first_not_of("0123456789") != std::string::npos) {
    error = "dbus-daemon: " + bus.err;
    return nullptr;
  }
  session->address_ = address;
  session->pid_ = std::stoi(pid);
  // Asking once starts the accessibility bus, which programs look for when they start.
  options.environment = session->environment();
  CommandResult reader = run({accessibilityReaderProgram(), "--start"}, options);
  if (reader.status != 0) {
    error = "the accessibility bus did not start: " + reader.err;
    return nullptr;
  }
  return session;
}

SessionBus::~SessionBus() {
  // pid_ stays -1 until the daemon has reported its id, and kill(-1, ...) would signal every
  // process the caller may reach.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  std::error_code ignored;
  std::filesystem::remove_all(runtime_, ignored);
}

std::vector<std::string> SessionBus::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + runtime_,
          "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

std::vector<AccessibleElement> SessionBus::elementsOf(
    const std::string& application, const std::vector<std::string>& moreEnvironment) const {
  RunOptions options;
  options.user = user_;
  options.environment = environment();
  options.environment.insert(options.environment.end(), moreEnvironment.begin(),
                             moreEnvironment.end());
  options.timeout = std::chrono::seconds(20);
  CommandResult reader = run({accessibilityReaderProgram(), application}, options);
  if (reader.status != 0) return {};
  return parseElements(reader.out);
}

std::string SessionBus::nameChangesOf(const std::string& application, int seconds,
                                      const std::string& until) const {
  RunOptions options;
  options.user = user_;
  options.environment = environment();
  // The reader stops by itself after the given seconds. The 20 more leave it time to start and
  // finish: listening for 10 allows 30.
  options.timeout = std::chrono::seconds(seconds + 20);
  return run({accessibilityReaderProgram(), "--names", application, std::to_string(seconds), until},
             options)
      .out;
}

std::string accessibilityReaderProgram() {
  return KAVREL_ACCESSIBILITY_READER;
}

}  // namespace kavrel::sandbox::testing
