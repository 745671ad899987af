/*
 * Tests the two UTF-8 functions from both sides: whole strings, good and bad, go through
 * isValidUtf8, and one mixed string is walked with nextScalar to check values and offsets.
 */
#include "platform/posix/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::posix {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  // The explicit length 12 keeps the NUL and the text after it. U+10FFFF is the highest value
  // accepted, and the noncharacter U+FFFE counts as well-formed.
  for (const std::string& good :
       {std::string(), std::string("plain"), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
        std::string("nul \0 inside", 12), std::string("\xf4\x8f\xbf\xbf"),
        std::string("\xef\xbf\xbe")}) {
    EXPECT_TRUE(isValidUtf8(good)) << good;
  }
  struct Bad {
    const char* what;
    std::string bytes;
  };
  for (const Bad& bad : std::vector<Bad>{{"stray continuation", "\x80"},
                                         {"cut short", "\xc3"},
                                         {"cut short at the end", "ok\xe2\x82"},
                                         {"overlong slash", "\xc0\xaf"},
                                         {"overlong three bytes", "\xe0\x80\xaf"},
                                         {"surrogate", "\xed\xa0\x80"},
                                         {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
                                         {"five bytes", "\xf8\x88\x80\x80\x80"},
                                         {"Latin-1", "caf\xe9"}}) {
    EXPECT_FALSE(isValidUtf8(bad.bytes)) << bad.what;
  }
}

TEST(Utf8Test, StepsOverOneScalarOrOneIllFormedSequence) {
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80z";
  std::vector<std::int32_t> scalars;
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset < text.size();) {
    scalars.push_back(nextScalar(text, offset));
    offsets.push_back(offset);
  }
  // How many errors the three surrogate bytes give is left open: one makes five scalars, one per
  // byte makes seven. So the count has only a lower bound and 'z' is read from the back.
  ASSERT_GE(scalars.size(), 5u);
  EXPECT_EQ(scalars[0], 'a');
  EXPECT_EQ(scalars[1], 0xe9);
  EXPECT_EQ(scalars[2], 0x1f600);
  EXPECT_LT(scalars[3], 0);
  EXPECT_EQ(scalars.back(), 'z');
  // Each offset is the end of its scalar: 1 byte for 'a', 2 more make 3, and 4 more make 7.
  EXPECT_EQ(offsets[0], 1u);
  EXPECT_EQ(offsets[1], 3u);
  EXPECT_EQ(offsets[2], 7u);
  EXPECT_EQ(offsets.back(), text.size());
}

}  // namespace
}  // namespace kavrel::posix
