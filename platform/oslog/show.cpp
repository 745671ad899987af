/*
 * Renders records as text in one of five styles and reads the times and durations a user types.
 * styleNamed picks the style, heading gives the column titles for the two styles that have them,
 * and formatRecord writes one record, with its time from timestamp. durationOf and dateOf go the
 * other way, from text to nanoseconds, the unit of Record::time, and return nothing for text they
 * cannot read. Times are local unless the text names a zone.
 */
#include "platform/oslog/show.h"

#include <time.h>

#include <cstdio>
#include <ctime>

#include "platform/posix/numbers.h"

namespace kavrel::oslog {

namespace {

// Width is counted in bytes, and a longer text is kept whole, which pushes the later columns
// right.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Each code is two characters wide, the blank included, so the process names line up.
std::string_view compactType(LogType type) {
  switch (type) {
    case LogType::defaultType:
      return "Df";
    case LogType::info:
      return "I ";
    case LogType::debug:
      return "Db";
    case LogType::error:
      return "E ";
    case LogType::fault:
      return "F ";
  }
  return "Df";
}

// "[subsystem:category] " when the record has them, as the Mac prints it.
std::string scope(const Record& r) {
  // When just one of the two is set the brackets still appear, as in "[:category] ".
  if (r.subsystem.empty() && r.category.empty()) return {};
  return "[" + r.subsystem + ":" + r.category + "] ";
}

std::string name(const Record& r) {
  const std::string_view n = processName(r.process);
  return n.empty() ? std::string("?") : std::string(n);
}

}  // namespace

std::optional<Style> styleNamed(std::string_view text) {
  if (text == "default") return Style::standard;
  if (text == "compact") return Style::compact;
  if (text == "syslog") return Style::syslog;
  if (text == "json") return Style::json;
  if (text == "ndjson") return Style::ndjson;
  return std::nullopt;
}

std::string timestamp(std::int64_t nanoseconds) {
  const time_t seconds = static_cast<time_t>(nanoseconds / 1'000'000'000);
  // Cut, not rounded: 123456789 ns past the second print as .123456.
  const long micros = static_cast<long>((nanoseconds % 1'000'000'000) / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char zone[8];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  strftime(zone, sizeof zone, "%z", &local);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06ld%s", date, micros, zone);
  return out;
}

// Adds the quotes itself. Bytes from 0x80 up are copied as they are, so the result is valid JSON
// only if `text` is valid UTF-8.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string heading(Style style) {
  switch (style) {
    case Style::standard:
      // The widths must match those in formatRecord. A time such as 2023-11-14
      // 22:13:20.123456+0000 is 31 characters, so 32 leaves one blank.
      return padded("Timestamp", 32) + padded("Type", 12) + padded("PID", 8) + "Process\n";
    case Style::compact:
      // 23 characters of time and a blank, then the two-letter type under "Ty".
      return padded("Timestamp", 24) + "Ty Process[PID]\n";
    default:
      return {};
  }
}

std::string formatRecord(const Record& r, Style style) {
  const std::string time = timestamp(r.time);
  switch (style) {
    case Style::standard:
      return padded(time, 32) + padded(typeName(r.type), 12) + padded(std::to_string(r.pid), 8) +
             name(r) + ": " + scope(r) + r.message + "\n";
    // The first 23 characters are the date and time (19), the point and three digits.
    case Style::compact:
      // Milliseconds and no zone, as the Mac's compact style.
      return time.substr(0, 23) + " " + std::string(compactType(r.type)) + " " + name(r) + "[" +
             std::to_string(r.pid) + "] " + scope(r) + r.message + "\n";
    case Style::syslog:
      return time + "  localhost " + name(r) + "[" + std::to_string(r.pid) + "]: " + scope(r) +
             r.message + "\n";
    // The two differ in the line end: ndjson has one object to a line, while json leaves it to the
    // caller to separate the objects.
    case Style::json:
    case Style::ndjson: {
      std::string out = "{";
      out += "\"timestamp\":" + jsonString(time);
      out += ",\"messageType\":" + jsonString(typeName(r.type));
      out += ",\"eventType\":\"logEvent\"";
      out += ",\"processID\":" + std::to_string(r.pid);
      out += ",\"userID\":" + std::to_string(r.uid);
      out += ",\"processImagePath\":" + jsonString(r.process);
      out += ",\"subsystem\":" + jsonString(r.subsystem);
      out += ",\"category\":" + jsonString(r.category);
      out += ",\"eventMessage\":" + jsonString(r.message);
      out += "}";
      if (style == Style::ndjson) out += "\n";
      return out;
    }
  }
  return {};
}

std::optional<std::int64_t> durationOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Nanoseconds in a second, so a number without a letter counts seconds: "90" is a minute and a
  // half, "2h" is 2 * 3600 s.
  std::int64_t unit = 1'000'000'000;
  switch (text.back()) {
    case 's':
      text.remove_suffix(1);
      break;
    case 'm':
      unit *= 60;
      text.remove_suffix(1);
      break;
    case 'h':
      unit *= 3600;
      text.remove_suffix(1);
      break;
    case 'd':
      unit *= 86400;
      text.remove_suffix(1);
      break;
    default:
      break;
  }
  const std::optional<std::int64_t> count = posix::parseNumber<std::int64_t>(text);
  // Beyond a hundred years is beyond any store.
  if (!count || *count < 0 || *count > 36500LL * 86400 * 1'000'000'000 / unit) return std::nullopt;
  // Cannot overflow: the limit was divided by the unit before comparing, so the product is at most
  // 36500 days, about 3.15e18 ns, and the type holds 9.2e18. For hours that allows a count of
  // 876000.
  return *count * unit;
}

std::optional<std::int64_t> dateOf(std::string_view text) {
  const std::string copy(text);
  // What a shorter format does not name stays zero, so a date alone means midnight.
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    // Fresh for each format, as a failed attempt may have filled in some parts.
    tm parts{};
    // Lets mktime work out whether summer time applied on that date.
    parts.tm_isdst = -1;
    const char* rest = strptime(copy.c_str(), format, &parts);
    if (rest == nullptr) continue;
    std::string_view zone(rest);
    while (zone.starts_with(' ')) zone.remove_prefix(1);
    time_t seconds;
    if (zone.empty()) {
      // Without a zone the text is local time.
      seconds = mktime(&parts);
    } else {
      long offset = 0;
      if (zone == "Z") {
        offset = 0;
      } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        const std::optional<unsigned> hhmm = posix::parseNumber<unsigned>(zone.substr(1));
        // "+0530" is read as 530: 5 hours and 30 minutes, 19800 s. Minutes of 60 or more are no
        // zone.
        if (!hhmm || *hhmm % 100 >= 60) continue;
        offset =
            static_cast<long>(*hhmm / 100 * 3600 + *hhmm % 100 * 60) * (zone[0] == '-' ? -1 : 1);
      } else {
        continue;
      }
      // Reads the parts as UTC and takes the offset away: 12:00 at +0200 is 10:00 UTC.
      seconds = timegm(&parts) - offset;
    }
    if (seconds == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1'000'000'000;
  }
  return std::nullopt;
}

}  // namespace kavrel::oslog
