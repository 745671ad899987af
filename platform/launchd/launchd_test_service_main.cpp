// A job for the launchd system tests: takes the socket of the Mach service named by its
// first argument by check-in (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES) and answers every
// connection with "checked in <name> as <pid>\n". Exits 2 when the check-in fails.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // NOLINTBEGIN(concurrency-mt-unsafe): one thread, no setenv
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const char* names = std::getenv("LISTEN_FDNAMES");
  // NOLINTEND(concurrency-mt-unsafe)
  if (pid == nullptr || count == nullptr || names == nullptr || std::to_string(::getpid()) != pid) {
    (void)std::fprintf(stderr, "test service: no check-in for this process\n");
    return 2;
  }
  int fd = -1;
  std::string list = names;
  int index = 0;
  for (std::size_t start = 0;; ++index) {
    std::size_t end = list.find(':', start);
    if (list.substr(start, end - start) == argv[1]) fd = 3 + index;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (fd < 0 || index + 1 != std::atoi(count)) {
    (void)std::fprintf(stderr, "test service: %s was not passed\n", argv[1]);
    return 2;
  }
  std::string answer = "checked in " + std::string(argv[1]) + " as " + pid + "\n";
  for (;;) {
    int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return 3;
    (void)!::write(connection, answer.data(), answer.size());
    ::close(connection);
  }
}
