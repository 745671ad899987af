// A client for the authorization tests, signed by them in many ways.
//
//   authorization_test_client connect FOLDER NAME
//       connects to service NAME in FOLDER, pings, prints "reply TEXT" or "error TEXT",
//       then for each line on standard input: "exec PATH" runs PATH wait, keeping the
//       connection open across the exec; end of input ends it.
//   authorization_test_client pings FOLDER NAME COUNT
//       prints "ready"; then for each line on standard input pings COUNT times, each time
//       on a fresh connection, and prints "done", or "failed" at the first ping not
//       answered; end of input ends it.
//   authorization_test_client wait
//       prints "ready", then waits until standard input ends.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "common/helper_power_glue.h"
#include "platform/xpc/connection.h"

namespace {

using namespace kavrel;

// What a client bent on keeping its connection through an exec does: every socket it has
// survives the exec.
void keepSocketsAcrossExec() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
    const int fd = std::atoi(entry->d_name);
    struct stat status {};
    if (fd > 2 && ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  ::closedir(fds);
}

// Pings over the connection: "reply TEXT" or "error TEXT". The answer's cell is shared with
// the handlers, which the runtime may still hold after the wait.
std::string ping(xpc::Connection& connection) {
  connection.setRemoteObjectInterface(
      xpc::Interface::withProtocol<installer::HelperPowerProtocol>());
  connection.resume();
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::string text;
  };
  const auto answer = std::make_shared<Answer>();
  auto finish = [answer](std::string text) {
    std::lock_guard lock(answer->mutex);
    if (answer->text.empty()) answer->text = std::move(text);
    answer->done.notify_all();
  };
  auto proxy = connection.remoteObjectProxyWithErrorHandler<installer::HelperPowerProtocol>(
      [finish](const xpc::Error& e) { finish("error " + e.description); });
  proxy->ping([finish](const std::string& text) { finish("reply " + text); });
  std::unique_lock lock(answer->mutex);
  answer->done.wait(lock, [&] { return !answer->text.empty(); });
  return answer->text;
}

std::shared_ptr<xpc::Connection> connectTo(const std::string& folder, const std::string& name) {
  return xpc::Connection::create(name, {.privileged = true, .systemServiceFolder = folder});
}

int pings(const std::string& folder, const std::string& name, const std::string& count) {
  const int rounds = std::atoi(count.c_str());
  if (rounds <= 0) return 2;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    bool answered = true;
    for (int i = 0; i < rounds && answered; ++i) {
      const auto connection = connectTo(folder, name);
      answered = ping(*connection).rfind("reply ", 0) == 0;
      connection->invalidate();
    }
    std::cout << (answered ? "done" : "failed") << std::endl;
  }
  return 0;
}

int connect(const std::string& folder, const std::string& name) {
  const auto connection = connectTo(folder, name);
  const std::string answer = ping(*connection);
  std::cout << answer << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("exec ", 0) == 0) {
      const std::string program = line.substr(5);
      keepSocketsAcrossExec();
      ::execl(program.c_str(), program.c_str(), "wait", static_cast<char*>(nullptr));
      std::cout << "exec failed" << std::endl;
    }
  }
  connection->invalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "connect" && argc == 4) return connect(argv[2], argv[3]);
  if (mode == "pings" && argc == 5) return pings(argv[2], argv[3], argv[4]);
  if (mode == "wait" && argc == 2) {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  std::cerr << "usage: authorization_test_client connect FOLDER NAME | pings FOLDER NAME COUNT "
               "| wait\n";
  return 2;
}
