/*
 * Finds, among the descriptors a process inherited at its start, the listening socket meant for
 * one named service. ofThisProcess copies the three variables, and checkedInSocket works on that
 * copy alone, so tests can hand it made-up values. It settles whether the variables are meant for
 * this process before it looks at names, and looks at the socket itself last. The result is a bare
 * descriptor number that nothing here closes.
 */
#include "platform/xpc/checkin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "platform/posix/numbers.h"

namespace kavrel::xpc {
namespace {

class CheckInCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "xpc check-in"; }
  std::string message(int code) const override {
    switch (static_cast<CheckInError>(code)) {
      case CheckInError::notLaunched:
        return "no sockets were passed to this process";
      case CheckInError::malformedEnvironment:
        return "the socket-activation variables are malformed";
      case CheckInError::serviceNotPassed:
        return "no socket was passed for this service";
      case CheckInError::notAListeningSocket:
        return "the socket passed for this service is not a listening stream socket";
    }
    return "unknown check-in error";
  }
};

// Gives one part more than there are separators: "a:b" gives two, "a:" gives "a" and an empty
// part, and empty text gives one empty part. The parts point into the text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// True only for a unix stream socket on which listen has been called. The length is set anew
// before each getsockopt, because the call overwrites it.
bool isListeningUnixStream(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  int value = 0;
  socklen_t length = sizeof(value);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
    return false;
  }
  length = sizeof(value);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
    return false;
  }
  length = sizeof(value);
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value == 1;
}

}  // namespace

// One object for the whole process: error codes compare their categories by address.
const std::error_category& checkInCategory() {
  static const CheckInCategory category;
  return category;
}

namespace detail {

ActivationEnvironment ActivationEnvironment::ofThisProcess() {
  ActivationEnvironment environment;
  // Keeps an unset variable (nullopt) apart from one set to nothing (an empty string): the first
  // means not launched, the second fails to parse as a number.
  const auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  environment.listenPid = read("LISTEN_PID");
  environment.listenFds = read("LISTEN_FDS");
  environment.listenFdNames = read("LISTEN_FDNAMES");
  return environment;
}

int checkedInSocket(std::string_view name, const ActivationEnvironment& environment, pid_t self,
                    std::error_code& error) {
  if (!environment.listenPid || !environment.listenFds) {
    error = CheckInError::notLaunched;
    return -1;
  }
  const std::optional<pid_t> pid = posix::parseNumber<pid_t>(*environment.listenPid);
  const std::optional<int> count = posix::parseNumber<int>(*environment.listenFds);
  // The upper bound keeps a absurd count from driving the loop below; zero passes here and is
  // reported as notLaunched next.
  if (!pid || !count || *count < 0 || *count > 1024) {
    error = CheckInError::malformedEnvironment;
    return -1;
  }
  if (*pid != self || *count == 0) {  // meant for another process, or nothing passed
    error = CheckInError::notLaunched;
    return -1;
  }
  // A named copy, since the split parts point into it until the loop ends. Without the variable
  // there is a single empty name, which fits only a count of 1.
  const std::string allNames = environment.listenFdNames.value_or(std::string());
  const std::vector<std::string_view> names = split(allNames, ':');
  if (names.size() != static_cast<std::size_t>(*count)) {
    error = CheckInError::malformedEnvironment;
    return -1;
  }
  int found = -1;
  // Names and descriptors pair by position: with firstFd 3 and "other:svc", svc is 4. The loop
  // goes on after a match to mark the rest, and the first of two equal names wins.
  for (int i = 0; i < *count; ++i) {
    const int fd = environment.firstFd + i;
    // Whatever happens to this service, none of the passed sockets leaks into children.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    if (found < 0 && names[static_cast<std::size_t>(i)] == name) found = fd;
  }
  if (found < 0) {
    error = CheckInError::serviceNotPassed;
    return -1;
  }
  if (!isListeningUnixStream(found)) {
    error = CheckInError::notAListeningSocket;
    return -1;
  }
  // The caller's error may still hold the code of an earlier call.
  error.clear();
  return found;
}

}  // namespace detail
}  // namespace kavrel::xpc
