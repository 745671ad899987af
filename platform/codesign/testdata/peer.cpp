// A small program for tests to sign and run, so that they judge real processes.
//
//   peer wait        prints "ready", then waits until its stdin closes
//   peer exec PATH   prints "ready", waits for a line on stdin, then runs PATH wait
//   peer jit         maps anonymous executable memory, prints "ready", waits like wait

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

int waitForEnd() {
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
  }
  return 0;
}

}  // namespace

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
  std::fputs("usage: peer wait | exec PATH | jit\n", stderr);
  return 2;
}
