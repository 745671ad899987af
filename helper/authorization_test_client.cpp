// A client for the authorization tests, signed by them in many ways.
//
//   authorization_test_client connect FOLDER NAME
//       connects to service NAME in FOLDER, pings, prints "reply TEXT" or "error TEXT",
//       then for each line on standard input: "exec PATH" runs PATH wait, keeping the
//       connection open across the exec; "dumpable" makes the process dumpable again and
//       prints "dumpable"; end of input ends it.
//   authorization_test_client pings FOLDER NAME COUNT
//       prints "ready"; then for each line on standard input pings COUNT times, each time
//       on a fresh connection, and prints "done N", N the pings not answered; end of
//       input ends it.
//       A line "ping" pings again on the same connection and prints the answer.
//   authorization_test_client ping-fd FD
//       prints "ready"; then for each line on standard input sends a ping frame on the
//       connected socket it was started with as FD and prints "reply TEXT", or "ended" when
//       the stream ends first.
//   authorization_test_client wait
//       prints "ready", then waits until standard input ends.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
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
#include "platform/codesign/hardened_runtime.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/wire.h"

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

// Speaks the wire form itself on a socket it inherited, as a program that did not make the
// connection would.
int pingOnDescriptor(const std::string& number) {
  const int fd = std::atoi(number.c_str());
  if (fd < 3) return 2;
  std::cout << "ready" << std::endl;
  std::string line;
  for (std::uint64_t id = 1; std::getline(std::cin, line); ++id) {
    std::string frame;
    if (!xpc::wire::encode({xpc::wire::Kind::Call, id, "pingWithReply:", {}}, frame) ||
        !xpc::detail::sendAll(fd, frame)) {
      std::cout << "ended" << std::endl;
      continue;
    }
    xpc::wire::FrameBuffer frames;
    xpc::wire::Frame reply;
    xpc::wire::FrameBuffer::Status status = frames.next(reply);
    std::byte chunk[4096];
    ssize_t received = 1;
    while (status == xpc::wire::FrameBuffer::Status::needMore &&
           (received = xpc::detail::receiveSome(fd, chunk)) > 0) {
      frames.append(std::span(chunk, static_cast<std::size_t>(received)));
      status = frames.next(reply);
    }
    const auto* text = reply.values.empty() ? nullptr : std::get_if<std::string>(&reply.values[0]);
    if (status == xpc::wire::FrameBuffer::Status::frame && text != nullptr) {
      std::cout << "reply " << *text << std::endl;
    } else {
      std::cout << "ended" << std::endl;
    }
  }
  return 0;
}

// Pings over the connection: "reply TEXT" or "error TEXT". The answer's cell is shared with
// the handlers, which the runtime may still hold after the wait.
std::string ping(xpc::Connection& connection) {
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
  auto connection =
      xpc::Connection::create(name, {.privileged = true, .systemServiceFolder = folder});
  connection->setRemoteObjectInterface(
      xpc::Interface::withProtocol<installer::HelperPowerProtocol>());
  connection->resume();
  return connection;
}

int pings(const std::string& folder, const std::string& name, const std::string& count) {
  const int rounds = std::atoi(count.c_str());
  if (rounds <= 0) return 2;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    int unanswered = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto connection = connectTo(folder, name);
      if (ping(*connection).rfind("reply ", 0) != 0) ++unanswered;
      connection->invalidate();
    }
    std::cout << "done " << unanswered << std::endl;
  }
  return 0;
}

int connect(const std::string& folder, const std::string& name) {
  const auto connection = connectTo(folder, name);
  const std::string answer = ping(*connection);
  std::cout << answer << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "ping") std::cout << ping(*connection) << std::endl;
    if (line.rfind("exec ", 0) == 0) {
      const std::string program = line.substr(5);
      keepSocketsAcrossExec();
      ::execl(program.c_str(), program.c_str(), "wait", static_cast<char*>(nullptr));
      std::cout << "exec failed" << std::endl;
    } else if (line == "dumpable") {
      // What a client would do to let a debugger of its user in.
      std::cout << (::prctl(PR_SET_DUMPABLE, 1) == 0 ? "dumpable" : "failed") << std::endl;
    }
  }
  connection->invalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Signed with the hardened runtime: the borrowed group goes first.
  if (!kavrel::codesign::adoptHardenedRuntime()) return 1;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "connect" && argc == 4) return connect(argv[2], argv[3]);
  if (mode == "pings" && argc == 5) return pings(argv[2], argv[3], argv[4]);
  if (mode == "ping-fd" && argc == 3) return pingOnDescriptor(argv[2]);
  if (mode == "wait" && argc == 2) {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  std::cerr << "usage: authorization_test_client connect FOLDER NAME | pings FOLDER NAME COUNT "
               "| ping-fd FD | wait\n";
  return 2;
}
