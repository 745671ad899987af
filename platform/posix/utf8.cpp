/*
 * Walks UTF-8 one scalar at a time with ICU's U8_NEXT, whose negative result for ill-formed bytes
 * is what makes a text invalid.
 */
#include "platform/posix/utf8.h"

#include <unicode/utf8.h>

#include <climits>

namespace kavrel::posix {

std::int32_t nextScalar(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(bytes, at, length, c);
  offset = static_cast<std::size_t>(at);
  return c;
}

bool isValidUtf8(std::string_view text) {
  // ICU indexes with int32_t, so longer text is refused before nextScalar narrows its size.
  if (text.size() > INT32_MAX) return false;
  for (std::size_t offset = 0; offset < text.size();) {
    if (nextScalar(text, offset) < 0) return false;
  }
  return true;
}

}  // namespace kavrel::posix
