// The client check as the helper runs it, inside the sandbox: the platform's anchor at its
// path, programs signed by the build, and the default settings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ping_service.h"
#include "helper/client_authorization.h"
#include "platform/codesign/testing.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/wire.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::helper {
namespace {

// Accepts what the check with the default settings accepts, as the helper's delegate does,
// and counts the accepted connections that ended. A test may hold the check until it lets
// it go.
class CheckingDelegate final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; })) return false;
    }
    if (!isAuthorizedClient(*c)) return false;
    c->setExportedInterface(xpc::Interface::withProtocol<HelperPowerProtocol>());
    c->setExportedObject(std::make_shared<kavrel::testing::PingService>());
    c->setInvalidationHandler([this] {
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    });
    c->resume();
    return true;
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  bool waitForEnded(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int ended_ = 0;
};

// A ping frame as the helper's clients send it.
std::string pingFrame(std::uint64_t id) {
  std::string bytes;
  EXPECT_TRUE(xpc::wire::encode({xpc::wire::Kind::Call, id, "pingWithReply:", {}}, bytes));
  return bytes;
}

// The descriptor numbers of the process's sockets.
std::vector<int> socketsOf(pid_t pid) {
  std::vector<int> sockets;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) {
      sockets.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return sockets;
}

const std::string signedClient = KAVREL_BUILD_SIGNED_CLIENT;

TEST(ClientAuthorizationSystem, TheBuildSignsClientsThatThePlatformAnchorVouchesFor) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  auto verified = sandbox::testing::run(
      {"/usr/bin/codesign", "--verify", "-R", clientSignatureRequirementText(), signedClient});
  EXPECT_EQ(verified.status, 0) << verified.err;
  auto shown = sandbox::testing::run({"/usr/bin/codesign", "--display", signedClient});
  EXPECT_NE(shown.out.find("Identifier=com.tamsel.kavrel.wakelatch\n"), std::string::npos);
  EXPECT_NE(shown.out.find("TeamIdentifier=" + std::string(allowedTeamIdentifier) + "\n"),
            std::string::npos);
}

TEST(ClientAuthorizationSystem, ServesTheBuildSignedClientAndRefusesAnUnsignedOne) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  codesign::testing::TemporaryFolder directory;
  CheckingDelegate delegate;
  xpc::Listener listener = xpc::Listener::forSocketPath(directory.path("service"));
  ASSERT_TRUE(listener.isValid());
  listener.setDelegate(&delegate);
  listener.resume();

  const std::string unsignedClient = directory.path("unsigned-client");
  ASSERT_TRUE(codesign::testing::copyFile(KAVREL_UNSIGNED_CLIENT, unsignedClient));
  for (const auto& [program, answer] :
       {std::pair{signedClient, "reply pong"}, std::pair{unsignedClient, "error"}}) {
    auto client =
        codesign::testing::ChildProcess::start(program, {"connect", directory.path(), "service"});
    ASSERT_TRUE(client);
    std::string line;
    ASSERT_TRUE(client->readLine(line));
    EXPECT_EQ(line.substr(0, std::string(answer).size()), answer) << program;
  }
}

// A process that took the connected socket of a checked client (with pidfd_getfd, as the
// same user may from an unprotected client) cannot speak on it: its frame ends the
// connection unanswered, for the client too.
TEST(ClientAuthorizationSystem, AFrameFromAProcessThatTookTheSocketEndsTheConnection) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  codesign::testing::TemporaryFolder directory;
  CheckingDelegate delegate;
  xpc::Listener listener = xpc::Listener::forSocketPath(directory.path("service"));
  ASSERT_TRUE(listener.isValid());
  listener.setDelegate(&delegate);
  listener.resume();

  auto client = codesign::testing::ChildProcess::start(signedClient,
                                                       {"connect", directory.path(), "service"});
  ASSERT_TRUE(client);
  std::string line;
  ASSERT_TRUE(client->readLine(line));
  ASSERT_EQ(line, "reply pong");
  const std::vector<int> sockets = socketsOf(client->pid());
  ASSERT_EQ(sockets.size(), 1U);
  const posix::UniqueFd taken(
      static_cast<int>(::syscall(SYS_pidfd_getfd, client->pidfd(), sockets[0], 0)));
  ASSERT_TRUE(taken.valid()) << std::strerror(errno);

  ASSERT_TRUE(xpc::detail::sendAll(taken.get(), pingFrame(100)));
  // The socket is the client's, non-blocking: wait until the end (or an answer) is there.
  pollfd readable{.fd = taken.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&readable, 1, 30'000), 1);
  std::byte answer[64];
  EXPECT_EQ(xpc::detail::receiveSome(taken.get(), answer), 0);  // ended, nothing answered
  EXPECT_TRUE(delegate.waitForEnded(1));
  ASSERT_TRUE(client->writeLine("ping"));
  ASSERT_TRUE(client->readLine(line));
  EXPECT_TRUE(line.starts_with("error ")) << line;
}

// A program connects, forks a child that keeps the socket, then becomes the signed client
// by an exec, and the check (held until then) accepts it: the signed code is served, the
// child's frame ends the connection unanswered.
TEST(ClientAuthorizationSystem, AFrameFromAChildForkedBeforeAnExecEndsTheConnection) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  codesign::testing::TemporaryFolder directory;
  CheckingDelegate delegate;
  const std::string path = directory.path("service");
  xpc::Listener listener = xpc::Listener::forSocketPath(path);
  ASSERT_TRUE(listener.isValid());
  listener.setDelegate(&delegate);
  listener.resume();
  delegate.hold(true);

  // Everything the processes below need, made before they are forked.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const std::string frame = pingFrame(100);
  std::string program = signedClient, mode = "ping-fd", number = "3";
  char* const argv[] = {program.data(), mode.data(), number.data(), nullptr};
  int go[2], result[2], in[2], out[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const posix::UniqueFd goRead(go[0]), goWrite(go[1]), resultRead(result[0]),
      resultWrite(result[1]), inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);

  const pid_t connector = ::fork();
  ASSERT_GE(connector, 0);
  if (connector == 0) {
    // Only async-signal-safe calls from here to the exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      ::_exit(3);
    const pid_t child = ::fork();
    if (child == 0) {
      char c;
      if (::read(goRead.get(), &c, 1) != 1) ::_exit(3);
      (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      const timeval wait{.tv_sec = 30, .tv_usec = 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, 0);
      const char verdict = n == 0 ? 'E' : n > 0 ? 'R' : 'T';  // ended, a reply, no word
      (void)!::write(resultWrite.get(), &verdict, 1);
      ::_exit(0);
    }
    if (child < 0 || ::dup2(inRead.get(), 0) < 0 || ::dup2(outWrite.get(), 1) < 0 ||
        (fd != 3 && ::dup2(fd, 3) < 0))
      ::_exit(3);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  const auto readLine = [&](std::string& line) {
    line.clear();
    char c;
    while (::read(outRead.get(), &c, 1) == 1) {
      if (c == '\n') return true;
      line.push_back(c);
    }
    return false;
  };
  std::string line;
  ASSERT_TRUE(readLine(line));
  EXPECT_EQ(line, "ready");
  delegate.hold(false);  // the check now sees the signed program
  ASSERT_EQ(::write(inWrite.get(), "\n", 1), 1);
  ASSERT_TRUE(readLine(line));
  EXPECT_EQ(line, "reply pong");

  ASSERT_EQ(::write(goWrite.get(), "g", 1), 1);
  char verdict = 0;
  EXPECT_EQ(::read(resultRead.get(), &verdict, 1), 1);
  EXPECT_EQ(verdict, 'E');
  EXPECT_TRUE(delegate.waitForEnded(1));
  ASSERT_EQ(::write(inWrite.get(), "\n", 1), 1);
  ASSERT_TRUE(readLine(line));
  EXPECT_EQ(line, "ended");

  (void)::kill(connector, SIGKILL);
  (void)::waitpid(connector, nullptr, 0);
}

}  // namespace
}  // namespace kavrel::helper
