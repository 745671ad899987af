#pragma once

// Names for the tests of the user-name rule and of the sudoers rule that the helper writes
// for them: whether the rule refuses each, and whether the helper writes it as given or in
// double quotes (the form in which sudoers reads any word as the user of that name).

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/utf8.h"

namespace kavrel::testing {

enum class Written { refused, asGiven, quoted };

struct UserNameCase {
  const char* what;
  std::string name;
  Written written;
  friend void PrintTo(const UserNameCase& c, std::ostream* os) { *os << c.what; }
};

// Whether `bytes` is well-formed UTF-8, as every string that crosses the IPC runtime is.
inline bool isWellFormedUtf8(std::string_view bytes) {
  return posix::isValidUtf8(bytes);
}

inline std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

inline std::vector<UserNameCase> userNameCases() {
  using enum Written;
  return {
      {"plain", "alice", asGiven},
      {"empty", "", refused},
      {"128 letters", repeated("a", 128), asGiven},
      {"129 letters", repeated("a", 129), refused},
      // e + combining acute: two code points, one character.
      {"128 composed clusters", repeated("e\xCC\x81", 128), asGiven},
      {"129 composed clusters", repeated("e\xCC\x81", 129), refused},
      // The longest names in bytes: 128 characters of a letter and 40 combining marks.
      {"128 long clusters", repeated("e" + repeated("\xCC\x81", 40), 128), asGiven},
      // A family emoji is one cluster, but not a letter.
      {"emoji", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", refused},
      {"space", "al ice", refused},
      {"at", "al@ice", refused},
      {"plus", "al+ice", refused},
      {"slash", "al/ice", refused},
      {"colon", "al:ice", refused},
      {"percent", "al%ice", refused},
      {"number sign", "al#ice", refused},
      {"leading number sign", "#501", refused},
      {"leading percent", "%admin", refused},
      {"leading plus", "+netgroup", refused},
      {"equals", "al=ice", refused},
      {"comma", "al,ice", refused},
      {"exclamation", "al!ice", refused},
      {"double quote", "al\"ice", refused},
      {"single quote", "al'ice", refused},
      {"backslash", "al\\ice", refused},
      {"tab", "al\tice", refused},
      {"newline", "alice\n", refused},
      {"NUL", std::string("al\0ice", 6), refused},
      {"DEL",
       "al\x7F"
       "ice",
       refused},
      {"asterisk", "al*ice", refused},
      {"accented Latin", "j\xC3\xBCrgen", asGiven},
      {"Cyrillic", "\xD0\xB0\xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0", asGiven},
      {"Greek", "\xCE\xB1\xCE\xBB\xCE\xAF\xCE\xBA\xCE\xB7", asGiven},
      {"CJK", "\xE7\x94\xA8\xE6\x88\xB7", asGiven},
      {"Arabic-Indic digits", "\xD9\xA1\xD9\xA2\xD9\xA3", asGiven},
      {"vulgar fraction", "a\xC2\xBD", asGiven},
      {"letter with combining accent", "e\xCC\x81", asGiven},
      {"dot with combining mark", ".\xCC\x81", refused},
      {"underscore with combining mark", "a_\xCC\x81", refused},
      // U+0D4E prefixes the character after it: the comma would hide in its character.
      {"comma after a prefixing letter", "a\xE0\xB5\x8E,ALL", refused},
      {"equals after a prefixing letter", "\xE0\xB5\x8E=", refused},
      {"space after a prefixing letter", "a\xE0\xB5\x8E b", refused},
      {"ASCII letter after a prefixing letter",
       "\xE0\xB5\x8E"
       "a",
       refused},
      {"Malayalam letter after a prefixing letter", "\xE0\xB5\x8E\xE0\xB4\x95", asGiven},
      {"leading digit", "1alice", asGiven},
      {"digits only", "123", asGiven},
      {"digits of a user id", "501", asGiven},
      {"leading dot", ".alice", asGiven},
      {"leading underscore", "_alice", asGiven},
      {"leading hyphen", "-alice", asGiven},
      {"only punctuation allowed", "._-", asGiven},
      {"invalid byte", "al\xFFice", refused},
      {"truncated sequence", "alice\xC3", refused},
      {"overlong slash", "al\xC0\xAFice", refused},
      {"encoded surrogate", "al\xED\xA0\x80ice", refused},
      // What sudoers reads as something else when it stands bare.
      {"reserved word ALL", "ALL", quoted},
      {"alias form", "DEVS", quoted},
      {"alias form defined nowhere", "ADMIN", quoted},
      {"alias form with digits and underscore", "A1_B", quoted},
      {"one capital", "A", quoted},
      {"tag name", "NOPASSWD", quoted},
      {"option name", "CHROOT", quoted},
      {"keyword Defaults", "Defaults", quoted},
      {"keyword User_Alias", "User_Alias", quoted},
      {"keyword Runas_Alias", "Runas_Alias", quoted},
      {"keyword Host_Alias", "Host_Alias", quoted},
      {"keyword Cmnd_Alias", "Cmnd_Alias", quoted},
      {"keyword Cmd_Alias", "Cmd_Alias", quoted},
      {"keyword sudoedit", "sudoedit", quoted},
      {"digest sha224", "sha224", quoted},
      {"digest sha256", "sha256", quoted},
      {"digest sha384", "sha384", quoted},
      {"digest sha512", "sha512", quoted},
      {"network address", "1.2.3.4", quoted},
      {"network address with a leading zero", "01.2.3.4", quoted},
      {"digits and dots", "1.2", quoted},
      // Near those, and read as a user name.
      {"all in lower case", "all", asGiven},
      {"capitals then a lower-case letter", "ALLx", asGiven},
      {"alias form with a combining mark", "A\xCC\x80LL", asGiven},
      {"full-width capitals", "\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBC\xAC", asGiven},
      {"capital with a lower-case start", "aDMIN", asGiven},
      {"keyword in lower case", "defaults", asGiven},
      {"keyword with a suffix", "Defaultsx", asGiven},
      {"command word in another case", "Sudoedit", asGiven},
      {"list", "list", asGiven},
      {"digits and dots with a letter", "1.2.3.4a", asGiven},
  };
}

}  // namespace kavrel::testing
