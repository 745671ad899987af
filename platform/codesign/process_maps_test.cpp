#include "platform/codesign/process_maps.h"

#include <gtest/gtest.h>

namespace kavrel::codesign {
namespace {

TEST(ProcessMaps, ReadsALineAsTheKernelWritesIt) {
  Mapping m;
  ASSERT_TRUE(parseMapping(
      "7f3a1c000000-7f3a1c021000 r-xp 00002000 fd:01 1835183                    /usr/lib/libc.so.6",
      m));
  EXPECT_TRUE(m.executable);
  EXPECT_EQ(m.start, 0x7f3a1c000000u);
  EXPECT_EQ(m.end, 0x7f3a1c021000u);
  EXPECT_TRUE(m.fileBacked);
  EXPECT_EQ(m.path, "/usr/lib/libc.so.6");
  EXPECT_FALSE(isKernelMapping(m));

  ASSERT_TRUE(parseMapping("7ffd5a3c1000-7ffd5a3c3000 r-xp 00000000 00:00 0  [vdso]", m));
  EXPECT_FALSE(m.fileBacked);
  EXPECT_TRUE(isKernelMapping(m));
  ASSERT_TRUE(parseMapping("55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0", m));
  EXPECT_FALSE(m.executable);
  EXPECT_EQ(m.path, "");
  // A file named like the kernel's code is not the kernel's.
  ASSERT_TRUE(parseMapping("1000-2000 r-xp 00000000 fd:01 12 [vdso]", m));
  EXPECT_FALSE(isKernelMapping(m));
}

TEST(ProcessMaps, RefusesALineOfAnyOtherForm) {
  for (const char* line : {
           "",
           "1000-2000 r-xp 00000000 fd:01",         // no inode
           "1000 r-xp 00000000 fd:01 12 /a",        // no range
           "1000-2000 r-x 00000000 fd:01 12 /a",    // three permissions
           "1000-2000 r-xp 00000000 fd01 12 /a",    // no device colon
           "1000-20g0 r-xp 00000000 fd:01 12 /a",   // not hexadecimal
           "1000-2000 r-xp 00000000 fd:01 12x /a",  // an inode by its prefix only
           "-1000-2000 r-xp 00000000 fd:01 12 /a",
       }) {
    Mapping m;
    EXPECT_FALSE(parseMapping(line, m)) << line;
  }
}

}  // namespace
}  // namespace kavrel::codesign
