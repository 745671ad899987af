/*
 * Runs a real Daemon on a second thread, with socket and store in a temporary folder, and checks
 * what reaches the store or a stream. Messages come from a separate sender process, or from raw
 * sockets where a test needs to choose the bytes. A sender's exit does not mean its messages are
 * stored, so tests poll the store through waitFor(). start() and finish() bracket a run; once
 * finish() has joined the thread, the drop reports still owed have been written.
 */
#include "platform/oslog/daemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/oslog/sender.h"
#include "platform/posix/process.h"
#include "platform/posix/temporary_folder.h"

namespace kavrel::oslog {
namespace {

using posix::UniqueFd;

// Tries the condition at least once, then every 10 ms for up to two minutes. The limit is checked
// between tries, so a slow condition is not cut short.
bool waitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.socketPath = folder.path("logd.socket");
    settings.storeFolder = folder.path("diagnostics");
    // The daemon lets a non-root peer stream only if it belongs to this group, so the test's own
    // group is used in place of the default.
    settings.readers = ::getegid();
  }
  void start() {
    std::error_code error;
    daemon = Daemon::create(settings, error);
    ASSERT_TRUE(daemon) << error.message();
    // run() returns without reading the eventfd, which therefore stays readable; reusing it would
    // stop the next run at once.
    stop.reset(::eventfd(0, EFD_CLOEXEC));
    thread = std::thread([this] { daemon->run(stop.get()); });
  }
  void finish() {
    // Lets a test finish early and TearDown() call this again without harm.
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte integer; a nonzero one makes it readable, which is what run()
    // waits for on its stop descriptor.
    EXPECT_EQ(::write(stop.get(), &one, sizeof one), 8);
    thread.join();
  }
  void TearDown() override { finish(); }

  std::vector<Record> records() const {
    std::vector<Record> all;
    readStore(settings.storeFolder, [&](const Record& r) { all.push_back(r); });
    return all;
  }
  // Matches any part of the message, because the sender adds a number to the text: "before" is
  // stored as "before 0".
  std::vector<Record> recordsWith(std::string_view text) const {
    std::vector<Record> found;
    for (Record& r : records()) {
      if (r.message.find(text) != std::string::npos) found.push_back(std::move(r));
    }
    return found;
  }

  // The test sender, another process; its output ("pid N dropped D").
  posix::ProcessResult runSender(std::vector<std::string> arguments) {
    // The program's path comes first, as its argv[0], and the test's own arguments follow the
    // socket.
    arguments.insert(arguments.begin(),
                     {KAVREL_OSLOG_TEST_SENDER, "--socket", settings.socketPath});
    posix::ProcessRequest request;
    request.executable = KAVREL_OSLOG_TEST_SENDER;
    request.arguments = arguments;
    request.environment = posix::currentEnvironment();
    std::string failure;
    auto result = posix::runProcess(request, failure);
    EXPECT_TRUE(result) << failure;
    return result.value_or(posix::ProcessResult{});
  }

  UniqueFd rawConnection() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, settings.socketPath.c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  static bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120'000) != 1) return false;
    char c;
    // If the daemon closes with packets still unread, recv can fail with a reset instead of
    // returning 0; POLLHUP covers that case.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || (p.revents & POLLHUP) != 0;
  }

  // Members are destroyed in reverse order, so the daemon goes before the folder that holds its
  // socket and store.
  posix::testing::TemporaryFolder folder;
  DaemonSettings settings;
  std::unique_ptr<Daemon> daemon;
  UniqueFd stop;
  std::thread thread;
};

TEST_F(DaemonTest, ASendersIdentityIsWhatTheKernelSays) {
  start();
  const auto out = runSender({"--text", "who am I", "--subsystem", "com.kavrel.test"});
  ASSERT_TRUE(waitFor([&] { return !recordsWith("who am I").empty(); }));
  const Record r = recordsWith("who am I").front();
  // The sender prints its own pid, so this compares what the process knows of itself with the
  // credentials the daemon received.
  EXPECT_EQ("pid " + std::to_string(r.pid) + " dropped 0\n", out.standardOutput);
  EXPECT_EQ(r.uid, ::getuid());
  // The daemon reads /proc/<pid>/exe, which has symbolic links resolved, so the expected path must
  // be resolved too.
  EXPECT_EQ(r.process, std::filesystem::canonical(KAVREL_OSLOG_TEST_SENDER).string());
  EXPECT_EQ(r.subsystem, "com.kavrel.test");
  EXPECT_EQ(r.message, "who am I 0");
  EXPECT_EQ(r.type, LogType::defaultType);
}

TEST_F(DaemonTest, AFloodIsHeldToItsRateAndReportedOnceWhileOthersAreStillHeard) {
  start();
  const auto flood = runSender({"--count", "100000", "--text", "flood"});
  // A new process is a different sender to the limiter, so the flood must not use up its share.
  runSender({"--text", "still heard"});
  ASSERT_TRUE(waitFor([&] { return !recordsWith("still heard").empty(); }));
  finish();  // a stopping logd writes the reports it owes
  const auto dropped = recordsWith("messages dropped");
  ASSERT_EQ(dropped.size(), 1u);
  const std::size_t floodKept = recordsWith("flood").size();
  // stoull stops at the space after the digits: "97000 messages dropped" gives 97000.
  const unsigned long long count = std::stoull(dropped[0].message);
  EXPECT_GT(count, 90'000u);
  // The sum may fall short of what was sent but never exceed it, or a message would have been
  // counted twice or both kept and counted.
  EXPECT_LE(count + floodKept, 100'000u);
  EXPECT_EQ(dropped[0].message, std::to_string(count) + " messages dropped");
  EXPECT_EQ("pid " + std::to_string(dropped[0].pid),
            flood.standardOutput.substr(0, flood.standardOutput.find(" dropped")));
  EXPECT_EQ(dropped[0].subsystem, "com.kavrel.test");
  EXPECT_LE(floodKept, static_cast<std::size_t>(settings.rate.processBurst) + 1000);
  std::error_code error;
  std::uintmax_t bytes = 0;
  for (const auto& f : storeFiles(settings.storeFolder, error))
    bytes += std::filesystem::file_size(f);
  EXPECT_LE(bytes, settings.store.capBytes());
}

TEST_F(DaemonTest, AFullStoreRotatesWithinItsCap) {
  // Up to 1024 bytes in each of 3 files, 3072 in all. The 500 messages below have over 10,000
  // bytes of text alone, so the store must rotate. Set before start(), which passes the settings
  // on.
  settings.store = {1024, 3};
  start();
  // In runs small enough for the socket to hold, so that none is dropped.
  for (int run = 0; run < 10; ++run) {
    runSender({"--count", "50", "--text", "filling the store " + std::to_string(run)});
  }
  // Messages are numbered from 0, so 49 is the last of the last run.
  ASSERT_TRUE(waitFor([&] { return !recordsWith("filling the store 9 49").empty(); }));
  std::error_code error;
  const auto files = storeFiles(settings.storeFolder, error);
  EXPECT_EQ(files.size(), 3u);
  for (const auto& f : files) EXPECT_LE(std::filesystem::file_size(f), 1024u);
  EXPECT_TRUE(recordsWith("filling the store 0 ").empty());
  EXPECT_FALSE(recordsWith("filling the store 9 48").empty());
}

TEST_F(DaemonTest, APeerThatMisbehavesIsLetGoAndOthersAreServed) {
  start();
  struct Case {
    const char* name;
    std::string packet;
  };
  // Each packet is turned away at a different point of serve(): text that does not decode, a
  // packet too big for the receive buffer and so truncated, and a stream request that is not the
  // connection's first packet. The last gives its length because the literal contains a zero byte,
  // where the string would otherwise end.
  for (const auto& c : {
           Case{"not a message", "garbage"},
           Case{"oversized", std::string(wire::kMaxPacketBytes + 100, '\x01')},
           Case{"a stream request after a message", std::string("\x02\x00", 2)},
       }) {
    UniqueFd fd = rawConnection();
    // This case needs a valid message first; as the opening packet, the request would be accepted.
    if (std::string_view(c.name).starts_with("a stream")) {
      char good[wire::kMaxPacketBytes];
      wire::Message m;
      m.text = "first";
      ASSERT_GT(::send(fd.get(), good, wire::encode(m, good), 0), 0);
    }
    ASSERT_GT(::send(fd.get(), c.packet.data(), c.packet.size(), 0), 0) << c.name;
    EXPECT_TRUE(closedByPeer(fd.get())) << c.name;
  }
  runSender({"--text", "served"});
  EXPECT_TRUE(waitFor([&] { return !recordsWith("served").empty(); }));
}

TEST_F(DaemonTest, DebugIsStreamedButNotStoredInfoIsStored) {
  start();
  UniqueFd reader = rawConnection();
  const char request[2] = {static_cast<char>(wire::kStreamRequest),
                           static_cast<char>(wire::kStreamDebug | wire::kStreamInfo)};
  ASSERT_EQ(::send(reader.get(), request, 2, 0), 2);
  // The request is read before the messages only if it arrives first; wait until it has.
  ASSERT_TRUE(waitFor([&] {
    // Request and messages travel on different connections, so their order is not fixed. Each try
    // sends another debug message and allows 100 ms for one to come through.
    runSender({"--type", "debug", "--text", "debugging"});
    pollfd p{reader.get(), POLLIN, 0};
    return ::poll(&p, 1, 100) == 1;
  }));
  char packet[wire::kMaxPacketBytes * 4];
  // The socket keeps packet boundaries, so one recv yields one whole record.
  const ssize_t n = ::recv(reader.get(), packet, sizeof packet, 0);
  ASSERT_GT(n, 0);
  const auto streamed = parseStoreLine(std::string_view(packet, static_cast<std::size_t>(n)));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->type, LogType::debug);
  EXPECT_EQ(streamed->message, "debugging 0");
  runSender({"--type", "info", "--text", "informing"});
  ASSERT_TRUE(waitFor([&] { return !recordsWith("informing").empty(); }));
  // The streamed debug record had already passed the point where keep() stores records, so its
  // absence is final and not a matter of timing.
  EXPECT_TRUE(recordsWith("debugging").empty());
  EXPECT_EQ(recordsWith("informing").front().type, LogType::info);
}

TEST_F(DaemonTest, PrivateValuesNeverReachTheStore) {
  start();
  runSender({"--public", "s3cret-value", "--count", "0"});
  ASSERT_TRUE(waitFor([&] { return !recordsWith("public ").empty(); }));
  // The public value appears as given and the private one only as a placeholder.
  EXPECT_EQ(recordsWith("public ").front().message,
            "public s3cret-value private <private> number 7");
}

TEST_F(DaemonTest, ARestartedLogdGoesOnWithTheStoreItHad) {
  start();
  runSender({"--text", "before"});
  ASSERT_TRUE(waitFor([&] { return !recordsWith("before").empty(); }));
  finish();
  // Closes the old socket and store before start() opens the same folder again. finish() has to
  // come first, since the thread is still using the daemon until then.
  daemon.reset();
  start();
  runSender({"--text", "after"});
  ASSERT_TRUE(waitFor([&] { return !recordsWith("after").empty(); }));
  const auto all = records();
  // Exactly two: the restart neither lost the first record nor added one of its own.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, "before 0");
  EXPECT_EQ(all[1].message, "after 0");
}

}  // namespace
}  // namespace kavrel::oslog
