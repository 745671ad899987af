// A second process for the runtime's tests.
//   xpc_test_peer serve NAME           check in for NAME, answer pings with "peer PID" until
//                                      standard input ends
//   xpc_test_peer ping FOLDER NAME     connect to NAME in FOLDER, ping, print the reply, then
//                                      wait until killed
//   xpc_test_peer share FOLDER NAME    the same, then hand the connected socket on to a child
//                                      that keeps it (and prints "holder PID") until killed

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/xpc/listener.h"
#include "platform/xpc/test_protocol.h"

namespace {

using namespace kavrel;

class AcceptAll final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    c->setExportedInterface(xpc::Interface::withProtocol<xpc::testing::ServiceProtocol>());
    c->setExportedObject(
        std::make_shared<xpc::testing::PingService>("peer " + std::to_string(::getpid())));
    c->resume();
    return true;
  }
};

int serve(const std::string& name) {
  AcceptAll delegate;
  xpc::Listener listener = xpc::Listener::forMachService(name);
  if (!listener.isValid()) {
    std::cerr << "check-in failed: " << listener.error().message() << '\n';
    return 2;
  }
  listener.setDelegate(&delegate);
  listener.resume();
  std::cout << "ready" << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

int ping(const std::string& folder, const std::string& name, bool share) {
  auto connection =
      xpc::Connection::create(name, {.privileged = true, .systemServiceFolder = folder});
  connection->setRemoteObjectInterface(
      xpc::Interface::withProtocol<xpc::testing::ClientProtocol>());
  connection->resume();
  std::mutex mutex;
  std::condition_variable done;
  std::string answer;
  bool finished = false;
  auto proxy = connection->remoteObjectProxyWithErrorHandler<xpc::testing::ClientProtocol>(
      [&](const xpc::Error& e) {
        std::lock_guard lock(mutex);
        answer = "error " + e.description;
        finished = true;
        done.notify_all();
      });
  proxy->ping([&](std::string text) {
    std::lock_guard lock(mutex);
    answer = std::move(text);
    finished = true;
    done.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
  std::cout << answer << std::endl;
  if (share) {
    // The child inherits every descriptor, the connection's socket among them.
    const pid_t holder = ::fork();
    if (holder == 0) {
      for (;;) ::pause();
    }
    std::cout << "holder " << holder << std::endl;
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if ((mode == "ping" || mode == "share") && argc == 4) {
    return ping(argv[2], argv[3], mode == "share");
  }
  std::cerr << "usage: xpc_test_peer serve NAME | ping FOLDER NAME | share FOLDER NAME\n";
  return 64;
}
