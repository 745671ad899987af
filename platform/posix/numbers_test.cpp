/*
 * Runs both parsers over tables of texts, where an empty optional stands for a refusal. The loops
 * print the text, so a failure names its case.
 */
#include "platform/posix/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kavrel::posix {
namespace {

TEST(ParseNumber, TakesOnlyAWholeNumberInRange) {
  const struct {
    const char* text;
    std::optional<int> number;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"007", 7},
      {"", {}},
      {"+1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1x", {}},
      {"x1", {}},
      {"-", {}},
      {"1.5", {}},
      {"2147483647", 2147483647},
      {"2147483648", {}},
      {"99999999999999999999", {}},
  };
  // "007" is accepted as 7 here; only the canonical form refuses leading zeros.
  for (const auto& c : cases) EXPECT_EQ(parseNumber<int>(c.text), c.number) << c.text;
  EXPECT_EQ(parseNumber<unsigned>("-1"), std::nullopt);
  EXPECT_EQ(parseNumber<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parseNumber<std::uint64_t>("7fff5a3c1000", 16), 0x7fff5a3c1000u);
  // std::from_chars knows no "0x" prefix: it reads the 0, stops at the x, and the unread rest
  // refuses the text.
  EXPECT_EQ(parseNumber<std::uint64_t>("0x10", 16), std::nullopt);
}

TEST(ParseNumber, TheCanonicalFormHasOneSpellingPerNumber) {
  const struct {
    const char* text;
    std::optional<long long> number;
  } cases[] = {
      {"0", 0}, {"10", 10}, {"-10", -10}, {"00", {}}, {"01", {}}, {"-0", {}}, {"-01", {}}, {"", {}},
  };
  // "-01" fails on its leading zero, but "-0" has a single digit and is refused only after
  // parsing, for its sign.
  for (const auto& c : cases)
    EXPECT_EQ(parseCanonicalNumber<long long>(c.text), c.number) << c.text;
}

}  // namespace
}  // namespace kavrel::posix
