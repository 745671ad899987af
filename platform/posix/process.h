#pragma once

// The one way the project starts a child process: by absolute path with a fixed argument
// vector and environment, no shell, nothing but the three standard descriptors (and those
// asked for at 3 and up) passed on,
// default signal dispositions and an empty signal mask whatever the caller set up for itself,
// EINTR handled, and every failure to set the child up reported instead of starting it
// without what was asked for.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace kavrel::posix {

// Where one of the child's standard streams comes from or goes to.
struct Stream {
  enum class Kind { inherited, null, piped, descriptor, text, appended };
  Kind kind = Kind::null;
  int descriptor = -1;  // Kind::descriptor: borrowed for the start
  std::string text;     // Kind::text: what the child reads (standard input only);
                        // Kind::appended: the file's path

  static Stream inherited() { return {Kind::inherited, -1, {}}; }  // the caller's own
  static Stream null() { return {Kind::null, -1, {}}; }            // /dev/null
  // A pipe to the caller: runProcess collects an output and closes an input at once; start
  // hands the caller its end.
  static Stream piped() { return {Kind::piped, -1, {}}; }
  static Stream from(int fd) { return {Kind::descriptor, fd, {}}; }
  // An anonymous in-memory file with `text`: no pipe to fill up or break.
  static Stream of(std::string text) { return {Kind::text, -1, std::move(text)}; }
  // Output appended to the file at `path`, opened (and created 0644 less the umask) by the
  // child as its own identity, so a path it may not write stays unwritten.
  static Stream appendedTo(std::string path) { return {Kind::appended, -1, std::move(path)}; }
};

// Who the child runs as. When these are the caller's effective ids nothing is changed, so
// an unprivileged caller can run a tool as itself.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ProcessRequest {
  std::string executable;              // absolute path
  std::vector<std::string> arguments;  // argv, starting with argv[0]
  std::vector<std::string> environment;
  Stream standardInput = Stream::null();
  Stream standardOutput = Stream::piped();
  Stream standardError = Stream::piped();
  std::string workingDirectory;  // empty: the caller's; entered as `identity`
  // Entered in turn when `workingDirectory` cannot be; the start fails when none can.
  std::vector<std::string> fallbackDirectories;
  std::optional<Identity> identity;
  bool newSession = false;                 // detach from the caller's terminal
  std::optional<mode_t> fileCreationMask;  // the child's umask; none: the caller's
  // Given to the child at 3, 4, … in this order (borrowed for the start).
  std::vector<int> passedDescriptors;
  // "LISTEN_PID=<the child's own pid>" in its environment, in place of any LISTEN_PID given:
  // socket activation's rule, which only the child can follow, knowing its pid.
  bool listenPidOfChild = false;
  // Sent to the child when the thread that started it ends (PR_SET_PDEATHSIG), or at once
  // when the caller has ended before the child could ask for it; 0: none.
  int parentDeathSignal = 0;
  // runProcess only: past this the child is killed (SIGKILL); zero waits for ever.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  int status = 0;  // exit status, or 128 + the signal number
  std::string standardOutput;
  std::string standardError;
};

// Why start gave no child.
struct StartFailure {
  // True when the child was made but could not set itself up, so the program never ran: a
  // job that cannot run as asked. False when no child was made: the request (not an absolute
  // path, no argv[0]), descriptors or pipes, fork.
  bool inChild = false;
  // The step: "start" or "fork"; in the child "new session", "standard streams", "passed
  // descriptors", "identity", "parent-death signal", "output file", "working directory",
  // "signal mask", "exec".
  std::string step;
  int error = 0;  // errno

  std::string text() const;  // "<step>: <error's text>"
};

// A started child. Killed (SIGKILL) and reaped when dropped before it was waited for.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // -1 when the kernel gave none; then only the pid names the child.
  int pidfd() const { return pidfd_.get(); }
  // The caller's ends of the piped streams (not valid for the others). Output ends are
  // non-blocking, the input end blocks.
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }
  UniqueFd& error() { return error_; }

  // Waits for the child to end: its exit status or 128 + the signal, or -1 when it cannot
  // be waited for (or was already).
  int wait();
  // Sends `number` (through the pidfd when there is one); 0, or -1 with errno.
  int signal(int number);
  // SIGKILL, then wait().
  int kill();
  // Gives the child up: the caller reaps it by its pid, and dropping this no longer kills
  // it. Its pid.
  pid_t disown();

 private:
  friend std::optional<Child> start(const ProcessRequest& request, StartFailure& failure);
  Child() = default;
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd input_, output_, error_;
  bool waited_ = true;
};

// Starts the child. Empty when it could not be started, or a set-up step failed (the
// streams, the identity, the working directory, exec itself); `failure` then holds the reason.
std::optional<Child> start(const ProcessRequest& request, std::string& failure);
// The same, saying where it failed.
std::optional<Child> start(const ProcessRequest& request, StartFailure& failure);

// Runs the child to its end, draining the piped outputs while it runs. Its end is taken from
// its pidfd, so a descendant left holding a pipe cannot keep the caller waiting: what is in
// the pipes then is kept, later output is not. Empty when it could not be started (or waited
// for); `failure` then holds the reason.
std::optional<ProcessResult> runProcess(const ProcessRequest& request, std::string& failure);

// The calling process's environment, with `name` set to `value` (added when missing).
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);
// The calling process's environment with each "NAME=value" of `entries` set.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);

// The calling process's environment.
std::vector<std::string> currentEnvironment();

}  // namespace kavrel::posix
