// A small program for tests to sign and run, so that they judge real processes.
//
//   peer wait        prints "ready", then waits until its stdin closes
//   peer exec PATH   prints "ready", waits for a line on stdin, then runs PATH wait
//   peer jit         maps anonymous executable memory, prints "ready", waits like wait
//   peer map PATH    maps the first page of PATH executable, prints "ready", waits like wait
//   peer memfd       maps a memory file executable (owned by it, mode 0555), then the same
//   peer thread      starts a second thread, prints "ready" and that thread's id, then the same
//   peer frame       prints where peerFrame lies in its file (hex, as addr2line takes it);
//                    built with a sanitizer, then prints the sanitizer's stack trace from
//                    inside it to stderr

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define KAVREL_PEER_SANITIZED 1
#endif

namespace {

void ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

// Maps the first page of the file executable; false on failure.
bool mapCode(int fd) {
  if (fd < 0) return false;
  const void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  ::close(fd);
  return code != MAP_FAILED;
}

sem_t threadStarted;
pid_t threadId = 0;

void* idleThread(void*) {
  threadId = ::gettid();
  ::sem_post(&threadStarted);
  for (;;) ::pause();
}

int waitForEnd() {
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
  }
  return 0;
}

}  // namespace

// Not inlined and not static, so that it is a frame of its own with a symbol to look up.
extern "C" __attribute__((noinline)) int peerFrame() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&peerFrame), &info) == 0) return 1;
  std::printf("%jx\n",
              static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&peerFrame) -
                                          reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  std::fflush(stdout);
#ifdef KAVREL_PEER_SANITIZED
  __sanitizer_print_stack_trace();
#endif
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
    ready();
    return waitForEnd();
  }
  if (argc == 3 && std::strcmp(argv[1], "exec") == 0) {
    ready();
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    char* const arguments[] = {argv[2], const_cast<char*>("wait"), nullptr};
    ::execv(argv[2], arguments);
    std::perror("execv");
    return 127;
  }
  if (argc == 2 && std::strcmp(argv[1], "jit") == 0) {
    void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED) return 1;
    ready();
    return waitForEnd();
  }
  if (argc == 3 && std::strcmp(argv[1], "map") == 0) {
    if (!mapCode(::open(argv[2], O_RDONLY | O_CLOEXEC))) return 1;
    ready();
    return waitForEnd();
  }
  if (argc == 2 && std::strcmp(argv[1], "memfd") == 0) {
    // Read-only for all, as a file only its owner could have written: what it is not is a
    // file at a path.
    const int fd = ::memfd_create("kavrel-code", MFD_CLOEXEC);
    static const char page[4096] = {};
    if (fd < 0 || ::write(fd, page, sizeof page) != sizeof page || ::fchmod(fd, 0555) != 0 ||
        !mapCode(fd)) {
      return 1;
    }
    ready();
    return waitForEnd();
  }
  if (argc == 2 && std::strcmp(argv[1], "thread") == 0) {
    pthread_t thread;
    if (::sem_init(&threadStarted, 0, 0) != 0 ||
        ::pthread_create(&thread, nullptr, idleThread, nullptr) != 0) {
      return 1;
    }
    while (::sem_wait(&threadStarted) != 0) {
    }
    std::printf("ready\n%d\n", static_cast<int>(threadId));
    std::fflush(stdout);
    return waitForEnd();
  }
  if (argc == 2 && std::strcmp(argv[1], "frame") == 0) return peerFrame();
  std::fputs("usage: peer wait | exec PATH | jit | map PATH | memfd | thread | frame\n", stderr);
  return 2;
}
