/*
 * Puts a planned failure in the place of a real system call. An InjectedFailure stores a Plan in
 * the slot of its kind and raises a counter; a wrapper asks failureInjected, which turns to
 * takeInjectedFailure only while that counter is not zero. There the plan decides whether this
 * call passes or fails. The plans are shared by all threads and guarded by plansMutex.
 */
#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack it
#endif

namespace kavrel::posix {
namespace {

struct Plan {
  int skip = 0;      // calls still to pass before the failures
  int failures = 0;  // calls still to fail
  int error = 0;
  int failed = 0;
};

// Tests only: a mutex is cheap enough, and keeps the plans plainly consistent.
std::mutex plansMutex;
std::array<std::optional<Plan>, kCallKinds> plans;

// The reference points into the shared array, so the caller must hold plansMutex for as long as it
// uses it.
std::optional<Plan>& planOf(Call call) {
  return plans[static_cast<std::size_t>(call)];
}

}  // namespace

namespace detail {

std::atomic<int> injectedFailures{0};

// With nth 2 and times 2 the plan starts at skip 1 and failures 2: the first call passes, the next
// two fail, and later ones pass because failures is 0. Each call that gets past the first check
// uses up one step, so ask once per real call.
bool takeInjectedFailure(Call call) {
  std::lock_guard lock(plansMutex);
  std::optional<Plan>& plan = planOf(call);
  if (!plan || plan->failures == 0) return false;
  if (plan->skip > 0) {
    --plan->skip;
    return false;
  }
  --plan->failures;
  ++plan->failed;
  errno = plan->error;
  return true;
}

}  // namespace detail

InjectedFailure::InjectedFailure(Call call, int error, int nth, int times) : call_(call) {
  std::lock_guard lock(plansMutex);
  std::optional<Plan>& plan = planOf(call);
  // A second plan for the same kind would overwrite the first, and the first destructor would then
  // remove it.
  if (plan || nth < 1 || times < 1) std::abort();  // a test's own mistake
  plan = Plan{nth - 1, times, error, 0};
  detail::injectedFailures.fetch_add(1, std::memory_order_relaxed);
}

InjectedFailure::~InjectedFailure() {
  std::lock_guard lock(plansMutex);
  planOf(call_).reset();
  detail::injectedFailures.fetch_sub(1, std::memory_order_relaxed);
}

int InjectedFailure::failed() const {
  std::lock_guard lock(plansMutex);
  // The plan exists from this object's constructor to its destructor, so the slot is not empty
  // here.
  return planOf(call_)->failed;
}

namespace sys {

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (failureInjected(Call::accept)) return -1;
  return ::accept4(fd, address, length, flags);
}

int pipe2(int fds[2], int flags) {
  if (failureInjected(Call::pipe)) return -1;
  return ::pipe2(fds, flags);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  if (failureInjected(Call::wait)) return -1;
  return ::waitpid(pid, status, options);
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (failureInjected(Call::chown)) return -1;
  return ::fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  if (failureInjected(Call::chmod)) return -1;
  return ::fchmod(fd, mode);
}

ssize_t write(int fd, const void* data, std::size_t size) {
  if (failureInjected(Call::write)) return -1;
  return ::write(fd, data, size);
}

int fsync(int fd) {
  if (failureInjected(Call::fsync)) return -1;
  return ::fsync(fd);
}

int close(int fd) {
  if (failureInjected(Call::close)) {
    // The descriptor goes all the same, as it does when close(2) reports an error.
    const int error = errno;
    (void)::close(fd);
    // The real close may have changed errno, so the injected number is put back.
    errno = error;
    return -1;
  }
  return ::close(fd);
}

int rename(const char* from, const char* to) {
  if (failureInjected(Call::rename)) return -1;
  return ::rename(from, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  // Shares its kind with rename, so one plan counts the calls of both.
  if (failureInjected(Call::rename)) return -1;
  return ::renameat2(fromFolder, from, toFolder, to, flags);
}

ssize_t send(int fd, const void* data, std::size_t size, int flags) {
  if (failureInjected(Call::send)) return -1;
  return ::send(fd, data, size, flags);
}

int getsockopt(int fd, int level, int option, void* value, socklen_t* length) {
  // The option is compared first because failureInjected uses up a step of the plan; an unrelated
  // option must not count.
  if (level == SOL_SOCKET && ((option == SO_PEERCRED && failureInjected(Call::peerCredentials)) ||
                              (option == SO_PEERPIDFD && failureInjected(Call::peerPidfd)))) {
    return -1;
  }
  return ::getsockopt(fd, level, option, value, length);
}

int epoll_ctl(int epoll, int operation, int fd, epoll_event* event) {
  if (operation == EPOLL_CTL_ADD && failureInjected(Call::watch)) return -1;
  return ::epoll_ctl(epoll, operation, fd, event);
}

bool startThread(std::function<void()> task) {
  if (failureInjected(Call::startThread)) return false;
  try {
    // Nobody can join the thread, so whatever `task` refers to must outlive it.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& error) {
    errno = error.code().value();
    return false;
  }
  return true;
}

}  // namespace sys
}  // namespace kavrel::posix
