#include "platform/oslog/format.h"

#include <cstdio>

namespace kavrel::oslog::detail {

namespace {

constexpr std::string_view kPrivate = "<private>";

// printf's specifier for one value: the flags, width and precision as written, then the
// length and conversion the value's own type needs.
std::string printfSpecifier(const Specifier& s, std::string_view length) {
  std::string out = "%";
  out += s.flags;
  if (s.width >= 0) out += std::to_string(s.width);
  if (s.precision >= 0) out += "." + std::to_string(s.precision);
  out += length;
  out += s.conversion;
  return out;
}

void appendFormatted(std::string& out, const Specifier& s, const Argument& a) {
  // Widths and precisions have at most 3 digits, so one value needs at most about 1000.
  char buffer[1100];
  int n = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  switch (s.kind) {
    case Kind::integer:
      if (s.conversion == 'c') {
        n = std::snprintf(buffer, sizeof buffer, printfSpecifier(s, "").c_str(),
                          static_cast<int>(static_cast<unsigned char>(a.integer)));
      } else if (a.isSigned && (s.conversion == 'd' || s.conversion == 'i')) {
        n = std::snprintf(buffer, sizeof buffer, printfSpecifier(s, "ll").c_str(),
                          static_cast<long long>(a.integer));
      } else {
        // %d of an unsigned value shows it as the unsigned value it is.
        Specifier u = s;
        if (u.conversion == 'd' || u.conversion == 'i') u.conversion = 'u';
        n = std::snprintf(buffer, sizeof buffer, printfSpecifier(u, "ll").c_str(),
                          static_cast<unsigned long long>(a.integer));
      }
      break;
    case Kind::floating:
      n = std::snprintf(buffer, sizeof buffer, printfSpecifier(s, "").c_str(), a.floating);
      break;
    case Kind::pointer:
      n = std::snprintf(buffer, sizeof buffer, "%p", a.pointer);
      break;
    case Kind::string: {
      std::string_view text = a.text;
      if (s.precision >= 0) text = cutAtCharacter(text, static_cast<std::size_t>(s.precision));
      const std::size_t width = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
      const bool left = s.flags.find('-') != std::string_view::npos;
      const std::size_t pad = width > text.size() ? width - text.size() : 0;
      if (!left) out.append(pad, ' ');
      out += text;
      if (left) out.append(pad, ' ');
      return;
    }
    case Kind::unsupported:
      return;
  }
#pragma GCC diagnostic pop
  if (n > 0)
    out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

bool isPrivate(const Specifier& s) {
  if (s.privacy != Privacy::unspecified) return s.privacy == Privacy::hidden;
  return s.kind == Kind::string;
}

}  // namespace

void invalidFormatSpecifier() {}
void tooFewArgumentsForFormat() {}
void tooManyArgumentsForFormat() {}
void argumentDoesNotMatchSpecifier() {}

std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the lead byte of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string formatMessage(std::string_view format, const Argument* arguments, std::size_t count,
                          std::size_t limit) {
  std::string out;
  std::size_t used = 0;
  std::size_t i = 0;
  // Stop a little past the limit: what lies beyond is cut anyway.
  while (i < format.size() && out.size() <= limit) {
    const std::size_t next = format.find('%', i);
    out += format.substr(i, next == std::string_view::npos ? next : next - i);
    if (next == std::string_view::npos) break;
    const Specifier s = parseSpecifier(format, next);
    if (!s.valid) {
      out += '%';
      i = next + 1;
      continue;
    }
    i = s.end;
    if (s.percent) {
      out += '%';
      continue;
    }
    if (used >= count || arguments[used].kind != s.kind) {
      out += format.substr(next, s.end - next);
      ++used;
      continue;
    }
    const Argument& a = arguments[used++];
    if (isPrivate(s)) {
      out += kPrivate;
    } else {
      appendFormatted(out, s, a);
    }
  }
  if (out.size() > limit) out.resize(cutAtCharacter(out, limit).size());
  return out;
}

}  // namespace kavrel::oslog::detail
