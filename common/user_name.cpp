#include "common/user_name.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>

#include "platform/posix/utf8.h"

namespace kavrel {
namespace {

constexpr int maximumCharacters = 128;

// sudoers reads the name byte by byte, and only ASCII bytes mean anything to it. A prefixing
// letter such as U+0D4E makes one character of itself and whatever follows, so "a\u0D4E,ALL"
// would be three characters that pass; an ASCII scalar must be a character of its own.
bool holdsAsciiAfterItsStart(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t at = text.moveIndex32(start, 1); at < end; at = text.moveIndex32(at, 1)) {
    if (text.char32At(at) < 0x80) return true;
  }
  return false;
}

bool isAllowedCharacter(const icu::UnicodeString& text, int32_t start, int32_t end) {
  if (holdsAsciiAfterItsStart(text, start, end)) return false;
  const UChar32 first = text.char32At(start);
  if (u_hasBinaryProperty(first, UCHAR_ALPHABETIC)) return true;
  if (u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
  return end - start == 1 && (first == u'.' || first == u'_' || first == u'-');
}

}  // namespace

bool isSafeUserName(std::string_view name) {
  if (name.empty()) return false;
  if (name.size() > INT32_MAX / 2 || !posix::isValidUtf8(name)) return false;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return false;
  characters->setText(text);

  int count = 0;
  int32_t start = characters->first();
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    if (++count > maximumCharacters) return false;
    if (!isAllowedCharacter(text, start, end)) return false;
  }
  return true;
}

}  // namespace kavrel
