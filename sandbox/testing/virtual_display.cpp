/*
 * Runs a private X server and drives its windows through command-line tools. start launches Xvfb,
 * reads the display number from a pipe and hands the pid to the object, whose destructor stops it;
 * a window manager can be added later. The queries each run a tool through runHere and parse its
 * text output, and the waiting ones repeat a query through waitUntil. Both servers are held as
 * plain pids, so each must end in stopServer to be reaped.
 */
#include "sandbox/testing/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::sandbox::testing {
namespace {

// Applies to Xvfb and to openbox separately, so starting both can take twice as long.
constexpr auto kServerStartLimit = std::chrono::seconds(20);

std::string currentUserName() {
  std::optional<posix::Account> account = posix::accountForUid(::geteuid());
  return account ? std::move(account->name) : std::string();
}

void stopServer(pid_t server) {
  ::kill(server, SIGTERM);
  int status = 0;
  // Waits without a limit until the process is gone. A signal that interrupts waitpid must not end
  // the wait, or the child would be left unreaped.
  while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts a server of the test's (the X server, the window manager) with its standard
// descriptors on /dev/null and `passed` at 3 and up. It gets SIGTERM when the test's thread
// ends, however it ends; the display reaps it.
pid_t startServer(std::vector<std::string> arguments, std::vector<std::string> environment,
                  std::string& error, std::vector<int> passed = {}) {
  posix::ProcessRequest request;
  request.executable = arguments.front();
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.standardOutput = posix::Stream::null();
  request.standardError = posix::Stream::null();
  request.passedDescriptors = std::move(passed);
  request.parentDeathSignal = SIGTERM;
  std::string failure;
  std::optional<posix::Child> server = posix::start(request, failure);
  if (!server) {
    error = request.executable + ": " + failure;
    return -1;
  }
  // From here the pid is the only handle, and the caller has to pass it to stopServer.
  return server->disown();
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string& error, int width, int height) {
  // Xvfb picks a free display itself and writes its number to the descriptor we give it.
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = "pipe: " + posix::errorText(errno);
    return nullptr;
  }
  posix::UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The pipe's end is the server's descriptor 3.
  const pid_t server = startServer({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                    "-nolisten", "tcp", "-noreset", "-dpi", "96"},
                                   posix::currentEnvironment(), error, {writeEnd.get()});
  if (server < 0) return nullptr;
  // With our copy of the write end closed, the read below gets end of file when Xvfb dies;
  // otherwise the loop would wait out the deadline.
  writeEnd.reset();
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
  while (number.find('\n') == std::string::npos) {
    // The time left is worked out anew in each round, so partial reads and interruptions do not
    // restart the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{readEnd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      stopServer(server);
      error = "Xvfb did not report a display in time";
      return nullptr;
    }
    char chunk[32];
    const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stopServer(server);
      error = "Xvfb ended before it reported a display";
      return nullptr;
    }
    number.append(chunk, static_cast<std::size_t>(n));
  }
  // The number may come in pieces, so it is collected up to the newline: "9" and then "9\n" give
  // the display ":99".
  number.erase(number.find('\n'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    stopServer(server);
    error = "Xvfb reported no display number";
    return nullptr;
  }
  return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(server, ":" + number));
}

VirtualDisplay::~VirtualDisplay() {
  // The window manager is a client of the server, so it goes first; its pid is still -1 when none
  // was started.
  if (windowManager_ > 0) stopServer(windowManager_);
  stopServer(server_);
}

bool VirtualDisplay::startWindowManager(std::string& error) {
  const std::string display = environmentEntry();
  const pid_t manager =
      startServer({"/usr/bin/openbox", "--sm-disable"}, {display, "HOME=/nonexistent"}, error);
  if (manager < 0) return false;
  // Stored before the wait, so that the destructor stops openbox even when it never gets ready.
  windowManager_ = manager;
  // Managing once it has announced itself on the root window.
  const bool ready = waitUntil(
      [&] {
        const CommandResult check =
            runHere({"/usr/bin/xprop", "-root", "-display", name_, "_NET_SUPPORTING_WM_CHECK"});
        return check.status == 0 && check.out.find("window id") != std::string::npos;
      },
      kServerStartLimit);
  if (!ready) error = "openbox did not start managing the display";
  return ready;
}

std::vector<std::string> VirtualDisplay::stackingOrder() const {
  const CommandResult list =
      runHere({"/usr/bin/xprop", "-root", "-display", name_, "_NET_CLIENT_LIST_STACKING"});
  std::vector<std::string> windows;
  if (list.status != 0) return windows;
  // "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x400005, 0x600007"
  std::size_t at = list.out.find('#');
  while (at != std::string::npos) {
    at = list.out.find("0x", at);
    if (at == std::string::npos) break;
    std::size_t end = at + 2;
    while (end < list.out.size() && std::isxdigit(static_cast<unsigned char>(list.out[end]))) ++end;
    // Each id is read as hexadecimal and returned in decimal, the form xdotool prints: 0x400005
    // becomes "4194309". A list without ids yields an empty result.
    windows.push_back(
        std::to_string(std::stoull(list.out.substr(at + 2, end - at - 2), nullptr, 16)));
    at = end;
  }
  return windows;
}

std::vector<std::string> VirtualDisplay::windowsOfClass(const std::string& instance) const {
  std::vector<std::string> windows;
  const CommandResult search =
      xdotool({"search", "--onlyvisible", "--classname", "^" + instance + "$"});
  std::size_t start = 0;
  while (search.status == 0 && start < search.out.size()) {
    // The minimum covers a last line without a newline. For "4194309\n6291463\n" the pieces run
    // from 0 to 7 and from 8 to 15; start then reaches 16, the size, and the loop ends.
    const std::size_t end = std::min(search.out.find('\n', start), search.out.size());
    if (end > start) windows.push_back(search.out.substr(start, end - start));
    start = end + 1;
  }
  return windows;
}

std::optional<std::string> VirtualDisplay::waitForWindowOfClass(
    const std::string& instance, std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  waitUntil(
      [&] {
        const std::vector<std::string> windows = windowsOfClass(instance);
        if (windows.empty()) return false;
        found = windows.front();
        return true;
      },
      timeout);
  return found;
}

CommandResult VirtualDisplay::runHere(const std::vector<std::string>& argv) const {
  RunOptions options;
  options.user = currentUserName();
  options.environment = {environmentEntry()};
  // Ends a tool that hangs. waitUntil cannot interrupt a query, so a wait can run past its own
  // timeout while a tool is stuck.
  options.timeout = std::chrono::seconds(30);
  return run(argv, options);
}

CommandResult VirtualDisplay::xdotool(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runHere(argv);
}

std::optional<std::string> VirtualDisplay::waitForWindow(const std::string& title,
                                                         std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  // xdotool's --name takes a pattern; anchoring and escaping make it match only this title.
  std::string pattern = "^";
  // A title such as "a.b (1)" becomes the pattern "^a\.b \(1\)$".
  for (char c : title) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += "$";
  waitUntil(
      [&] {
        CommandResult search = xdotool({"search", "--onlyvisible", "--name", pattern});
        if (search.status != 0) return false;
        // Only the first line counts when several windows share the title.
        std::string first = search.out.substr(0, search.out.find('\n'));
        if (first.empty()) return false;
        found = first;
        return true;
      },
      timeout);
  return found;
}

bool VirtualDisplay::screenshot(const std::string& pngPath, const std::string& window) const {
  // The png: prefix sets the format whatever the file name ends in; success is import's exit
  // status.
  return runHere({"/usr/bin/import", "-display", name_, "-window", window, "png:" + pngPath})
             .status == 0;
}

bool ensureDisplay(std::string& error) {
  const char* current = std::getenv("DISPLAY");
  if (current != nullptr && *current != '\0') return true;
  // Lives until the process ends; the server goes with it.
  static std::unique_ptr<VirtualDisplay> display;
  // A failed start leaves the pointer null, so a later call tries again. After a success DISPLAY
  // is set, and later calls return at the top.
  if (!display) display = VirtualDisplay::start(error);
  if (!display) return false;
  return ::setenv("DISPLAY", display->name().c_str(), 1) == 0;
}

}  // namespace kavrel::sandbox::testing
