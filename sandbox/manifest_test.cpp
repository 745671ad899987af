/*
 * Checks both parsers on short literal texts: well-formed input must give the expected entries or
 * settings, and bad input a ManifestError. Results are variants, so the tests assert which
 * alternative is held before they read it.
 */
#include "sandbox/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrel::sandbox {
namespace {

using ::testing::HasSubstr;

TEST(Manifest, ReadsProductLines) {
  auto parsed = parseManifest(
      "# comment\n\nplatform/power/pmset   /usr/bin/pmset  0755\n"
      "  identity/RootCertificates.pem /System/Library/Security/RootCertificates.pem 0644 "
      "optional\n",
      "manifest");
  ASSERT_TRUE(std::holds_alternative<std::vector<ManifestEntry>>(parsed));
  const auto& entries = std::get<std::vector<ManifestEntry>>(parsed);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "platform/power/pmset");
  EXPECT_EQ(entries[0].destination, "/usr/bin/pmset");
  EXPECT_EQ(entries[0].mode, 0755u);
  EXPECT_FALSE(entries[0].optional);
  EXPECT_EQ(entries[0].line, 3);
  EXPECT_TRUE(entries[1].optional);
  EXPECT_EQ(entries[1].mode, 0644u);
}

TEST(Manifest, RefusesLinesThatCouldReachOutsideOrAreMalformed) {
  // Each line passes the checks that run before the one it is meant to fail, in the order word
  // count, build path, sandbox path, octal digits, special mode bits; the fragment shows which
  // check answered.
  const std::pair<const char*, const char*> cases[] = {
      {"a /b", "expected"},
      {"a /b 0755 maybe", "expected"},
      {"/etc/shadow /b 0644", "relative"},
      {"../secret /b 0644", "relative and plain"},
      {"a b 0644", "absolute"},
      {"a /usr/../etc/x 0644", "absolute and plain"},
      {"a /b 0999", "octal"},
      {"a /b 4755", "set-id"},
  };
  for (const auto& [line, message] : cases) {
    auto parsed = parseManifest(line, "manifest");
    ASSERT_TRUE(std::holds_alternative<ManifestError>(parsed)) << line;
    EXPECT_THAT(std::get<ManifestError>(parsed).message, HasSubstr("manifest:1: ")) << line;
    EXPECT_THAT(std::get<ManifestError>(parsed).message, HasSubstr(message)) << line;
  }
}

TEST(Manifest, ReadsSettings) {
  auto parsed = parseSettings("# x\npassword = two words \n", "settings");
  ASSERT_TRUE((std::holds_alternative<std::map<std::string, std::string>>(parsed)));
  // The blank inside the value stays while the one at its end goes.
  EXPECT_EQ((std::get<std::map<std::string, std::string>>(parsed).at("password")), "two words");
  EXPECT_TRUE(std::holds_alternative<ManifestError>(parseSettings("a = 1\na = 2\n", "s")));
  EXPECT_TRUE(std::holds_alternative<ManifestError>(parseSettings("= 1\n", "s")));
}

}  // namespace
}  // namespace kavrel::sandbox
