/*
 * Tests the sending end against FakeLogd, a real listening socket in a temporary folder that the
 * test reads packet by packet. Most tests build a Sender on the fake's path and a Log on that
 * sender, log something, then compare what nextMessage decodes and what `dropped` counts. Logging
 * and reading mostly share one thread, which works because a connection is made and filled before
 * the fake accepts it. The last test needs no socket and checks the packet format alone.
 */
#include "platform/oslog/sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/oslog/os_log.h"
#include "platform/posix/temporary_folder.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::oslog {
namespace {

using posix::UniqueFd;

// A stand-in for logd: a listening socket that the test reads by hand.
class FakeLogd {
 public:
  explicit FakeLogd(std::string path) : path_(std::move(path)) { listen(); }

  void listen() {
    // SOCK_SEQPACKET keeps packet boundaries, so one recv returns one message.
    listening_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A connection completes while it waits in this queue, so a test can log first and accept
    // later.
    EXPECT_EQ(::listen(listening_.get(), 16), 0);
  }
  void stop() {
    client_.reset();
    listening_.reset();
    ::unlink(path_.c_str());
  }
  // The next packet, waiting up to a minute for it; nothing when none comes.
  std::optional<std::string> next() {
    // Accepts one client and stays with it; after closeClient the next call takes a new
    // connection.
    if (!client_) {
      pollfd p{listening_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
      client_.reset(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    pollfd p{client_.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
    // Larger than the largest packet, so one over the limit would show as too long instead of
    // being cut to fit.
    char buffer[wire::kMaxPacketBytes + 16];
    const ssize_t n = ::recv(client_.get(), buffer, sizeof buffer, 0);
    // Zero means the sender closed its end, which looks the same to the caller as a timeout.
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  std::optional<wire::Message> nextMessage() {
    // Kept in a member, so the packet's bytes outlive this call; the next call replaces them.
    packet_ = next();
    if (!packet_) return std::nullopt;
    return wire::decode(*packet_);
  }
  void closeClient() { client_.reset(); }
  bool connectionWaiting() {
    // A timeout of zero only looks: the connection stays in the queue for next() to accept.
    pollfd p{listening_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool accepted() const { return client_.valid(); }

 private:
  std::string path_;
  UniqueFd listening_;
  UniqueFd client_;
  std::optional<std::string> packet_;
};

class SenderTest : public ::testing::Test {
 protected:
  // Declared before `path`, which is built from it. Each test has its own folder and so its own
  // socket.
  posix::testing::TemporaryFolder folder;
  std::string path = folder.path("logd");
};

TEST_F(SenderTest, AMessageArrivesWithItsLevelNamesAndFormattedText) {
  FakeLogd logd(path);
  detail::Sender sender(path);
  const Log log("com.kavrel.test", "sending", sender);
  const std::string user = "alice";
  // The two strings differ in their marking: the public one arrives as written, the plain %s as
  // <private>, and the number is shown without any marking.
  os_log_error(log, "refused %{public}s for %s, pid %d", "ping", user, 42);
  const auto m = logd.nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, LogType::error);
  EXPECT_EQ(m->subsystem, "com.kavrel.test");
  EXPECT_EQ(m->category, "sending");
  EXPECT_EQ(m->text, "refused ping for <private>, pid 42");
  EXPECT_GT(m->time, 0);

  // Lambdas without captures convert to plain function pointers, so the four calls fit in one
  // table.
  struct Case {
    void (*send)(const Log&);
    LogType type;
  };
  for (const Case c : {
           Case{[](const Log& l) { os_log(l, "m"); }, LogType::defaultType},
           Case{[](const Log& l) { os_log_info(l, "m"); }, LogType::info},
           Case{[](const Log& l) { os_log_debug(l, "m"); }, LogType::debug},
           Case{[](const Log& l) { os_log_fault(l, "m"); }, LogType::fault},
       }) {
    c.send(log);
    const auto next = logd.nextMessage();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, c.type);
  }
}

TEST_F(SenderTest, LongTextsAreCutToTheirLimits) {
  FakeLogd logd(path);
  detail::Sender sender(path);
  const std::string longName(400, 's');
  const Log log(longName, longName, sender);
  // Marked public, or the text would arrive as <private> and not reach the limit.
  os_log(log, "%{public}s", std::string(5000, 'x'));
  const auto m = logd.nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subsystem.size(), kMaxNameBytes);
  EXPECT_EQ(m->category.size(), kMaxNameBytes);
  EXPECT_EQ(m->text, std::string(kMaxMessageBytes, 'x'));
}

TEST_F(SenderTest, WithoutLogdMessagesAreDroppedAndCountedAndTheCountTravelsWithTheNext) {
  detail::Sender sender(path);
  const Log log("com.kavrel.test", "sending", sender);
  // There is no socket at the path yet, so each of the thousand is lost, whether it tried to
  // connect or fell within the retry delay.
  for (int i = 0; i < 1000; ++i) os_log(log, "lost %d", i);
  EXPECT_EQ(sender.dropped(), 1000u);

  FakeLogd logd(path);
  // A failed connection is tried again only after the retry delay: send until one is made.
  while (!logd.connectionWaiting()) {
    os_log(log, "found");
    // A poll on no descriptor is a 5 ms sleep; the retry delay is 100 ms, so several rounds may
    // pass.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
  const auto m = logd.nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "found");
  // At least, because the "found" messages sent before the connection was made were dropped as
  // well.
  EXPECT_GE(m->dropped, 1000u);
  // The first message to get through carries the whole count, with nothing left for a later one.
  EXPECT_EQ(m->dropped, sender.dropped());
}

TEST_F(SenderTest, AConnectionLogdClosedIsMadeAgainForTheSameMessage) {
  FakeLogd logd(path);
  detail::Sender sender(path);
  const Log log("com.kavrel.test", "sending", sender);
  os_log(log, "first");
  ASSERT_TRUE(logd.nextMessage());
  logd.closeClient();  // as when logd restarts; launchd keeps the listening socket
  os_log(log, "second");
  const auto m = logd.nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "second");
  // The message that met the closed connection went out on the new one, so it does not count as
  // lost.
  EXPECT_EQ(sender.dropped(), 0u);
}

TEST_F(SenderTest, ALogdThatDoesNotReadNeverBlocksTheSender) {
  FakeLogd logd(path);
  detail::Sender sender(path);
  const Log log("com.kavrel.test", "sending", sender);
  // Far more than the socket holds; the loop ends because no send waits.
  for (int i = 0; i < 100'000; ++i) os_log(log, "flood %d", i);
  EXPECT_GT(sender.dropped(), 0u);
  const auto m = logd.nextMessage();
  ASSERT_TRUE(m);
  // What the socket took first is still there: a full socket costs the newest messages, not the
  // oldest.
  EXPECT_EQ(m->text, "flood 0");
}

TEST_F(SenderTest, ThreadsSendAtOnceThroughOneConnection) {
  FakeLogd logd(path);
  detail::Sender sender(path);
  const Log log("com.kavrel.test", "sending", sender);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) os_log(log, "thread %d message %d", t, i);
    });
  }
  int received = 0;
  while (received < kThreads * kEach - static_cast<int>(sender.dropped())) {
    const auto m = logd.nextMessage();
    ASSERT_TRUE(m);
    // The threads' messages may come in any order, so only the common start is compared.
    EXPECT_EQ(m->text.substr(0, 7), "thread ");
    ++received;
  }
  for (auto& t : threads) t.join();
  // With the threads joined the count is final: of 4 * 50 = 200 messages, each was either received
  // or counted as dropped.
  EXPECT_EQ(received + sender.dropped(), kThreads * kEach);
}

TEST_F(SenderTest, DrainWaitsUntilLogdHasReadEverything) {
  FakeLogd logd(path);
  detail::Sender sender(path);
  const Log log("com.kavrel.test", "sending", sender);
  os_log(log, "last words");
  // Reads on a thread of its own, because drain holds this one until logd's side is done.
  std::thread reader([&] {
    EXPECT_EQ(logd.nextMessage()->text, "last words");
    // This comes while drain is still waiting, so drain must end its input before it waits.
    EXPECT_FALSE(logd.next());  // the sender's end of input
    logd.closeClient();
  });
  sender.drain(std::chrono::minutes(1));
  reader.join();
}

TEST(Wire, MalformedPacketsAreRefused) {
  char buffer[wire::kMaxPacketBytes];
  wire::Message m;
  m.subsystem = "s";
  m.category = "c";
  m.text = "t";
  // encode returns the packet's length, and only that much of the buffer is the packet.
  const std::string good(buffer, wire::encode(m, buffer));
  ASSERT_TRUE(wire::decode(good));
  // One byte short and one byte over are both refused: the length has to match exactly.
  EXPECT_FALSE(wire::decode(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(wire::decode(good + "x"));
  EXPECT_FALSE(wire::decode(""));
  std::string badType = good;
  // The second byte holds the type and the first, changed below, the kind of packet.
  badType[1] = 7;
  EXPECT_FALSE(wire::decode(badType));
  std::string badKind = good;
  badKind[0] = wire::kStreamRequest;
  EXPECT_FALSE(wire::decode(badKind));
}

}  // namespace
}  // namespace kavrel::oslog
