/*
 * Turns a Record into its line in the store and back, with small helpers for type names, UTF-8 and
 * process names. storeLine writes the numbers as decimals and sends the texts through
 * appendEscaped; parseStoreLine cuts the line at its tabs first and unescapes each text
 * afterwards, which works because an escaped text holds no raw tab. appendEscaped and unescape
 * must know the same escapes, and both line functions the same field order. Parsing is strict: one
 * bad field and there is no record.
 */
#include "platform/oslog/record.h"

#include <charconv>
#include <vector>

#include "platform/oslog/wire.h"
#include "platform/posix/numbers.h"
#include "platform/posix/utf8.h"

namespace kavrel::oslog {

namespace {

// Bytes from 0x80 up go through unchanged, so UTF-8 text stays readable in the store.
void appendEscaped(std::string& out, std::string_view field) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : field) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // below.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\x";
          // One digit for each half of the byte: 0x7f gives 7 and 15, written \x7f.
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
}

// Takes lower case only, which is what appendEscaped writes.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // Moves on to the character after the backslash; a backslash at the very end is an escape cut
    // off.
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        // `i` is at the x and both digits must follow: in a field ending in \x4, i + 2 equals the
        // size and the field is refused.
        if (i + 2 >= field.size()) return std::nullopt;
        const int high = hexDigit(field[i + 1]);
        const int low = hexDigit(field[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Now at the second digit; the loop's own step goes past it.
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Leaves `out` as it was when the text is not a number.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const std::optional<T> value = posix::parseNumber<T>(text);
  if (value) out = *value;
  return value.has_value();
}

}  // namespace

std::string storeLine(const Record& r) {
  std::string out = std::to_string(r.time);
  out += '\t';
  out += std::to_string(static_cast<unsigned>(r.type));
  out += '\t';
  out += std::to_string(r.pid);
  out += '\t';
  out += std::to_string(r.uid);
  for (const std::string* field : {&r.process, &r.subsystem, &r.category, &r.message}) {
    out += '\t';
    appendEscaped(out, *field);
  }
  out += '\n';
  return out;
}

std::optional<Record> parseStoreLine(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    // The last field is added even when empty, so a record with an empty message still has eight.
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 8) return std::nullopt;
  Record r;
  // Read wider than a byte and checked against 0xff before the cast, or 257 would narrow to 1 and
  // be judged as that type.
  unsigned type = 0;
  if (!parseNumber(fields[0], r.time) || !parseNumber(fields[1], type) ||
      !parseNumber(fields[2], r.pid) || !parseNumber(fields[3], r.uid) || type > 0xff ||
      !wire::isKnownType(static_cast<std::uint8_t>(type))) {
    return std::nullopt;
  }
  r.type = static_cast<LogType>(type);
  // The same order as in storeLine.
  std::string* const texts[] = {&r.process, &r.subsystem, &r.category, &r.message};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = unescape(fields[4 + i]);
    if (!text) return std::nullopt;
    *texts[i] = std::move(*text);
  }
  return r;
}

std::string_view typeName(LogType type) {
  switch (type) {
    case LogType::defaultType:
      return "Default";
    case LogType::info:
      return "Info";
    case LogType::debug:
      return "Debug";
    case LogType::error:
      return "Error";
    case LogType::fault:
      return "Fault";
  }
  return "Default";
}

std::optional<LogType> typeNamed(std::string_view name) {
  for (const LogType t :
       {LogType::defaultType, LogType::info, LogType::debug, LogType::error, LogType::fault}) {
    const std::string_view n = typeName(t);
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i) {
      // Setting bit 0x20 turns an upper-case letter into its lower case: E is 0x45, e is 0x65. The
      // names are all letters, so nothing but the same letter in either case can match.
      same = same && (n[i] | 0x20) == (name[i] | 0x20);
    }
    if (same) return t;
  }
  return std::nullopt;
}

std::string validUtf8(std::string_view text) {
  if (posix::isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // nextScalar moves `i` past what it read, so the bytes from `start` to `i` are either one
    // whole character to copy or a malformed piece to replace.
    if (posix::nextScalar(text, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The result points into `path`, which must outlive it. A path that ends in a slash gives an empty
// name.
std::string_view processName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kavrel::oslog
