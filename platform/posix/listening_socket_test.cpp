/*
 * Checks listenOn through what others see of it: the socket file's type and mode, whether a client
 * can connect, and the errno of a refusal. Sockets and files live in a temporary folder made by
 * each test that needs one.
 */
#include "platform/posix/listening_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/io.h"
#include "platform/posix/temporary_folder.h"

namespace kavrel::posix {
namespace {

// Succeeds without anyone accepting, since the kernel queues the connection on the listening
// socket.
bool connects(const std::string& path, int type) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies one byte less than the array holds, so the zeroed last byte still ends the path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(ListeningSocket, ListensAtItsPathOpenToEveryone) {
  testing::TemporaryFolder folder;
  const std::string path = folder.path("service");
  UniqueFd fd = listenOn(path, SOCK_SEQPACKET);
  ASSERT_TRUE(fd) << errorText(errno);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666U);
  EXPECT_TRUE(connects(path, SOCK_SEQPACKET));
}

TEST(ListeningSocket, WhatIsAtThePathAlreadyIsLeftAsItIs) {
  testing::TemporaryFolder folder;
  const std::string path = folder.file("taken", "someone's", 0600);
  // Cleared first, so that an earlier error cannot pass for this one.
  errno = 0;
  EXPECT_FALSE(listenOn(path, SOCK_STREAM));
  EXPECT_EQ(errno, EADDRINUSE);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST(ListeningSocket, APathTooLongForASocketAddressIsRefused) {
  errno = 0;
  // The five characters of "/tmp/" come on top of a name that fills the whole array, leaving no
  // room for the terminator.
  EXPECT_FALSE(listenOn("/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), SOCK_STREAM));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
}  // namespace kavrel::posix
