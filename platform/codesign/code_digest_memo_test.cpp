#include "platform/codesign/code_digest_memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/codesign/testing.h"

namespace kavrel::codesign {
namespace {

constexpr std::int64_t second = 1'000'000'000;

bool writeFile(const std::string& path, const std::string& text, bool create) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0755);
  if (fd < 0) return false;
  const bool written =
      ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Until the clock the kernel stamps files with has passed the file's last change, so that
// the next change is stamped later (within one tick it would not be, which is why a file
// must have settled before it is remembered).
void waitPastLastChange(const std::string& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  timespec now{};
  do {
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
  } while (now.tv_sec < status.st_ctim.tv_sec ||
           (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec <= status.st_ctim.tv_nsec));
}

timespec at(std::int64_t nanoseconds) {
  return {static_cast<time_t>(nanoseconds / second), static_cast<long>(nanoseconds % second)};
}

struct stat rootFile(std::int64_t changed) {
  struct stat status {};
  status.st_mode = S_IFREG | 0755;
  status.st_uid = 0;
  status.st_dev = 7;
  status.st_ino = 42;
  status.st_size = 1000;
  status.st_mtim = at(changed);
  status.st_ctim = at(changed);
  return status;
}

// Only a regular file of root's that nobody else may write, whose status has settled, is
// remembered.
TEST(CodeDigestMemo, RemembersOnlyAFileOnlyRootCanHaveChangedAndThatHasSettled) {
  const std::int64_t now = 1'800'000'000 * second;
  const std::int64_t settled = now - CodeDigestMemo::settledNanoseconds;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::int64_t changed;
    bool remembered;
  };
  for (const Case& c : {
           Case{"root's, 0755, settled", 0, S_IFREG | 0755, settled, true},
           Case{"root's, 0555, long ago", 0, S_IFREG | 0555, 0, true},
           Case{"root's, set-group-id", 0, S_IFREG | 02755, settled, true},
           Case{"a user's", 501, S_IFREG | 0755, settled, false},
           Case{"group-writable (or an ACL letting someone write)", 0, S_IFREG | 0775, settled,
                false},
           Case{"writable by others", 0, S_IFREG | 0757, settled, false},
           Case{"changed a moment ago", 0, S_IFREG | 0755, settled + 1, false},
           Case{"changed in the future", 0, S_IFREG | 0755, now + second, false},
           Case{"a folder", 0, S_IFDIR | 0755, settled, false},
       }) {
    SCOPED_TRACE(c.name);
    struct stat status = rootFile(c.changed);
    status.st_uid = c.owner;
    status.st_mode = c.mode;
    EXPECT_EQ(CodeDigestMemo::keyFor(status, 100, at(now)).has_value(), c.remembered);
  }
}

// Every change the kernel records, and another file or a different length of code, is a
// different key: what was remembered for the old bytes is not found for the new.
TEST(CodeDigestMemo, AnyChangeOfTheFileIsAnotherKey) {
  const std::int64_t now = 1'800'000'000 * second;
  const struct stat original = rootFile(now - 10 * second);
  CodeDigestMemo memo;
  const auto key = CodeDigestMemo::keyFor(original, 100, at(now));
  ASSERT_TRUE(key);
  format::Sha256 digest{};
  digest[0] = 1;
  memo.remember(*key, digest);
  EXPECT_EQ(memo.find(*key), digest);
  struct Case {
    const char* name;
    void (*change)(struct stat&);
  };
  for (const Case& c : {
           Case{"another device", [](struct stat& s) { s.st_dev = 8; }},
           Case{"another inode", [](struct stat& s) { s.st_ino = 43; }},
           Case{"another size", [](struct stat& s) { s.st_size = 1001; }},
           Case{"written", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
           Case{"its status changed", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }},
       }) {
    SCOPED_TRACE(c.name);
    struct stat changed = original;
    c.change(changed);
    const auto other = CodeDigestMemo::keyFor(changed, 100, at(now));
    ASSERT_TRUE(other);
    EXPECT_FALSE(memo.find(*other));
  }
  EXPECT_FALSE(memo.find(*CodeDigestMemo::keyFor(original, 101, at(now))));
}

// What the kernel does to a real file's key: writing the same bytes back, changing its mode
// or its owner back and forth, or replacing it by a copy under the same name each give
// another key.
TEST(CodeDigestMemo, TheKernelChangesTheKeyOfARealFileWithEveryChange) {
  ASSERT_EQ(::geteuid(), 0u) << "the files must be root's";
  const testing::TemporaryFolder folder;
  const std::string path = folder.path("program");
  const std::string copy = folder.path("copy");
  for (const std::string& file : {path, copy}) {
    ASSERT_TRUE(writeFile(file, std::string(5000, 'x'), true));
  }
  const timespec later{std::time(nullptr) + 3600, 0};  // every change so far has settled
  const auto keyOf = [&](const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return CodeDigestMemo::keyFor(status, 5000, later);
  };
  const auto original = keyOf(path);
  ASSERT_TRUE(original);
  struct Case {
    const char* name;
    bool (*change)(const std::string& path, const std::string& copy);
  };
  for (const Case& c : {
           Case{"the same bytes written again",
                [](const std::string&p, const std::string&) {
                  return writeFile(p, std::string(5000, 'x'), false);
                }},
           Case{"mode changed and back",
                [](const std::string&p, const std::string&) {
                  return ::chmod(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0755) == 0;
                }},
           Case{"replaced by a copy",
                [](const std::string&p, const std::string&other) {
                  return ::rename(other.c_str(), p.c_str()) == 0;
                }},
       }) {
    SCOPED_TRACE(c.name);
    const auto before = keyOf(path);
    waitPastLastChange(path);
    ASSERT_TRUE(c.change(path, copy));
    const auto after = keyOf(path);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_NE(*after, *original);
  }
}

}  // namespace
}  // namespace kavrel::codesign
