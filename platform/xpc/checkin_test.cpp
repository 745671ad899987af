/*
 * Tests check-in at two levels. The fixture calls checkedInSocket directly, with invented
 * variables and descriptors at high numbers, so that nothing has to be started. The process test
 * starts a real service with a passed socket and calls it, first over a raw client and then over a
 * Connection, and last starts it with no socket at all.
 */
#include "platform/xpc/checkin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/temporary_folder.h"
#include "platform/xpc/test_support.h"

namespace kavrel::xpc {
namespace {

using detail::ActivationEnvironment;

// Two passed descriptors at consecutive numbers: a listening socket named "svc" and a
// plain file named "other".
class CheckIn : public ::testing::Test {
 protected:
  // F_DUPFD takes the lowest free number from 500 up, clear of the low ones the test process uses,
  // and dup2 puts the other two right behind it. Copies made this way are not close-on-exec, so a
  // test can see checkedInSocket set the flag. The originals close when the constructor returns;
  // the copies keep the sockets and the file open.
  CheckIn() {
    std::error_code error;
    const posix::UniqueFd listening = detail::listenAt(folder / "svc", error);
    const posix::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // A third descriptor: a unix stream socket on which neither connect nor listen was called, so
    // only the last check, for listening, turns it away.
    const posix::UniqueFd connected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    first = ::fcntl(listening.get(), F_DUPFD, 500);
    EXPECT_EQ(::dup2(file.get(), first + 1), first + 1);
    EXPECT_EQ(::dup2(connected.get(), first + 2), first + 2);
  }
  ~CheckIn() override {
    for (int i = 0; i < 3; ++i) ::close(first + i);
    std::filesystem::remove_all(folder);
  }

  // Puts the fixture's first descriptor where a real start would have 3.
  ActivationEnvironment environment(std::string pid, std::string fds, std::string names) {
    return {std::move(pid), std::move(fds), std::move(names), first};
  }

  // Declared before folder, whose initializer reads its path.
  const posix::testing::TemporaryFolder temporary;

  std::filesystem::path folder{temporary.path()};
  int first = -1;
};

// The same two descriptors are offered with their names swapped: "other:svc" pairs svc with
// /dev/null at first+1, "svc:other" with the listening socket at first. The second call also has
// to clear the error the first one left.
TEST_F(CheckIn, TakesTheSocketPassedUnderTheName) {
  std::error_code error;
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(detail::checkedInSocket("svc", environment(self, "2", "other:svc"), ::getpid(), error),
            -1);  // the names follow the descriptors: first+1 is not a socket
  EXPECT_EQ(error, CheckInError::notAListeningSocket);
  EXPECT_EQ(detail::checkedInSocket("svc", environment(self, "2", "svc:other"), ::getpid(), error),
            first);
  EXPECT_FALSE(error);
  EXPECT_EQ(::fcntl(first + 1, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // all passed ones
}

TEST_F(CheckIn, RefusesWhatWasNotPassedOrIsMalformed) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* what;
    ActivationEnvironment environment;
    CheckInError expected;
  };
  // Each case asks for "svc" and strays from a good call in one respect. "svcx" shows that names
  // are compared whole, and "a:b:svc" leads to first+2, the socket that does not listen.
  const std::vector<Case> cases = {
      {"nothing passed",
       {std::nullopt, std::nullopt, std::nullopt, first},
       CheckInError::notLaunched},
      {"meant for another process", environment(std::to_string(::getpid() + 1), "1", "svc"),
       CheckInError::notLaunched},
      {"zero descriptors", environment(self, "0", ""), CheckInError::notLaunched},
      {"pid not a number", environment(self + "x", "1", "svc"), CheckInError::malformedEnvironment},
      {"count not a number", environment(self, "one", "svc"), CheckInError::malformedEnvironment},
      {"negative count", environment(self, "-1", "svc"), CheckInError::malformedEnvironment},
      {"fewer names than descriptors", environment(self, "2", "svc"),
       CheckInError::malformedEnvironment},
      {"name not passed", environment(self, "2", "svcx:other"), CheckInError::serviceNotPassed},
      {"connected, not listening", environment(self, "3", "a:b:svc"),
       CheckInError::notAListeningSocket},
  };
  for (const Case& test : cases) {
    // Fresh for each case, so that no earlier code can satisfy the check.
    std::error_code error;
    EXPECT_EQ(detail::checkedInSocket("svc", test.environment, ::getpid(), error), -1) << test.what;
    EXPECT_EQ(error, test.expected) << test.what;
  }
}

TEST(CheckInProcess, ServiceStartedWithItsSocketServesIt) {
  const posix::testing::TemporaryFolder temporary;
  const std::filesystem::path folder{temporary.path()};
  std::error_code error;
  posix::UniqueFd listening = detail::listenAt(folder / "com.kavrel.test.peer", error);
  ASSERT_TRUE(listening) << error.message();
  {
    // A client that connected and sent before the service started, on a socket made
    // without its writers named, is served as well.
    testing::RawClient early(folder / "com.kavrel.test.peer");
    // The kernel queues the connection and the call on the listening socket until the service
    // accepts them. Call id 7 has to come back in the reply.
    ASSERT_TRUE(early.send(testing::frameBytes(testing::callFrame(7, "pingWithReply:"))));
    early.endWriting();
    // The service gets the socket by number; the test keeps its own descriptor until the reset at
    // the end.
    testing::Peer service({"serve", "com.kavrel.test.peer"}, listening.get(),
                          "com.kavrel.test.peer");
    ASSERT_EQ(service.readLine(), "ready");
    EXPECT_EQ(early.readToEnd(),
              testing::frameBytes(wire::Frame{
                  wire::Kind::Reply, 7, {}, {"peer " + std::to_string(service.pid())}}));
    // Without privileged, create would not look in the folder and the connection would have no
    // socket.
    auto c = Connection::create("com.kavrel.test.peer",
                                {.privileged = true, .systemServiceFolder = folder});
    c->setRemoteObjectInterface(Interface::withProtocol<testing::ClientProtocol>());
    c->resume();
    testing::Counter done;
    std::mutex mutex;
    std::string answer;
    // Error and reply both fill answer and count as done, so a failed call shows its description
    // in the comparison below instead of running into the wait's limit. The mutex is needed
    // because the handlers run on a runtime thread.
    c->remoteObjectProxyWithErrorHandler<testing::ClientProtocol>([&](const Error& e) {
       std::lock_guard lock(mutex);
       answer = e.description;
       done.add();
     })->ping([&](std::string text) {
      std::lock_guard lock(mutex);
      answer = std::move(text);
      done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(answer, "peer " + std::to_string(service.pid()));
    }
    c->invalidate();
    EXPECT_EQ(service.finish(), 0);
  }
  {
    // Started without its socket: check-in fails and says why.
    testing::Peer service({"serve", "com.kavrel.test.peer"});
    // No "ready" line comes before the output ends, and the exit status is 2. The listening socket
    // is still open in the test, but this service was not given it.
    EXPECT_EQ(service.readLine(), std::nullopt);
    EXPECT_EQ(service.finish(), 2);
  }
  listening.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kavrel::xpc
