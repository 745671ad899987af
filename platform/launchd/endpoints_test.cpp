/*
 * Opens endpoints in a temporary folder with a real event loop and checks them from outside: by
 * looking for the socket files, by connecting as a client, and by running single rounds of the
 * loop. The sets are mostly held in inner blocks or local variables, so that their destruction is
 * part of what is tested.
 */
#include "platform/launchd/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/temporary_folder.h"

namespace kavrel::launchd {
namespace {

using ::testing::ElementsAre;

posix::UniqueFd connectTo(const std::string& path) {
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Succeeds as soon as the kernel has queued the connection, so nobody has to accept it first.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class EndpointsTest : public ::testing::Test {
 protected:
  Endpoints open(const std::vector<std::string>& names) {
    auto opened = Endpoints::open(services, names, loop);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // the caller goes on with an empty set.
    if (auto* error = std::get_if<std::string>(&opened)) ADD_FAILURE() << *error;
    return std::get_if<Endpoints>(&opened) ? std::get<Endpoints>(std::move(opened)) : Endpoints();
  }

  posix::testing::TemporaryFolder folder;
  const std::string services = folder.path("gui/501");
  // A member, so it outlives the endpoints a test holds, whose destructors may still unwatch
  // through it.
  EventLoop loop;
};

TEST(ServiceFolder, TheSystemDomainHasOneFolderAndEachUserOneOfTheirOwn) {
  EXPECT_EQ(serviceFolder(Domain{}, "/run/system", "/run/gui"), "/run/system");
  EXPECT_EQ(serviceFolder({Domain::Kind::gui, 501}, "/run/system", "/run/gui"), "/run/gui/501");
}

TEST_F(EndpointsTest, EachNameGetsAListeningSocketInTheFolderUntilTheEndpointsGo) {
  {
    Endpoints endpoints = open({"com.kavrel.a", "com.kavrel.b"});
    std::vector<PassedSocket> passed = endpoints.passed();
    ASSERT_EQ(passed.size(), 2U);
    EXPECT_EQ(passed[0].name, "com.kavrel.a");
    EXPECT_EQ(passed[1].name, "com.kavrel.b");
    int listening = 0;
    socklen_t size = sizeof listening;
    // SO_ACCEPTCONN reads 1 only on a socket that is listening, not on one merely bound.
    ASSERT_EQ(::getsockopt(passed[1].fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
    EXPECT_EQ(listening, 1);
    posix::UniqueFd client = connectTo(services + "/com.kavrel.b");
    // The listening socket is blocking, so the client has to connect first or this call would hang
    // the test.
    posix::UniqueFd accepted(::accept4(passed[1].fd, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
    std::vector<JobView::Endpoint> views = endpoints.views();
    ASSERT_EQ(views.size(), 2U);
    EXPECT_EQ(views[0].path, services + "/com.kavrel.a");
  }
  EXPECT_FALSE(exists(services + "/com.kavrel.a"));
  EXPECT_FALSE(exists(services + "/com.kavrel.b"));
}

TEST_F(EndpointsTest, ANameInUseLeavesNoneOfTheJobsSockets) {
  Endpoints first = open({"com.kavrel.b"});
  // com.kavrel.a is made before com.kavrel.b is refused, so its file has to be taken away again.
  auto second = Endpoints::open(services, {"com.kavrel.a", "com.kavrel.b"}, loop);
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), "com.kavrel.b: Mach service name already in use");
  EXPECT_FALSE(exists(services + "/com.kavrel.a"));
  EXPECT_TRUE(exists(services + "/com.kavrel.b"));  // the first job's
}

TEST_F(EndpointsTest, AFolderThatCannotBeMadeIsNamed) {
  // A plain file stands where a parent folder is needed, so file/gui cannot be made.
  folder.file("file", "");
  auto opened = Endpoints::open(folder.path("file/gui"), {"com.kavrel.a"}, loop);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  // rfind from position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(std::get<std::string>(opened).rfind(folder.path("file/gui") + ": ", 0), 0U);
}

TEST_F(EndpointsTest, AClientConnectingWhileWatchedAsksForTheJob) {
  Endpoints endpoints = open({"com.kavrel.a", "com.kavrel.b"});
  int asked = 0;
  ASSERT_TRUE(endpoints.watch([&] { ++asked; }));
  EXPECT_TRUE(endpoints.watching());
  // Connects to the second of the two sockets, which shows that the callback is not tied to the
  // first one.
  posix::UniqueFd client = connectTo(services + "/com.kavrel.b");
  ASSERT_TRUE(loop.runOnce(0));
  EXPECT_EQ(asked, 1);

  endpoints.stopWatching();
  EXPECT_FALSE(endpoints.watching());
  // The connection was never accepted, so the socket is still readable; the count stays at 1
  // because the watch is gone.
  ASSERT_TRUE(loop.runOnce(0));
  EXPECT_EQ(asked, 1);  // the client still waits in the backlog, for the job to accept
}

TEST_F(EndpointsTest, MovingTheEndpointsKeepsTheSocketsOpen) {
  Endpoints moved;
  {
    Endpoints endpoints = open({"com.kavrel.a"});
    // The emptied source is destroyed at the end of this block and must not take the file with it.
    moved = std::move(endpoints);
  }
  EXPECT_TRUE(exists(services + "/com.kavrel.a"));
  EXPECT_THAT(moved.passed().size(), 1U);
  // The file alone could be a leftover; connecting shows that the socket behind it still listens.
  posix::UniqueFd client = connectTo(services + "/com.kavrel.a");
}

}  // namespace
}  // namespace kavrel::launchd
