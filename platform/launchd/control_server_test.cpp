/*
 * Drives a real ControlServer through a socket in a temporary folder, with client and server on
 * one thread. The server does nothing until turn runs a round of the loop without waiting, so a
 * test connects, sends, turns, and then looks at the client's end with non-blocking reads. Time is
 * the fixture's now, moved by hand. The handler records what it receives, so a test can check a
 * request or answer it later by its id.
 */
#include "platform/launchd/control_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/temporary_folder.h"

namespace kavrel::launchd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// A copy of what the handler was given. The file is kept as its inode number because the
// descriptor is open only during the call.
struct Received {
  ControlServer::ClientId id;
  uid_t caller;
  std::vector<std::string> fields;
  std::optional<ino_t> file;  // of the passed file
};

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listen(path)) << posix::errorText(errno); }

  posix::UniqueFd connect() {
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    turn();  // accepted
    return fd;
  }
  // Sends `message` with `files` passed beside it.
  static void send(int fd, const std::string& message, const std::vector<int>& files = {}) {
    iovec vector{const_cast<char*>(message.data()), message.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    // Room for four descriptors. The kernel reads a cmsghdr from the start of this buffer, so a
    // plain char array would not be aligned enough.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
    if (!files.empty()) {
      header.msg_control = control;
      // CMSG_SPACE counts the padding after the data and sizes the buffer, while CMSG_LEN below
      // leaves that padding out and tells the kernel how many descriptors there are.
      header.msg_controllen = CMSG_SPACE(sizeof(int) * files.size());
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
      std::memcpy(CMSG_DATA(rights), files.data(), sizeof(int) * files.size());
    }
    ASSERT_EQ(::sendmsg(fd, &header, MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  }
  // The reply waiting at `fd`; none when launchd closed the connection without one or has
  // not answered yet.
  static std::optional<Reply> replyAt(int fd) {
    // One byte over the limit, so a reply larger than allowed would not be cut down to a size that
    // looks valid.
    std::string buffer(kMaxReplySize + 1, '\0');
    const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size <= 0) return std::nullopt;
    return decodeReply(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
  }
  // Closed, with what it sent read (end of file) or left unread (reset).
  static bool closedByServer(int fd) {
    char byte = 0;
    // This read consumes: a reply still waiting would be taken and lost, so a test that wants the
    // reply calls replyAt first.
    const ssize_t size = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return size == 0 || (size < 0 && errno == ECONNRESET);
  }
  void turn() { ASSERT_TRUE(loop.runOnce(0)); }

  // The server takes references to loop and, through its lambdas, to now and received, so it is
  // declared last. It is then destroyed first, while the loop it unwatches from and the folder
  // holding its socket file still exist.
  posix::testing::TemporaryFolder folder;
  const std::string path = folder.path("control");
  Clock::time_point now{seconds(1000)};
  EventLoop loop;
  std::vector<Received> received;
  // Answers "print" at once and leaves everything else for later.
  ControlServer server{
      loop, [this] { return now; },
      [this](ControlServer::ClientId id, uid_t caller, const Request& request, int fd) {
        std::optional<ino_t> file;
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) file = st.st_ino;
        received.push_back({id, caller, request.fields, file});
        if (request.fields.front() == "print") {
          server.reply(id, Reply{0, "printed\n", ""});
        }
      }};
};

TEST_F(ControlServerTest, ARequestArrivesWithThePeersUidAndThePassedFileAndIsAnswered) {
  const std::string list = folder.file("job.plist", "<plist/>");
  posix::UniqueFd file(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  posix::UniqueFd client = connect();
  send(client.get(), encodeRequest({{"bootstrap", "system", list}}), {file.get()});
  turn();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].caller, ::getuid());
  EXPECT_THAT(received[0].fields, ElementsAre("bootstrap", "system", list));
  // The descriptor the handler got has another number than file, so the inode shows that it refers
  // to the same file.
  EXPECT_EQ(received[0].file, st.st_ino);
  // The fixture's handler answers only "print", so this client is now waiting.
  EXPECT_FALSE(replyAt(client.get()));

  server.reply(received[0].id, Reply{5, "out", "err"});
  std::optional<Reply> reply = replyAt(client.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 5);
  EXPECT_EQ(reply->out, "out");
  EXPECT_EQ(reply->err, "err");
  // The reply has been read, and what follows it is the end of the connection.
  EXPECT_TRUE(closedByServer(client.get()));
}

TEST_F(ControlServerTest, WhatIsNotOneRequestWithAtMostOneFileIsAnsweredAsMalformed) {
  posix::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  posix::UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* what;
    std::string message;
    std::vector<int> files;
  };
  for (const Case& test : {
           // The length 7 counts the leading NUL and the six letters; without it the string would
           // be empty. The message that is too long has 8192 + 10 = 8202 bytes, more than the
           // server's 8193-byte buffer holds.
           Case{"an empty verb", std::string("\0system", 7), {}},
           Case{"two files", encodeRequest({{"bootstrap", "system", "x"}}), {a.get(), b.get()}},
           Case{"too long", std::string(kMaxRequestSize + 10, 'x'), {}},
       }) {
    posix::UniqueFd client = connect();
    send(client.get(), test.message, test.files);
    turn();
    std::optional<Reply> reply = replyAt(client.get());
    ASSERT_TRUE(reply) << test.what;
    EXPECT_EQ(reply->status, 64) << test.what;
    EXPECT_EQ(reply->err, "launchd: malformed request\n") << test.what;
  }
  // All three were answered by the server itself, without the handler being called.
  EXPECT_TRUE(received.empty());
}

TEST_F(ControlServerTest, AClientThatSaysNothingForTenSecondsIsDropped) {
  posix::UniqueFd client = connect();
  EXPECT_EQ(server.nextDeadline(), now + kClientTimeout);
  // The clock starts at 1000 s, so the deadline is 1010 s. At 1009.999 s the client stays, and at
  // exactly 1010 s it goes, because the server compares with <=.
  now += kClientTimeout - milliseconds(1);
  server.runDeadlines();
  EXPECT_FALSE(closedByServer(client.get()));
  now += milliseconds(1);
  server.runDeadlines();
  EXPECT_TRUE(closedByServer(client.get()));
  EXPECT_EQ(server.nextDeadline(), Clock::time_point::max());
}

TEST_F(ControlServerTest, AClientWaitingForItsAnswerHasNoTimeoutButIsDroppedWhenItSendsMore) {
  posix::UniqueFd patient = connect();
  send(patient.get(), encodeRequest({{"bootout", "system/job"}}));
  turn();
  // The request has been handled but not answered, and waiting clients do not count towards the
  // next deadline. The 60 s that follow would be six times the timeout.
  EXPECT_EQ(server.nextDeadline(), Clock::time_point::max());
  now += seconds(60);
  server.runDeadlines();
  server.reply(received.at(0).id, Reply{});
  std::optional<Reply> reply = replyAt(patient.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);

  posix::UniqueFd impatient = connect();
  send(impatient.get(), encodeRequest({{"bootout", "system/job"}}));
  turn();
  // This would be answered at once on a fresh connection. Here the server finds the client waiting
  // and drops it without reading the message, so the handler has still seen only the two bootout
  // requests.
  send(impatient.get(), encodeRequest({{"print", "system"}}));
  turn();
  EXPECT_TRUE(closedByServer(impatient.get()));
  server.reply(received.at(1).id, Reply{});  // goes nowhere
  EXPECT_EQ(received.size(), 2U);
}

TEST_F(ControlServerTest, AReplyTooLargeForOneMessageBecomesAFailure) {
  posix::UniqueFd client = connect();
  send(client.get(), encodeRequest({{"bootout", "system/job"}}));
  turn();
  // The text alone fills the 65536 bytes allowed, so the status and the separators push the
  // message over. The caller gets a short failure in place of the output, and its status 0 becomes
  // 1.
  server.reply(received.at(0).id, Reply{0, std::string(kMaxReplySize, 'x'), ""});
  std::optional<Reply> reply = replyAt(client.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 1);
  EXPECT_EQ(reply->err, "launchd: reply too large\n");
}

TEST_F(ControlServerTest, NoMoreThanSixtyFourClientsAtATime) {
  std::vector<posix::UniqueFd> clients;
  // Each connect also runs a round of the loop, so all 64 are accepted before the next one
  // arrives.
  for (std::size_t i = 0; i < kMaxClients; ++i) clients.push_back(connect());
  // The connect itself succeeds, since the kernel queues it in the backlog; the refusal shows only
  // once the server has accepted and closed it.
  posix::UniqueFd refused = connect();
  EXPECT_TRUE(closedByServer(refused.get()));
  EXPECT_FALSE(closedByServer(clients.back().get()));
  send(clients.back().get(), encodeRequest({{"print", "system"}}));
  turn();
  std::optional<Reply> reply = replyAt(clients.back().get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->out, "printed\n");
}

TEST_F(ControlServerTest, TheSocketIsOpenToEveryoneAndRemovedWithTheServer) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666U);
  {
    EventLoop other;
    // The empty handler is never called, because no request can reach a server that failed to
    // listen.
    ControlServer second(other, [this] { return now; }, {});
    EXPECT_FALSE(second.listen(path));
    // The error has to survive listen's return, since callers build their message from errno.
    EXPECT_EQ(errno, EADDRINUSE);
  }
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // not the second one's to remove
  const std::string other = folder.path("other");
  {
    // Shares the loop with the fixture's server, so its destructor has to take its own watch away
    // as well as its file.
    ControlServer third(loop, [this] { return now; }, {});
    ASSERT_TRUE(third.listen(other));
    EXPECT_EQ(::stat(other.c_str(), &st), 0);
  }
  EXPECT_NE(::stat(other.c_str(), &st), 0);
}

}  // namespace
}  // namespace kavrel::launchd
