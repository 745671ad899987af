#include "common/user_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kavrel {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct Case {
  const char* what;
  std::string name;
  bool safe;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
};

class UserNameRule : public testing::TestWithParam<Case> {};

TEST_P(UserNameRule, Decides) {
  EXPECT_EQ(isSafeUserName(GetParam().name), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserNameRule,
    testing::Values(
        Case{"plain", "alice", true}, Case{"empty", "", false},
        Case{"128 letters", repeat("a", 128), true}, Case{"129 letters", repeat("a", 129), false},
        // e + combining acute: two code points, one character.
        Case{"128 composed clusters", repeat("e\xCC\x81", 128), true},
        Case{"129 composed clusters", repeat("e\xCC\x81", 129), false},
        // A family emoji is one cluster, but not a letter.
        Case{"emoji", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", false},
        Case{"space", "al ice", false}, Case{"at", "al@ice", false}, Case{"plus", "al+ice", false},
        Case{"slash", "al/ice", false}, Case{"colon", "al:ice", false},
        Case{"percent", "al%ice", false}, Case{"number sign", "al#ice", false},
        Case{"equals", "al=ice", false}, Case{"comma", "al,ice", false},
        Case{"exclamation", "al!ice", false}, Case{"double quote", "al\"ice", false},
        Case{"single quote", "al'ice", false}, Case{"backslash", "al\\ice", false},
        Case{"tab", "al\tice", false}, Case{"newline", "alice\n", false},
        Case{"NUL", std::string("al\0ice", 6), false},
        Case{"DEL",
             "al\x7F"
             "ice",
             false},
        Case{"asterisk", "al*ice", false}, Case{"accented Latin", "j\xC3\xBCrgen", true},
        Case{"Cyrillic", "\xD0\xB0\xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0", true},
        Case{"Greek", "\xCE\xB1\xCE\xBB\xCE\xAF\xCE\xBA\xCE\xB7", true},
        Case{"CJK", "\xE7\x94\xA8\xE6\x88\xB7", true},
        Case{"Arabic-Indic digits", "\xD9\xA1\xD9\xA2\xD9\xA3", true},
        Case{"vulgar fraction", "a\xC2\xBD", true},
        Case{"letter with combining accent", "e\xCC\x81", true},
        Case{"dot with combining mark", ".\xCC\x81", false},
        Case{"underscore with combining mark", "a_\xCC\x81", false},
        Case{"leading digit", "1alice", true}, Case{"leading dot", ".alice", true},
        Case{"leading underscore", "_alice", true}, Case{"leading hyphen", "-alice", true},
        Case{"only punctuation allowed", "._-", true}, Case{"invalid byte", "al\xFFice", false},
        Case{"truncated sequence", "alice\xC3", false},
        Case{"overlong slash", "al\xC0\xAFice", false},
        Case{"encoded surrogate", "al\xED\xA0\x80ice", false}),
    [](const testing::TestParamInfo<Case>& param) {
      std::string id;
      for (const char c : std::string(param.param.what))
        id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return id;
    });

}  // namespace
}  // namespace kavrel
