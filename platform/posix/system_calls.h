#pragma once

// The system calls whose failures the project's code must survive, each wrapped once, and the
// one place where tests make them fail: InjectedFailure makes the nth call of a kind fail with
// an error number, in whichever thread or caller it happens. A wrapper does only what the
// call does (no EINTR retry, no added flags); while nothing is injected it costs one relaxed
// atomic load.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>

namespace kavrel::posix {

enum class Call {
  accept,           // accept4
  pipe,             // pipe2
  pidfdOpen,        // pidfdOpen (io.h)
  pidfdSignal,      // pidfdSendSignal (io.h)
  wait,             // waitpid
  chown,            // fchown
  chmod,            // fchmod
  write,            // write
  fsync,            // fsync
  close,            // the checked close: UniqueFd::close()
  rename,           // rename, renameat2
  send,             // send
  peerCredentials,  // getsockopt SO_PEERCRED
  peerPidfd,        // getsockopt SO_PEERPIDFD
  watch,            // epoll_ctl
  startThread,      // startThread
};
inline constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::startThread) + 1;

namespace detail {
extern std::atomic<int> injectedFailures;  // armed InjectedFailure objects
bool takeInjectedFailure(Call call);
}  // namespace detail

// Whether this call of `call` is to fail; errno is then set to the injected error.
inline bool failureInjected(Call call) {
  return detail::injectedFailures.load(std::memory_order_relaxed) != 0 &&
         detail::takeInjectedFailure(call);
}

// For tests: of the calls of `call` made from now on, the `nth` (1 the next one) and the
// `times - 1` after it fail with `error`, until the object goes. One per kind at a time.
class InjectedFailure {
 public:
  InjectedFailure(Call call, int error, int nth = 1, int times = 1);
  InjectedFailure(const InjectedFailure&) = delete;
  InjectedFailure& operator=(const InjectedFailure&) = delete;
  ~InjectedFailure();

  // How many calls have failed so far: a test checks that its failure was reached.
  int failed() const;

 private:
  Call call_;
};

namespace sys {

int accept4(int fd, sockaddr* address, socklen_t* length, int flags);
int pipe2(int fds[2], int flags);
pid_t waitpid(pid_t pid, int* status, int options);
int fchown(int fd, uid_t owner, gid_t group);
int fchmod(int fd, mode_t mode);
ssize_t write(int fd, const void* data, std::size_t size);
int fsync(int fd);
int close(int fd);
int rename(const char* from, const char* to);
int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
ssize_t send(int fd, const void* data, std::size_t size, int flags);
// SO_PEERCRED and SO_PEERPIDFD are the kinds peerCredentials and peerPidfd; other options
// are never made to fail.
int getsockopt(int fd, int level, int option, void* value, socklen_t* length);
// Only EPOLL_CTL_ADD is the kind watch: changing or leaving a set is never made to fail.
int epoll_ctl(int epoll, int operation, int fd, epoll_event* event);

// Starts a detached thread running `task`. False, with errno set, when none could be had.
bool startThread(std::function<void()> task);

}  // namespace sys
}  // namespace kavrel::posix
