#include "platform/posix/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "platform/posix/io.h"
#include "platform/posix/system_calls.h"

namespace kavrel::posix {
namespace {

// Moves `fd` to `floor` or above: above the standard descriptors and those passed at 3 and
// up, so that putting them in place in the child cannot overwrite it, even when the caller
// runs with one of them closed.
bool moveAbove(UniqueFd& fd, int floor) {
  if (fd.get() >= floor) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, floor);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int floor) {
  int fds[2];
  if (sys::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return moveAbove(readEnd, floor) && moveAbove(writeEnd, floor);
}

// Makes `source`, the descriptor the child gets as `target` (left invalid for an inherited
// stream and for a file the child opens), and for a piped stream the caller's end, all at
// `floor` or above. 0, or the error.
int prepare(const Stream& stream, int target, int floor, UniqueFd& source, UniqueFd& callerEnd) {
  switch (stream.kind) {
    case Stream::Kind::inherited:
      return 0;
    case Stream::Kind::appended:
      if (target == STDIN_FILENO || stream.text.empty()) return EINVAL;
      return 0;
    case Stream::Kind::null:
      source = openAt(AT_FDCWD, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      break;
    case Stream::Kind::piped: {
      UniqueFd readEnd, writeEnd;
      if (!makePipe(readEnd, writeEnd, floor)) return errno;
      if (target == STDIN_FILENO) {
        source = std::move(readEnd);
        callerEnd = std::move(writeEnd);
        return 0;
      }
      // Only the caller's end is non-blocking; the child writes to a blocking pipe.
      if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return errno;
      source = std::move(writeEnd);
      callerEnd = std::move(readEnd);
      return 0;
    }
    case Stream::Kind::descriptor:
      source.reset(::fcntl(stream.descriptor, F_DUPFD_CLOEXEC, floor));
      break;
    case Stream::Kind::text:
      if (target != STDIN_FILENO) return EINVAL;
      source.reset(::memfd_create("standard-input", MFD_CLOEXEC));
      if (!source) return errno;
      if (const std::error_code error = writeAll(source.get(), stream.text)) return error.value();
      if (::lseek(source.get(), 0, SEEK_SET) != 0) return errno;
      break;
  }
  if (!source) return errno;
  return moveAbove(source, floor) ? 0 : errno;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before fork: after it, only async-signal-safe calls.
struct Plan {
  const char* executable;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> sources;             // -1: inherited, or opened by the child
  std::array<const char*, 3> appendedTo;  // a file the child opens for the stream, or null
  const int* passed;                      // copies of the descriptors passed at 3, 4, …
  int passedCount;
  int report;  // the write end of the pipe that carries a failure back
  bool newSession;
  const Identity* identity;  // null: unchanged
  int parentDeathSignal;
  pid_t parent;
  const char* const* directories;  // null-terminated, tried in turn; empty: unchanged
  bool setMask;
  mode_t mask;
  char* listenPid;  // "LISTEN_PID=" and room for the digits, or null
};

// Writes `pid` in decimal after the "LISTEN_PID=" at `entry` (async-signal-safe).
void writeListenPid(char* entry, pid_t pid) {
  char digits[16];
  int n = 0;
  for (auto p = static_cast<unsigned>(pid); p > 0 || n == 0; p /= 10) {
    digits[n++] = static_cast<char>('0' + p % 10);
  }
  char* at = entry + sizeof "LISTEN_PID=" - 1;
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
}

// The set-up steps a child can fail at, in the order it takes them; reported to the caller
// by index with the errno.
enum class SetUpStep : int {
  session,
  streams,
  descriptors,
  identity,
  parentDeathSignal,
  outputFile,
  directory,
  signalMask,
  exec,
};

constexpr std::array<const char*, 9> kStepNames = {
    "new session", "standard streams",  "passed descriptors", "identity", "parent-death signal",
    "output file", "working directory", "signal mask",        "exec"};

struct Report {
  int step;
  int error;
};

[[noreturn]] void failInChild(int report, SetUpStep step, int error) {
  const Report what{static_cast<int>(step), error};
  (void)!::write(report, &what, sizeof what);
  ::_exit(127);
}

[[noreturn]] void becomeChild(const Plan& plan) {
  // Default handling for every signal while all are still blocked, so that no handler of
  // the caller's runs here (an ignored SIGPIPE would also change how pipelines end). The C
  // library's own signals, SIGKILL and SIGSTOP refuse; there is nothing to change for them.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &byDefault, nullptr);
  if (plan.newSession && ::setsid() < 0) failInChild(plan.report, SetUpStep::session, errno);
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int source = plan.sources[static_cast<std::size_t>(target)];
    if (source >= 0 && ::dup2(source, target) < 0) {
      failInChild(plan.report, SetUpStep::streams, errno);
    }
  }
  // Every copy is above the targets, so none is overwritten before it is moved.
  for (int i = 0; i < plan.passedCount; ++i) {
    if (::dup2(plan.passed[i], STDERR_FILENO + 1 + i) < 0) {
      failInChild(plan.report, SetUpStep::descriptors, errno);
    }
  }
  // Nothing else the caller has open reaches the program, close-on-exec or not; the report
  // pipe stays open up to the exec.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1 + plan.passedCount, ~0U, CLOSE_RANGE_CLOEXEC) !=
      0) {
    failInChild(plan.report, SetUpStep::descriptors, errno);
  }
  if (plan.identity != nullptr) {
    const Identity& who = *plan.identity;
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 ||
        ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0) {
      failInChild(plan.report, SetUpStep::identity, errno);
    }
  }
  // After the identity, whose change would clear it. A caller gone already cannot signal.
  if (plan.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0) {
      failInChild(plan.report, SetUpStep::parentDeathSignal, errno);
    }
    if (::getppid() != plan.parent) failInChild(plan.report, SetUpStep::parentDeathSignal, ESRCH);
  }
  if (plan.setMask) ::umask(plan.mask);
  for (int target = STDOUT_FILENO; target <= STDERR_FILENO; ++target) {
    const char* path = plan.appendedTo[static_cast<std::size_t>(target)];
    if (path == nullptr) continue;
    // Not blocking on a FIFO without a reader, which would hold the caller too: it waits
    // for the exec. The stream itself blocks, as any other.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
      failInChild(plan.report, SetUpStep::outputFile, errno);
    }
    // With the caller's descriptor there closed, the file may land on the target itself.
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0) {
      failInChild(plan.report, SetUpStep::outputFile, errno);
    }
    if (fd != target) ::close(fd);
  }
  if (plan.directories[0] != nullptr) {
    const char* const* directory = plan.directories;
    while (::chdir(*directory) != 0) {
      if (*++directory == nullptr) failInChild(plan.report, SetUpStep::directory, errno);
    }
  }
  if (plan.listenPid != nullptr) writeListenPid(plan.listenPid, ::getpid());
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
    failInChild(plan.report, SetUpStep::signalMask, errno);
  }
  ::execve(plan.executable, plan.argv, plan.envp);
  failInChild(plan.report, SetUpStep::exec, errno);
}

// Whether the C library's posix_spawn can make the child the plan asks for: one that
// needs its streams, its descriptors, a new session at most and a clean signal state, but
// no other identity, parent-death signal, umask, file or folder of its own.
bool isSpawnable(const Plan& plan) {
  return plan.identity == nullptr && plan.parentDeathSignal == 0 && !plan.setMask &&
         plan.directories[0] == nullptr && plan.listenPid == nullptr &&
         std::all_of(plan.appendedTo.begin(), plan.appendedTo.end(),
                     [](const char* path) { return path == nullptr; });
}

// Starts the plan's child with posix_spawn, which shares the caller's memory until the exec
// (CLONE_VM | CLONE_VFORK) where fork copies it: a fork of a threaded caller write-protects
// every private page it has, so that each of its threads then faults, and the kernel flushes
// their TLBs, on its next write to each of them. 0 and the pid, or the error of the step that
// failed in the child or of the clone.
int spawn(const Plan& plan, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int error = ::posix_spawn_file_actions_init(&actions)) return error;
  if (const int error = ::posix_spawnattr_init(&attributes)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  int error = 0;
  for (int target = STDIN_FILENO; target <= STDERR_FILENO && error == 0; ++target) {
    const int source = plan.sources[static_cast<std::size_t>(target)];
    if (source >= 0) error = ::posix_spawn_file_actions_adddup2(&actions, source, target);
  }
  // Every copy is above the targets, so none is overwritten before it is moved.
  for (int i = 0; i < plan.passedCount && error == 0; ++i) {
    error = ::posix_spawn_file_actions_adddup2(&actions, plan.passed[i], STDERR_FILENO + 1 + i);
  }
  // Nothing else the caller has open reaches the program, close-on-exec or not.
  if (error == 0) {
    error =
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1 + plan.passedCount);
  }
  // Default handling for every signal, the C library's own two included, which sigfillset
  // leaves out: posix_spawn would ignore those in the child, and an ignored signal stays
  // ignored across the exec.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (plan.newSession) flags |= POSIX_SPAWN_SETSID;
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = ::posix_spawnattr_setflags(&attributes, flags);
  if (error == 0) {
    error = ::posix_spawn(&pid, plan.executable, &actions, &attributes, plan.argv, plan.envp);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return error;
}

int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One read of what `fd` has; closes it at its end or on an error.
void readOnce(UniqueFd& fd, std::string& sink) {
  std::array<char, 16384> buffer;
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n > 0) {
    sink.append(buffer.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Reads what is in the pipe now and no more, so that a descendant that goes on writing
// cannot keep the caller here.
void readPending(UniqueFd& fd, std::string& sink) {
  int pending = 0;
  if (::ioctl(fd.get(), FIONREAD, &pending) != 0) return;
  std::array<char, 16384> buffer;
  while (pending > 0) {
    const ssize_t n =
        ::read(fd.get(), buffer.data(), std::min(buffer.size(), static_cast<std::size_t>(pending)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sink.append(buffer.data(), static_cast<std::size_t>(n));
    pending -= static_cast<int>(n);
  }
}

// Collects the piped outputs until the child has ended (killing it past the timeout).
// Without a pidfd the end of the outputs stands for the end of the child.
void collect(Child& child, std::chrono::milliseconds timeout, ProcessResult& result) {
  const std::array<UniqueFd*, 2> streams = {&child.output(), &child.error()};
  const std::array<std::string*, 2> sinks = {&result.standardOutput, &result.standardError};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = timeout.count() <= 0;  // nothing left to kill for
  for (;;) {
    std::array<pollfd, 3> fds{{{streams[0]->get(), POLLIN, 0},
                               {streams[1]->get(), POLLIN, 0},
                               {child.pidfd(), POLLIN, 0}}};
    if (fds[2].fd < 0 && fds[0].fd < 0 && fds[1].fd < 0) return;
    int wait = -1;
    if (!killed) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        (void)child.signal(SIGKILL);
        killed = true;
        continue;
      }
      wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (*streams[i]) readPending(*streams[i], *sinks[i]);
      }
      return;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) readOnce(*streams[i], *sinks[i]);
    }
  }
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      waited_(std::exchange(other.waited_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
    waited_ = std::exchange(other.waited_, true);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  input_.reset();
  output_.reset();
  error_.reset();
  if (!waited_) (void)kill();
}

int Child::signal(int number) {
  if (waited_) {
    errno = ESRCH;
    return -1;
  }
  // Through the pidfd the signal cannot reach a later process that got the same pid.
  return pidfd_ ? pidfdSendSignal(pidfd_.get(), number) : ::kill(pid_, number);
}

int Child::wait() {
  if (waited_) {
    errno = ECHILD;
    return -1;
  }
  waited_ = true;
  int status = 0;
  while (sys::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitStatus(status);
}

int Child::kill() {
  (void)signal(SIGKILL);
  return wait();
}

pid_t Child::disown() {
  waited_ = true;
  pidfd_.reset();
  return std::exchange(pid_, -1);
}

std::string StartFailure::text() const {
  return step + ": " + errorText(error);
}

std::optional<Child> start(const ProcessRequest& request, std::string& failure) {
  StartFailure why;
  std::optional<Child> child = start(request, why);
  if (!child) failure = errorText(why.error);
  return child;
}

std::optional<Child> start(const ProcessRequest& request, StartFailure& failure) {
  const auto fail = [&failure](int error, const char* step = "start") -> std::optional<Child> {
    failure = StartFailure{false, step, error};
    return std::nullopt;
  };
  if (request.executable.empty() || request.executable.front() != '/' ||
      request.arguments.empty()) {
    return fail(EINVAL);
  }

  if (request.passedDescriptors.size() > 256) return fail(EINVAL);
  const int floor = STDERR_FILENO + 1 + static_cast<int>(request.passedDescriptors.size());

  Child child;
  std::array<UniqueFd, 3> sources;
  const std::array<const Stream*, 3> streams = {&request.standardInput, &request.standardOutput,
                                                &request.standardError};
  const std::array<UniqueFd*, 3> callerEnds = {&child.input_, &child.output_, &child.error_};
  std::array<const char*, 3> appendedTo{};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (const int error =
            prepare(*streams[i], static_cast<int>(i), floor, sources[i], *callerEnds[i])) {
      return fail(error);
    }
    if (streams[i]->kind == Stream::Kind::appended) appendedTo[i] = streams[i]->text.c_str();
  }
  std::vector<UniqueFd> passed;
  std::vector<int> passedFds;
  for (const int fd : request.passedDescriptors) {
    passed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, floor));
    if (!passed.back()) return fail(errno);
    passedFds.push_back(passed.back().get());
  }
  UniqueFd reportRead, reportWrite;
  if (!makePipe(reportRead, reportWrite, floor)) return fail(errno);

  const std::vector<char*> argv = pointers(request.arguments);
  std::vector<char*> envp = pointers(request.environment);
  // Room for any pid's digits, written by the child.
  std::string listenPid = "LISTEN_PID=" + std::string(20, '0');
  if (request.listenPidOfChild) {
    // In the place of the first LISTEN_PID given, so that a sorted environment stays sorted.
    const auto isListenPid = [](const char* entry) {
      return entry != nullptr && std::string_view(entry).starts_with("LISTEN_PID=");
    };
    const auto first = std::find_if(envp.begin(), envp.end(), isListenPid);
    if (first == envp.end()) {
      envp.insert(envp.end() - 1, listenPid.data());
    } else {
      *first = listenPid.data();
      envp.erase(std::remove_if(first + 1, envp.end(), isListenPid), envp.end());
    }
  }
  std::vector<const char*> directories;
  if (!request.workingDirectory.empty()) {
    directories.push_back(request.workingDirectory.c_str());
    for (const std::string& fallback : request.fallbackDirectories) {
      directories.push_back(fallback.c_str());
    }
  }
  directories.push_back(nullptr);
  const bool switchIdentity = request.identity && (request.identity->uid != ::geteuid() ||
                                                   request.identity->gid != ::getegid());
  const Plan plan{request.executable.c_str(),
                  argv.data(),
                  envp.data(),
                  {sources[0].get(), sources[1].get(), sources[2].get()},
                  appendedTo,
                  passedFds.data(),
                  static_cast<int>(passedFds.size()),
                  reportWrite.get(),
                  request.newSession,
                  switchIdentity ? &*request.identity : nullptr,
                  request.parentDeathSignal,
                  ::getpid(),
                  directories.data(),
                  request.fileCreationMask.has_value(),
                  request.fileCreationMask.value_or(0),
                  request.listenPidOfChild ? listenPid.data() : nullptr};

  if (isSpawnable(plan)) {
    pid_t pid = -1;
    if (const int error = spawn(plan, pid)) {
      // Past the clone only the streams and the exec can fail, and the streams are fresh.
      failure = StartFailure{true, "exec", error};
      return std::nullopt;
    }
    child.pid_ = pid;
    child.waited_ = false;
    child.pidfd_.reset(pidfdOpen(pid));
    return child;
  }

  // Every signal stays blocked across fork, until the child has put default handlers in.
  sigset_t all, previous;
  sigfillset(&all);
  if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &previous)) return fail(error);
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(plan);
  const int forkError = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(forkError, "fork");
  child.pid_ = pid;
  child.waited_ = false;
  // Not reaped yet, so the pid still names the child.
  child.pidfd_.reset(pidfdOpen(pid));

  // The child holds the only copies of its ends from now on: the outputs end when it does.
  for (UniqueFd& source : sources) source.reset();
  passed.clear();
  reportWrite.reset();
  Report report{};
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return child;
  (void)child.wait();
  const bool whole = n == static_cast<ssize_t>(sizeof report) && report.step >= 0 &&
                     report.step < static_cast<int>(kStepNames.size());
  failure = StartFailure{true, whole ? kStepNames[static_cast<std::size_t>(report.step)] : "report",
                         whole ? report.error : EIO};
  return std::nullopt;
}

std::optional<ProcessResult> runProcess(const ProcessRequest& request, std::string& failure) {
  std::optional<Child> child = start(request, failure);
  if (!child) return std::nullopt;
  child->input().reset();
  ProcessResult result;
  collect(*child, request.timeout, result);
  const int status = child->wait();
  if (status < 0) {
    failure = errorText(errno);
    return std::nullopt;
  }
  result.status = status;
  return result;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (std::string& entry : currentEnvironment()) {
    const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      return nameOf(e) == nameOf(entry);
    });
    if (!replaced) out.push_back(std::move(entry));
  }
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  return environmentWith(std::vector<std::string>{name + "=" + value});
}

}  // namespace kavrel::posix
