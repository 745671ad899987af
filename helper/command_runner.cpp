#include "helper/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/posix/io.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/utf8.h"

namespace kavrel::helper {
namespace {

bool isTrimmed(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const int8_t category = u_charType(c);
  return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
         category == U_PARAGRAPH_SEPARATOR;
}

std::string startFailure(const std::string& executable, int error) {
  return "The file \"" + executable + "\" could not be started: " + posix::errorText(error) + ".";
}

StatusOutcome failed(std::string message) {
  return {false, std::move(message)};
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so that the
// write end can be moved onto descriptor 2 in the child even when the helper itself was
// started with standard error closed.
bool makeErrorPipe(posix::UniqueFd& readEnd, posix::UniqueFd& writeEnd, int& error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  for (posix::UniqueFd* end : {&readEnd, &writeEnd}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      error = errno;
      return false;
    }
    end->reset(moved);
  }
  // Only the helper's end is non-blocking; the child writes to a blocking pipe.
  if (fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// Reads what is available on the non-blocking `fd` into `out`. False once the end of file
// is reached or reading fails.
bool readAvailable(int fd, std::string& out) {
  char buffer[16384];
  while (true) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      out.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return count < 0 && errno == EAGAIN;
  }
}

// Collects the child's standard error until the child has ended, then what it left in the
// pipe, so that a descendant keeping the pipe open does not keep the caller waiting.
// Without a pidfd the end of the output stands for the end of the child.
void drainUntilExit(pid_t pid, int errorRead, std::string& output) {
  const posix::UniqueFd child(posix::pidfdOpen(pid));
  pollfd events[2] = {{errorRead, POLLIN, 0}, {child.get(), POLLIN, 0}};
  const nfds_t count = child.get() >= 0 ? 2 : 1;
  while (true) {
    if (poll(events, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (events[0].revents != 0 && !readAvailable(errorRead, output)) return;
    if (count == 2 && events[1].revents != 0) {
      readAvailable(errorRead, output);
      return;
    }
  }
}

}  // namespace

std::optional<std::string> trimmedUtf8(std::string_view bytes) {
  if (bytes.size() > INT32_MAX) return std::nullopt;
  std::optional<std::size_t> begin;  // offset of the first kept character
  std::size_t end = 0;               // offset just past the last kept character
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::size_t start = offset;
    const UChar32 c = posix::nextScalar(bytes, offset);
    if (c < 0) return std::nullopt;
    if (isTrimmed(c)) continue;
    if (!begin) begin = start;
    end = offset;
  }
  if (!begin) return std::string();
  return std::string(bytes.substr(*begin, end - *begin));
}

StatusOutcome run(const std::string& executable, const std::vector<std::string>& arguments) {
  if (executable.empty() || executable.front() != '/') {
    return failed("The file \"" + executable +
                  "\" could not be started: it is not an absolute path.");
  }
  posix::UniqueFd errorRead;
  posix::UniqueFd errorWrite;
  int error = 0;
  if (!makeErrorPipe(errorRead, errorWrite, error)) return failed(startFailure(executable, error));

  pid_t pid = -1;
  error = posix::spawnTool(executable, arguments, pid, errorWrite.get());
  // The child holds the only write end from now on, so the end of file comes when it ends.
  errorWrite.reset();
  if (error != 0) return failed(startFailure(executable, error));

  std::string output;
  drainUntilExit(pid, errorRead.get(), output);
  const int status = posix::waitForExit(pid);
  if (status == 0) return {true, std::nullopt};
  return {false, trimmedUtf8(output)};
}

}  // namespace kavrel::helper
