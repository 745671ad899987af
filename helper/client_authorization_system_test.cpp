// The client check as the helper runs it, inside the sandbox: the platform's anchor at its
// path, programs signed by the build, and the default settings; and what protects a client
// signed with the hardened runtime from the other processes of its user.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/ping_service.h"
#include "helper/client_authorization.h"
#include "platform/codesign/hardened_runtime.h"
#include "platform/codesign/testing.h"
#include "platform/posix/process.h"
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

// Clients signed with the hardened runtime, installed as the sandbox installs them, run as
// alice: who is served, and what another process of alice's can do to a protected one.
namespace hardened {

constexpr uid_t alice = 501;
constexpr gid_t staff = 20;
const std::string installed = "/usr/local/libexec/kavrel-hardened-test";

// A copy of the test client signed by the build's identity, with or without the hardened
// runtime, installed root's and, when setGroupId, set-group-id to the runtime's group as the
// sandbox installs a program signed with it.
std::string install(const std::string& name, bool runtime, bool setGroupId) {
  const std::string path = installed + "/" + name;
  if (!std::filesystem::exists(installed)) std::filesystem::create_directory(installed);
  std::vector<std::string> sign = {"/usr/bin/codesign",
                                   "--sign",
                                   sandbox::testing::buildDirectory() + "/identity/team.key",
                                   "--chain",
                                   sandbox::testing::buildDirectory() + "/identity/team.pem",
                                   "--identifier",
                                   "com.tamsel.kavrel.wakelatch"};
  if (runtime) sign.insert(sign.end(), {"--options", "runtime"});
  sign.push_back(path);
  if (!codesign::testing::copyFile(KAVREL_UNSIGNED_CLIENT, path) ||
      sandbox::testing::run(sign).status != 0 ||
      ::chown(path.c_str(), 0, setGroupId ? codesign::runtimeGroupId : 0) != 0 ||
      ::chmod(path.c_str(), setGroupId ? 02755 : 0755) != 0) {
    return "";
  }
  return path;
}

// A process of alice's with its standard input and output piped to the test.
struct AliceProcess {
  posix::Child child;
  std::string buffered;

  static std::optional<AliceProcess> start(const std::vector<std::string>& argv) {
    posix::ProcessRequest request;
    request.executable = argv.front();
    request.arguments = argv;
    request.environment = {"PATH=/usr/bin:/bin"};
    request.standardInput = posix::Stream::piped();
    request.standardError = posix::Stream::inherited();
    request.identity = posix::Identity{alice, staff, {staff}};
    std::string failure;
    std::optional<posix::Child> child = posix::start(request, failure);
    if (!child) return std::nullopt;
    return AliceProcess{std::move(*child), {}};
  }

  bool readLine(std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const std::size_t end = buffered.find('\n'); end != std::string::npos) {
        line = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{child.output().get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char chunk[256];
      const ssize_t n = ::read(child.output().get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool writeLine(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(child.input().get(), text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
  }
};

// Records the verdict at acceptance, and keeps the connection for a later check.
class RecordingDelegate final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    const bool verdict = isAuthorizedClient(*c);
    c->setExportedInterface(xpc::Interface::withProtocol<HelperPowerProtocol>());
    c->setExportedObject(std::make_shared<kavrel::testing::PingService>());
    c->resume();
    std::lock_guard lock(mutex);
    accepted[c->processIdentifier()] = {c, verdict};
    return true;
  }
  std::mutex mutex;
  std::map<pid_t, std::pair<std::shared_ptr<xpc::Connection>, bool>> accepted;
};

struct Case {
  const char* name;
  bool runtime;
  bool setGroupId;
  bool becomesDumpable;
  bool atAcceptance;
  bool onTheNextCheck;
};

class HardenedClient : public ::testing::TestWithParam<Case> {};

TEST_P(HardenedClient, IsServedOnlyWhileItRunsProtected) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  const Case& c = GetParam();
  const std::string program = install(c.name, c.runtime, c.setGroupId);
  ASSERT_FALSE(program.empty());
  codesign::testing::TemporaryFolder directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
  RecordingDelegate delegate;
  xpc::Listener listener = xpc::Listener::forSocketPath(directory.path("service"));
  ASSERT_TRUE(listener.isValid());
  ASSERT_EQ(::chmod(directory.path("service").c_str(), 0666), 0);
  listener.setDelegate(&delegate);
  listener.resume();

  auto client = AliceProcess::start({program, "connect", directory.path(), "service"});
  ASSERT_TRUE(client);
  std::string line;
  ASSERT_TRUE(client->readLine(line));
  ASSERT_EQ(line, "reply pong");
  std::shared_ptr<xpc::Connection> connection;
  bool verdict = false;
  {
    std::lock_guard lock(delegate.mutex);
    auto found = delegate.accepted.find(client->child.pid());
    ASSERT_NE(found, delegate.accepted.end());
    std::tie(connection, verdict) = found->second;
  }
  EXPECT_EQ(verdict, c.atAcceptance);
  if (c.becomesDumpable) {
    ASSERT_TRUE(client->writeLine("dumpable"));
    ASSERT_TRUE(client->readLine(line));
    ASSERT_EQ(line, "dumpable");
  }
  EXPECT_EQ(isAuthorizedClient(*connection), c.onTheNextCheck);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, HardenedClient,
    ::testing::Values(
        // name, runtime, set-group-id, made dumpable, at acceptance, on the next check
        Case{"protected", true, true, false, true, true},
        Case{"signed_without_the_runtime", false, true, false, false, false},
        Case{"started_unprotected", true, false, false, false, false},
        Case{"made_dumpable_again", true, true, true, true, false}),
    [](const auto& test) { return std::string(test.param.name); });

// What a racer of alice's saw of a hardened client it started itself.
struct RaceOutcome {
  int opened = 0;            // /proc/<pid>/mem descriptors it got at all
  int openedAfterReady = 0;  // of those, once the client had printed "ready"
  int readable = 0;          // descriptors that read the client's memory after its exec
  int descriptorTaken = 0;   // pidfd_getfd of the client's standard input succeeded
  int traced = 0;            // PTRACE_SEIZE succeeded
};

// Runs in a child of the test as alice: forks, execs the client in the grandchild and
// opens its memory file as fast as it can from the fork on, then asks the test (root) for
// an address the client has mapped and tries every descriptor it got on it.
[[noreturn]] void race(const std::string& program, int toTest, int fromTest) {
  if (::setgroups(1, &staff) != 0 || ::setresgid(staff, staff, staff) != 0 ||
      ::setresuid(alice, alice, alice) != 0) {
    ::_exit(3);
  }
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) ::_exit(3);
  const pid_t client = ::fork();
  if (client == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::execl(program.c_str(), program.c_str(), "wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(client));
  RaceOutcome outcome;
  std::vector<int> descriptors;
  bool ready = false;
  for (int afterReady = 0; afterReady < 5000;) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ++outcome.opened;
      if (ready) ++outcome.openedAfterReady;
      if (descriptors.size() < 512) {
        descriptors.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    char c;
    if (ready) {
      ++afterReady;
    } else if (::read(output[0], &c, 1) == 1) {
      ready = true;
    }
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, client, 0));
  outcome.descriptorTaken = pidfd >= 0 && ::syscall(SYS_pidfd_getfd, pidfd, 0, 0) >= 0;
  outcome.traced = ::ptrace(PTRACE_SEIZE, client, nullptr, nullptr) == 0;
  std::uint64_t address = 0;
  if (::write(toTest, &client, sizeof client) != sizeof client ||
      ::read(fromTest, &address, sizeof address) != sizeof address) {
    ::_exit(3);
  }
  for (const int fd : descriptors) {
    char byte;
    if (::pread(fd, &byte, 1, static_cast<off_t>(address)) == 1) ++outcome.readable;
  }
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  ::_exit(::write(toTest, &outcome, sizeof outcome) == sizeof outcome ? 0 : 3);
}

// The first address of the process's own executable, as root reads it from its maps.
std::uint64_t firstMappedAddress(pid_t pid) {
  const std::string maps = sandbox::testing::readText("/proc/" + std::to_string(pid) + "/maps");
  return std::strtoull(maps.c_str(), nullptr, 16);
}

TEST(HardenedClientProcess, NoProcessOfItsUserCanOpenItsMemoryTakeItsDescriptorsOrTraceIt) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  const std::string program = install("raced", true, true);
  ASSERT_FALSE(program.empty());
  RaceOutcome total;
  for (int round = 0; round < 20; ++round) {
    int toTest[2], fromTest[2];
    ASSERT_EQ(::pipe2(toTest, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromTest, O_CLOEXEC), 0);
    const pid_t racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) race(program, toTest[1], fromTest[0]);
    ::close(toTest[1]);
    ::close(fromTest[0]);
    pid_t client = 0;
    ASSERT_EQ(::read(toTest[0], &client, sizeof client), static_cast<ssize_t>(sizeof client));
    const std::uint64_t address = firstMappedAddress(client);
    ASSERT_NE(address, 0u);
    ASSERT_EQ(::write(fromTest[1], &address, sizeof address), static_cast<ssize_t>(sizeof address));
    RaceOutcome outcome;
    ASSERT_EQ(::read(toTest[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    int status = 0;
    ASSERT_EQ(::waitpid(racer, &status, 0), racer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(toTest[0]);
    ::close(fromTest[1]);
    total.opened += outcome.opened;
    total.openedAfterReady += outcome.openedAfterReady;
    total.readable += outcome.readable;
    total.descriptorTaken += outcome.descriptorTaken;
    total.traced += outcome.traced;
  }
  // Descriptors opened before the exec name the memory the exec threw away.
  EXPECT_EQ(total.openedAfterReady, 0);
  EXPECT_EQ(total.readable, 0) << "of " << total.opened << " opened";
  EXPECT_EQ(total.descriptorTaken, 0);
  EXPECT_EQ(total.traced, 0);
}

}  // namespace hardened

}  // namespace
}  // namespace kavrel::helper
