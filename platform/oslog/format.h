#pragma once

// The os_log format: printf's conversions, each optionally preceded by a privacy word in
// braces ("%{public}s", "%{private}d"). The same parser checks a format against its
// arguments at compile time and formats it at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavrel::oslog {
namespace detail {

enum class Kind : std::uint8_t { integer, floating, string, pointer, unsupported };
enum class Privacy : std::uint8_t { unspecified, shown, hidden };

struct Specifier {
  bool valid = false;
  bool percent = false;  // "%%"
  std::size_t end = 0;   // just past the conversion character
  Privacy privacy = Privacy::unspecified;
  std::string_view flags;  // of "-+ #0"
  int width = -1;          // at most 3 digits
  int precision = -1;      // at most 3 digits
  char conversion = 0;
  Kind kind = Kind::unsupported;
};

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The specifier that starts at format[at], a '%'.
constexpr Specifier parseSpecifier(std::string_view format, std::size_t at) {
  Specifier s;
  std::size_t i = at + 1;
  const auto more = [&] { return i < format.size(); };
  if (more() && format[i] == '%') {
    s.valid = s.percent = true;
    s.end = i + 1;
    return s;
  }
  if (more() && format[i] == '{') {
    const std::size_t close = format.find('}', i);
    if (close == std::string_view::npos) return s;
    const std::string_view word = format.substr(i + 1, close - i - 1);
    if (word == "public") {
      s.privacy = Privacy::shown;
    } else if (word == "private") {
      s.privacy = Privacy::hidden;
    } else {
      return s;
    }
    i = close + 1;
  }
  const std::size_t flagsStart = i;
  while (more() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) ++i;
  s.flags = format.substr(flagsStart, i - flagsStart);
  const auto number = [&](int& out) {
    int digits = 0;
    out = 0;
    while (more() && isDigit(format[i])) {
      if (++digits > 3) return false;
      out = out * 10 + (format[i++] - '0');
    }
    return true;
  };
  if (more() && isDigit(format[i]) && !number(s.width)) return s;
  if (more() && format[i] == '.') {
    ++i;
    if (!number(s.precision)) return s;
  }
  // Length modifiers say nothing here: the argument's own type is known.
  if (more() && (format[i] == 'h' || format[i] == 'l')) {
    const char c = format[i++];
    if (more() && format[i] == c) ++i;
  } else if (more() && std::string_view("zjtL").find(format[i]) != std::string_view::npos) {
    ++i;
  }
  if (!more()) return s;
  s.conversion = format[i];
  s.end = i + 1;
  switch (s.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c':
      s.kind = Kind::integer;
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      s.kind = Kind::floating;
      break;
    case 's':
      s.kind = Kind::string;
      break;
    case 'p':
      s.kind = Kind::pointer;
      break;
    default:
      return s;
  }
  s.valid = true;
  return s;
}

template <typename T>
consteval Kind kindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return Kind::integer;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::floating;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Kind::string;
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    return Kind::pointer;
  } else {
    return Kind::unsupported;
  }
}

// Not constexpr: reaching one of these while checking a format stops the compilation there,
// and its name says why.
void invalidFormatSpecifier();
void tooFewArgumentsForFormat();
void tooManyArgumentsForFormat();
void argumentDoesNotMatchSpecifier();

template <std::size_t N>
consteval void checkFormat(std::string_view format, const std::array<Kind, N>& kinds) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    const Specifier s = parseSpecifier(format, i);
    if (!s.valid) invalidFormatSpecifier();
    i = s.end - 1;
    if (s.percent) continue;
    if (used == N) tooFewArgumentsForFormat();
    if (kinds[used++] != s.kind) argumentDoesNotMatchSpecifier();
  }
  if (used != N) tooManyArgumentsForFormat();
}

// One argument, as the formatter takes it.
struct Argument {
  Kind kind = Kind::unsupported;
  bool isSigned = false;
  std::int64_t integer = 0;  // an unsigned value's bits when !isSigned
  double floating = 0;
  const void* pointer = nullptr;
  std::string_view text;

  template <typename T>
  static Argument of(const T& value) noexcept {
    using U = std::remove_cvref_t<T>;
    Argument a;
    a.kind = kindOf<T>();
    if constexpr (std::is_enum_v<U>) {
      return of(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U>) {
      a.isSigned = std::is_signed_v<U>;
      a.integer = static_cast<std::int64_t>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
      a.floating = static_cast<double>(value);
    } else if constexpr (std::is_convertible_v<const U&, const char*>) {
      const char* c = value;
      a.text = c != nullptr ? std::string_view(c) : std::string_view("(null)");
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      a.text = std::string_view(value);
    } else if constexpr (std::is_pointer_v<U>) {
      a.pointer = static_cast<const void*>(value);
    }
    return a;
  }
};

// The message: private values replaced by "<private>", cut to `limit` bytes on a character
// boundary. A format that does not match its arguments (which the compile-time check
// prevents) shows its specifiers as they are.
std::string formatMessage(std::string_view format, const Argument* arguments, std::size_t count,
                          std::size_t limit);

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8
// sequence.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit);

}  // namespace detail

// A format string checked, when the program is compiled, against the types of the
// arguments that go with it.
template <typename... Args>
class FormatString {
 public:
  template <typename T>
  requires std::is_convertible_v<const T&, std::string_view>
  consteval FormatString(const T& text) : text_(text) {
    detail::checkFormat(text_,
                        std::array<detail::Kind, sizeof...(Args)>{detail::kindOf<Args>()...});
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace kavrel::oslog
