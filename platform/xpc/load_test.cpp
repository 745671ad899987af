// The runtime under load from peers that do not play fair: what it holds must follow what
// they send, and a well-behaved client must still be served.

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/temporary_folder.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/test_support.h"

namespace kavrel::xpc {
namespace {

using testing::Counter;
using testing::PingReply;
using testing::RawClient;
using testing::StatusReply;

constexpr const char* kName = "com.kavrel.test.load";

// A field of /proc/self/status, in its own unit (kB for memory).
long statusField(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Whether the peer has ended every one of these sockets, within patience.
bool allEnded(const std::vector<std::unique_ptr<RawClient>>& clients) {
  std::vector<pollfd> waits;
  waits.reserve(clients.size());
  for (const auto& client : clients) waits.push_back({client->fd(), POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  std::size_t ended = 0;
  while (ended < waits.size()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (::poll(waits.data(), waits.size(), 100) < 0 && errno != EINTR) return false;
    for (pollfd& wait : waits) {
      if (wait.fd < 0 || wait.revents == 0) continue;
      char byte;
      if (::recv(wait.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        wait.fd = -1;  // poll skips it from now on
        ++ended;
      }
      wait.revents = 0;
    }
  }
  return true;
}

// Connections waiting in the kernel's accept queue of the listening socket at `path`, as the
// kernel counts them (sock_diag); nullopt when it cannot tell.
std::optional<std::uint32_t> acceptQueueLength(const std::filesystem::path& path) {
  const posix::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << 10;  // listening (TCP_LISTEN)
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof(ask), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(ask))) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> found;
  alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
  for (;;) {
    const ssize_t received = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (received <= 0) return std::nullopt;
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(received);) {
      nlmsghdr header;
      std::memcpy(&header, buffer + at, sizeof(header));
      if (header.nlmsg_len < sizeof(nlmsghdr) ||
          at + header.nlmsg_len > static_cast<std::size_t>(received)) {
        return std::nullopt;
      }
      if (header.nlmsg_type == NLMSG_DONE) return found;
      if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      std::string name;
      std::optional<std::uint32_t> queued;
      const std::size_t end = at + header.nlmsg_len;
      for (std::size_t attribute = at + NLMSG_LENGTH(sizeof(unix_diag_msg));
           attribute + sizeof(rtattr) <= end;) {
        rtattr head;
        std::memcpy(&head, buffer + attribute, sizeof(head));
        if (head.rta_len < sizeof(rtattr) || attribute + head.rta_len > end) break;
        const char* const data = buffer + attribute + RTA_LENGTH(0);
        const std::size_t size = head.rta_len - RTA_LENGTH(0);
        if (head.rta_type == UNIX_DIAG_NAME) name.assign(data, strnlen(data, size));
        if (head.rta_type == UNIX_DIAG_RQLEN && size >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen lengths;
          std::memcpy(&lengths, data, sizeof(lengths));
          queued = lengths.udiag_rqueue;  // of a listening socket: connections not yet taken
        }
        attribute += RTA_ALIGN(head.rta_len);
      }
      if (name == path.string() && queued) found = queued;
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

bool stillOpen(const RawClient& client) {
  pollfd wait{client.fd(), POLLIN, 0};
  return ::poll(&wait, 1, 0) == 0;
}

std::string lengthPrefix(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

// Accepts everything with a recording service; counts how often it was asked, by uid, and
// how many of its calls ran at once.
class CountingDelegate final : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&, std::shared_ptr<Connection> c) override {
    const int now = inside.fetch_add(1) + 1;
    for (int seen = mostAtOnce.load();
         now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
    }
    if (hold) (void)release.waitFor(1);
    {
      std::lock_guard lock(mutex);
      uids.push_back(c->effectiveUserIdentifier());
      threads.push_back(std::this_thread::get_id());
      connections.push_back(c);
    }
    c->setExportedInterface(Interface::withProtocol<testing::ServiceProtocol>());
    c->setExportedObject(std::make_shared<testing::RecordingService>());
    c->resume();
    inside.fetch_sub(1);
    asked.add();
    return true;
  }
  std::vector<uid_t> askedUids() {
    std::lock_guard lock(mutex);
    return uids;
  }
  // The threads the checks ran on, in the order they were asked.
  std::vector<std::thread::id> askedOn() {
    std::lock_guard lock(mutex);
    return threads;
  }
  // Ends every connection it accepted; true once each is torn down. That happens on a
  // runtime thread after the invalidation, and a process that exits first leaves them behind.
  bool endAll() {
    std::vector<std::weak_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex);
      all = connections;
    }
    for (auto& weak : all) {
      if (auto c = weak.lock()) c->invalidate();
    }
    return testing::eventually(
        [&] { return std::ranges::all_of(all, [](const auto& weak) { return weak.expired(); }); });
  }

  std::atomic<bool> hold = false;
  Counter release;
  Counter asked;
  std::atomic<int> inside = 0, mostAtOnce = 0;

 private:
  std::mutex mutex;
  std::vector<uid_t> uids;
  std::vector<std::thread::id> threads;
  std::vector<std::weak_ptr<Connection>> connections;
};

class Loaded : public ::testing::Test {
 protected:
  void start(const ListenerLimits& limits) {
    listener = std::make_unique<Running>(folder / kName, limits);
    ASSERT_TRUE(listener->listener.isValid()) << listener->listener.error().message();
    listener->listener.setDelegate(&delegate);
    listener->listener.resume();
  }
  ~Loaded() override {
    listener.reset();
    EXPECT_TRUE(delegate.endAll()) << "a connection outlived its end";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // One ping through a proxy, on a fresh connection: its answer, or nullopt.
  std::optional<std::string> ping() {
    auto c = Connection::create(kName, {.privileged = true, .systemServiceFolder = folder});
    c->setRemoteObjectInterface(Interface::withProtocol<testing::ClientProtocol>());
    c->resume();
    std::mutex mutex;
    std::optional<std::string> answer;
    Counter done;
    auto proxy = c->remoteObjectProxyWithErrorHandler<testing::ClientProtocol>(
        [&](const Error&) { done.add(); });
    proxy->ping([&](std::string text) {
      {
        std::lock_guard lock(mutex);
        answer = std::move(text);
      }
      done.add();
    });
    const bool finished = done.waitFor(1);
    c->invalidate();
    std::lock_guard lock(mutex);
    return finished ? answer : std::nullopt;
  }

  const posix::testing::TemporaryFolder temporary;

  std::filesystem::path folder{temporary.path()};
  CountingDelegate delegate;
  struct Running {
    Running(const std::filesystem::path& path, const ListenerLimits& limits)
        : listener(Listener::forSocketPath(path, limits)) {}
    Listener listener;
  };
  std::unique_ptr<Running> listener;
};

// Thousands of connections that announce the largest frame and send a little of it, others
// that never send anything, others that trickle a frame byte by byte: the process holds
// what arrived and no more, its thread count stays that of its pool, a well-behaved client
// is answered, the unfinished frames end their connections, the idle ones stay.
TEST_F(Loaded, FloodHoldsOnlyWhatArrivedAndServesTheWellBehaved) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t kAnnouncing = 2000, kIdle = 500, kTrickling = 100;
  // A client and a served socket and a pidfd for each.
  if (files.rlim_max < 3 * (kAnnouncing + kIdle + kTrickling) + 100) {
    GTEST_SKIP() << "too few descriptors allowed";
  }
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  start({.connections = 4096, .connectionsPerUser = 4096, .concurrentChecks = 4});
  ASSERT_EQ(ping(), "KavrelHelper 1.0");
  const long residentBefore = statusField("VmRSS");

  const std::string announcement = lengthPrefix(wire::kMaxFrameBody) + std::string(200, 'x');
  std::vector<std::unique_ptr<RawClient>> announcing, idle, trickling;
  for (std::size_t i = 0; i < kAnnouncing + kIdle + kTrickling; ++i) {
    auto client = std::make_unique<RawClient>(folder / kName);
    ASSERT_TRUE(client->connected()) << i;
    if (i % 26 == 0 && trickling.size() < kTrickling) {
      ASSERT_TRUE(client->send(lengthPrefix(wire::kMaxFrameBody)));
      trickling.push_back(std::move(client));
    } else if (i % 5 == 0 && idle.size() < kIdle) {
      idle.push_back(std::move(client));
    } else {
      ASSERT_TRUE(client->send(announcement));
      announcing.push_back(std::move(client));
    }
  }
  ASSERT_TRUE(delegate.asked.waitFor(static_cast<int>(1 + kAnnouncing + kIdle + kTrickling)));
  // Served while all of them wait; a byte now and then keeps no frame alive.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ping(), "KavrelHelper 1.0");
    for (const auto& client : trickling) (void)client->send("x");
  }

  const long residentGrowth = statusField("VmRSS") - residentBefore;
  const long threads = statusField("Threads");
  // Reserving the announced lengths would take 2 GB.
  EXPECT_LT(residentGrowth, 64 * 1024) << "kB more resident memory";
  EXPECT_LE(static_cast<std::size_t>(threads), detail::EventLoop::instance().maximumThreads() + 2);

  // Unfinished frames end their connections once their time is up; idle ones stay.
  EXPECT_TRUE(allEnded(announcing));
  EXPECT_TRUE(allEnded(trickling));
  for (const auto& client : idle) EXPECT_TRUE(stillOpen(*client));
  EXPECT_EQ(ping(), "KavrelHelper 1.0");
}

// Past the cap for its user id a connection is closed before the delegate hears of it;
// another user id has caps of its own, and a place given back is taken again.
TEST_F(Loaded, CapPerUserClosesConnectionsBeforeTheDelegate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user id";
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  start({.connections = 100, .connectionsPerUser = 2, .concurrentChecks = 4});
  ASSERT_EQ(::chmod((folder / kName).c_str(), 0777), 0);

  std::vector<std::unique_ptr<RawClient>> mine;
  mine.reserve(3);
  for (int i = 0; i < 3; ++i) mine.push_back(std::make_unique<RawClient>(folder / kName));
  ASSERT_TRUE(delegate.asked.waitFor(2));
  std::vector<std::unique_ptr<RawClient>> past;
  past.push_back(std::move(mine.back()));
  mine.pop_back();
  EXPECT_TRUE(allEnded(past));  // closed unread
  EXPECT_EQ(delegate.asked.value(), 2);

  // Another user connects from a child process and is asked about.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = (folder / kName).string();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    RawClient other(path);
    char byte = other.connected() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');
  EXPECT_TRUE(delegate.asked.waitFor(3));
  (void)::kill(child, SIGKILL);
  (void)::waitpid(child, nullptr, 0);
  EXPECT_EQ(delegate.askedUids(), (std::vector<uid_t>{0, 0, 65534}));

  // One of ours ends: once the service has seen that, its place goes to the next.
  mine.pop_back();
  std::vector<std::unique_ptr<RawClient>> tries;
  EXPECT_TRUE(testing::eventually([&] {
    tries.push_back(std::make_unique<RawClient>(folder / kName));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return delegate.asked.value() == 4;
  }));
  EXPECT_EQ(delegate.askedUids().back(), 0u);
}

// However many connect at once, only a few delegate calls run at a time; the rest wait.
TEST_F(Loaded, OnlyAFewChecksRunAtOnce) {
  delegate.hold = true;
  start({.connections = 100, .connectionsPerUser = 100, .concurrentChecks = 3});
  std::vector<std::unique_ptr<RawClient>> clients;
  clients.reserve(12);
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<RawClient>(folder / kName));
  // Three taken and nine left in the kernel's queue: a fourth taken would show there.
  ASSERT_TRUE(testing::eventually([&] {
    return delegate.inside.load() == 3 && acceptQueueLength(folder / kName) == 9u;
  })) << "inside "
      << delegate.inside.load() << ", queued " << acceptQueueLength(folder / kName).value_or(0);
  EXPECT_EQ(delegate.inside.load(), 3);
  delegate.release.add();
  ASSERT_TRUE(delegate.asked.waitFor(12));
  EXPECT_EQ(delegate.mostAtOnce.load(), 3);
}

// A check that begins while every other thread is busy leaves the listening socket to one of
// them all the same: once that one is back, the next connection is checked beside it.
TEST_F(Loaded, ACheckThatBeganWhileNoOtherThreadWaitedHoldsUpNoConnection) {
  start({.connections = 100, .connectionsPerUser = 100, .concurrentChecks = 4});
  // While nothing is slow, the thread that accepts is the one that checks.
  ASSERT_EQ(ping(), "KavrelHelper 1.0");
  delegate.hold = true;

  // Every other thread runs a task that waits; one that lands on the accepting thread
  // leaves it free and is posted again. What the tasks use is theirs too: one posted to a
  // thread that was blocked already runs once that thread is let go, maybe after the test.
  struct Blocking {
    std::thread::id accepting;
    Counter blocked, leave;
  };
  const auto blocking = std::make_shared<Blocking>();
  blocking->accepting = delegate.askedOn().front();
  const auto block = [blocking] {
    if (std::this_thread::get_id() == blocking->accepting) return;
    blocking->blocked.add();
    (void)blocking->leave.waitFor(1);
  };
  // However the test ends, the threads go back to the loop.
  struct LetGo {
    ~LetGo() { blocking->leave.add(); }
    std::shared_ptr<Blocking> blocking;
  } const letGo{blocking};
  detail::EventLoop& loop = detail::EventLoop::instance();
  const int others = static_cast<int>(loop.maximumThreads()) - 1;
  Counter& blocked = blocking->blocked;
  for (int posted = 0; blocked.value() < others && posted < 20 * others; ++posted) {
    ASSERT_TRUE(loop.post(block));
    (void)blocked.waitFor(blocked.value() + 1, std::chrono::milliseconds(100));
  }
  ASSERT_EQ(blocked.value(), others);

  RawClient first(folder / kName);
  ASSERT_TRUE(testing::eventually([&] { return delegate.inside.load() == 1; }));
  RawClient second(folder / kName);
  blocking->leave.add();
  EXPECT_TRUE(testing::eventually([&] { return delegate.inside.load() == 2; }))
      << "the second connection waited for the first one's check";
  delegate.release.add();
  ASSERT_TRUE(delegate.asked.waitFor(3));
}

// By default the checks at once follow the cores, and the pool keeps at least as many threads
// again for the connections already accepted.
TEST_F(Loaded, ByDefaultHalfThePoolChecksAtOnce) {
  const std::size_t cap = ListenerLimits{}.concurrentChecks;
  EXPECT_GE(cap, std::max<std::size_t>(4, std::thread::hardware_concurrency() / 2));
  EXPECT_LE(2 * cap, std::max<std::size_t>(8, detail::EventLoop::instance().maximumThreads()));
  delegate.hold = true;
  start({.connections = 4096, .connectionsPerUser = 4096});
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < cap + 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(folder / kName));
  }
  const int expected = static_cast<int>(cap);
  // The cap taken and the other four left in the kernel's queue.
  ASSERT_TRUE(testing::eventually([&] {
    return delegate.inside.load() == expected && acceptQueueLength(folder / kName) == 4u;
  })) << "inside "
      << delegate.inside.load() << ", queued " << acceptQueueLength(folder / kName).value_or(0);
  EXPECT_EQ(delegate.inside.load(), expected);
  delegate.release.add();
  ASSERT_TRUE(delegate.asked.waitFor(expected + 4));
  EXPECT_EQ(delegate.mostAtOnce.load(), expected);
}

}  // namespace
}  // namespace kavrel::xpc
