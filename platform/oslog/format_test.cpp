/*
 * Exercises the formatter through a local helper that takes the compile-time checked FormatString,
 * so the calls in these tests must match their arguments just to build. Formats that do not match
 * need another route: one test repeats the checker's walk at run time and expects a refusal,
 * another hands the arguments straight to formatMessage and expects the specifiers to survive as
 * text. The length tests build their input from kMaxMessageBytes, the limit the helper passes on.
 */
#include "platform/oslog/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/oslog/os_log.h"

namespace kavrel::oslog {
namespace {

// type_identity_t keeps Args from being deduced from the format, so they come from the values
// alone and the literal can then convert to FormatString.
template <typename... Args>
std::string format(FormatString<std::type_identity_t<Args>...> text, const Args&... args) {
  // The extra empty Argument keeps the array from having zero length when there are no values; the
  // count passed on leaves it out.
  const detail::Argument arguments[] = {detail::Argument::of(args)..., detail::Argument{}};
  return detail::formatMessage(text.text(), arguments, sizeof...(Args), kMaxMessageBytes);
}

TEST(Format, StringsArePrivateUnlessMarkedPublicNumbersArePublicUnlessMarkedPrivate) {
  const std::string name = "alice";
  EXPECT_EQ(format("user %s", name), "user <private>");
  EXPECT_EQ(format("user %{public}s", name), "user alice");
  EXPECT_EQ(format("user %{private}s", name), "user <private>");
  EXPECT_EQ(format("pid %d uid %u", -3, 501u), "pid -3 uid 501");
  EXPECT_EQ(format("pid %{private}d", 42), "pid <private>");
  EXPECT_EQ(format("%{public}s %s %{public}s", "a", "b", "c"), "a <private> c");
}

TEST(Format, ConversionsAsPrintfHasThem) {
  const std::uint64_t big = 18446744073709551615ull;
  EXPECT_EQ(format("%d%%", 50), "50%");
  EXPECT_EQ(format("%5d|%-5d|%05d", 7, 7, 7), "    7|7    |00007");
  EXPECT_EQ(format("%x %X %o", 255, 255, 8), "ff FF 10");
  EXPECT_EQ(format("%llu", big), "18446744073709551615");
  EXPECT_EQ(format("%d", big), "18446744073709551615");  // an unsigned value stays unsigned
  EXPECT_EQ(format("%zu %ld", std::size_t{3}, 4L), "3 4");
  EXPECT_EQ(format("%.2f", 1.5), "1.50");
  EXPECT_EQ(format("%c", 'x'), "x");
  EXPECT_EQ(format("%d", true), "1");
  EXPECT_EQ(format("[%{public}6s][%{public}-6s][%{public}.2s]", "ab", "ab", "abcd"),
            "[    ab][ab    ][ab]");
  EXPECT_EQ(format("%{public}s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(format("no arguments"), "no arguments");
}

TEST(Format, CheckedAtCompileTime) {
  // Each of these would not compile as a call; the checker says so by not being constant.
  using detail::Kind;
  // Walks the text as checkFormat does, but returns false where that would call a non-constexpr
  // function.
  const auto accepted = [](std::string_view text, const std::vector<Kind>& kinds) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') continue;
      const auto s = detail::parseSpecifier(text, i);
      if (!s.valid) return false;
      // The loop's own ++i then lands just past the conversion character.
      i = s.end - 1;
      if (s.percent) continue;
      if (used == kinds.size() || kinds[used++] != s.kind) return false;
    }
    return used == kinds.size();
  };
  EXPECT_TRUE(accepted("%{public}s %d", std::vector{Kind::string, Kind::integer}));
  EXPECT_FALSE(accepted("%s", std::vector{Kind::integer}));
  EXPECT_FALSE(accepted("%d %d", std::vector{Kind::integer}));
  EXPECT_FALSE(accepted("%d", std::vector{Kind::integer, Kind::integer}));
  EXPECT_FALSE(accepted("%{secret}s", std::vector{Kind::string}));
  EXPECT_FALSE(accepted("%n", std::vector{Kind::integer}));
  EXPECT_FALSE(accepted("%*d", std::vector{Kind::integer}));
  EXPECT_FALSE(accepted("%1234d", std::vector{Kind::integer}));
  EXPECT_FALSE(accepted("trailing %", std::vector<Kind>{}));
}

TEST(Format, AMessageOverTheLimitIsCutOnACharacterBoundary) {
  const std::string long_(kMaxMessageBytes + 100, 'a');
  EXPECT_EQ(format("%{public}s", long_).size(), kMaxMessageBytes);
  // "é" is two bytes; one more byte than fits would split the last one.
  std::string accents;
  while (accents.size() < kMaxMessageBytes + 10) accents += "é";
  // The leading "x" puts each "é" at an odd offset. With a limit of 4, "xéé" is 5 bytes and byte 4
  // continues the second "é", so 3 bytes remain.
  const std::string cut = format("x%{public}s", accents);
  EXPECT_EQ(cut.size(), kMaxMessageBytes - 1);
  EXPECT_EQ(cut.substr(cut.size() - 2), "é");
  EXPECT_EQ(format("%{public}s", std::string(kMaxMessageBytes, 'b')).size(), kMaxMessageBytes);
}

TEST(Format, AMismatchedFormatAtRunTimeShowsItsSpecifiers) {
  const detail::Argument number = detail::Argument::of(3);
  // The mismatched %s still uses up the only argument, so the first %d finds none left and stays
  // as written too.
  EXPECT_EQ(detail::formatMessage("%s and %d and %d", &number, 1, 100), "%s and %d and %d");
  EXPECT_EQ(detail::formatMessage("%{bad}s %q", nullptr, 0, 100), "%{bad}s %q");
}

}  // namespace
}  // namespace kavrel::oslog
