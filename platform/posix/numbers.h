#pragma once

// Numbers read from text, where the whole text is the number: what a peer, a file or a
// tool's output says is never taken by its prefix.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace kavrel::posix {

// `text` as a T in `base`: digits only, a leading '-' for a signed T, within T's range;
// nullopt for anything else ("", "+1", " 1", "1x", "-1" for an unsigned T, too large).
template <std::integral T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A decimal in its one spelling besides: no leading zero and no "-0", so that two texts
// name the same number only when they are the same text.
template <std::integral T>
std::optional<T> parseCanonicalNumber(std::string_view text) {
  const std::string_view digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  const std::optional<T> value = parseNumber<T>(text);
  if (value && *value == 0 && text.front() == '-') return std::nullopt;
  return value;
}

}  // namespace kavrel::posix
