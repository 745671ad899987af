/*
 * Filters environment entries by name and by the form of the value, then rebuilds the process's
 * environment from what passes. isSessionVariable splits an entry and picks the check for its
 * name; a name it does not list is refused whatever its value. The checks share no state and judge
 * the whole value, so a good start with a bad tail fails. sessionEnvironment runs that test over a
 * list, and keepOnlySessionEnvironment writes the result back to the process.
 */
#include "platform/posix/session_environment.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/posix/process.h"

namespace kavrel::posix {
namespace {

constexpr std::array<std::string_view, 14> localeNames{
    "LANG",       "LC_ALL",       "LC_CTYPE",       "LC_NUMERIC",       "LC_TIME",
    "LC_COLLATE", "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",         "LC_NAME",
    "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isAlnum(char c) {
  return isDigit(c) || isLower(c) || isUpper(c);
}

// 1 to 5 decimal digits.
bool isNumber(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), isDigit);
}

// Splits at the first dot only, so ":0.0.0" leaves "0.0" as the second part, which isNumber
// refuses. An empty part, as in ":" or ":0.", fails there too.
bool isDisplay(std::string_view value) {
  if (!value.starts_with(':')) return false;
  value.remove_prefix(1);
  const std::size_t dot = value.find('.');
  if (dot == std::string_view::npos) return isNumber(value);
  return isNumber(value.substr(0, dot)) && isNumber(value.substr(dot + 1));
}

// A local bus, as dbus-daemon prints its address: "unix:" and key=value pairs of path,
// abstract, dir, tmpdir or guid, with values of letters, digits and "/._-".
bool isLocalBusAddress(std::string_view value) {
  if (!value.starts_with("unix:") || value.size() > 1024) return false;
  value.remove_prefix(5);
  bool named = false;
  for (;;) {
    // Without a further comma the pair is all that is left, which is how the loop knows its end
    // below. A trailing comma leaves an empty pair, which fails for want of '='.
    const std::string_view pair = value.substr(0, value.find(','));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = pair.substr(0, equals);
    const std::string_view text = pair.substr(equals + 1);
    if (key != "path" && key != "abstract" && key != "dir" && key != "tmpdir" && key != "guid") {
      return false;
    }
    // Since ';' is not accepted, a second address cannot follow the first one.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
          return isAlnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
        })) {
      return false;
    }
    named = named || key != "guid";
    if (pair.size() == value.size()) return named;
    value.remove_prefix(pair.size() + 1);
  }
}

bool isAbsolutePath(std::string_view value) {
  if (!value.starts_with('/') || value.size() > 4096) return false;
  // Holds for signed and unsigned char: a byte from 0x80 up is either negative and fails the first
  // test, or too large and fails the second.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return false;
  }
  // Only a whole ".." component is refused: "/a/..b" passes, "/a/.." and "/a/../b" do not.
  for (std::size_t at = 0; (at = value.find("/..", at)) != std::string_view::npos; ++at) {
    if (at + 3 == value.size() || value[at + 3] == '/') return false;
  }
  return true;
}

// How many characters `text` starts with that `accepts` approves; 0 when more than `most`.
std::size_t span(std::string_view text, std::size_t most, bool (*accepts)(char)) {
  std::size_t taken = 0;
  while (taken < text.size() && accepts(text[taken])) ++taken;
  return taken <= most ? taken : 0;
}

// Takes the parts off the front in a fixed order and accepts only if nothing remains.
// "de_DE.UTF-8" loses "de", then "_DE", then ".UTF-8"; "Cx" is not taken as "C" and then fails for
// lack of a lower-case language.
bool isLocale(std::string_view value) {
  std::string_view rest;
  if (value.starts_with("POSIX")) {
    rest = value.substr(5);
  } else if (value.starts_with("C") && (value.size() == 1 || value[1] == '.')) {
    rest = value.substr(1);
  } else {
    // A run longer than 3 counts as 0, so "deutsch" is refused rather than cut to "deu".
    const std::size_t language = span(value, 3, isLower);
    if (language < 2) return false;
    rest = value.substr(language);
    if (rest.starts_with('_')) {
      rest.remove_prefix(1);
      const std::size_t upper = span(rest, 2, isUpper);
      const std::size_t digits = upper == 0 ? span(rest, 3, isDigit) : 0;
      if (upper != 2 && digits != 3) return false;
      rest.remove_prefix(upper + digits);
    }
  }
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    const std::size_t codeset = span(rest, 32, [](char c) { return isAlnum(c) || c == '-'; });
    if (codeset == 0) return false;
    rest.remove_prefix(codeset);
  }
  if (rest.starts_with('@')) {
    rest.remove_prefix(1);
    const std::size_t modifier = span(rest, 32, isAlnum);
    if (modifier == 0) return false;
    rest.remove_prefix(modifier);
  }
  return rest.empty();
}

bool isLanguageList(std::string_view value) {
  if (value.empty()) return false;
  for (;;) {
    const std::size_t colon = value.find(':');
    // An empty element is no locale, so "de::en" and "de:" are refused here.
    if (!isLocale(value.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    value.remove_prefix(colon + 1);
  }
}

}  // namespace

bool isSessionVariable(std::string_view entry) {
  // The first '=' ends the name; later ones belong to the value, as in a bus address.
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, equals);
  const std::string_view value = entry.substr(equals + 1);
  if (name == "DISPLAY") return isDisplay(value);
  if (name == "XAUTHORITY" || name == "XDG_RUNTIME_DIR") return isAbsolutePath(value);
  // The accessibility bus, so that a screen reader can read the prompt out.
  if (name == "DBUS_SESSION_BUS_ADDRESS") return isLocalBusAddress(value);
  if (name == "QT_LINUX_ACCESSIBILITY_ALWAYS_ON") return value == "0" || value == "1";
  if (name == "LANGUAGE") return isLanguageList(value);
  if (std::find(localeNames.begin(), localeNames.end(), name) != localeNames.end()) {
    return isLocale(value);
  }
  return false;
}

std::vector<std::string> sessionEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> names;
  for (const std::string& entry : environment) {
    if (!isSessionVariable(entry)) continue;
    // A name is recorded only once an entry has passed, so a malformed "LANG=../x" does not keep a
    // later "LANG=de" out.
    if (names.insert(entry.substr(0, entry.find('='))).second) kept.push_back(entry);
  }
  return kept;
}

void keepOnlySessionEnvironment() {
  // The kept entries are copies and must be complete before clearenv empties what they were read
  // from.
  const std::vector<std::string> kept = sessionEnvironment(currentEnvironment());
  ::clearenv();
  for (const std::string& entry : kept) {
    // Always found, because isSessionVariable refuses an entry without '='.
    const std::size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

}  // namespace kavrel::posix
