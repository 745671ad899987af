#pragma once

// How `log` prints records, in the Mac's styles, and reads its time options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/oslog/record.h"

namespace kavrel::oslog {

enum class Style { standard, compact, syslog, json, ndjson };

std::optional<Style> styleNamed(std::string_view name);  // "default", "compact", …

// The heading printed before the records, ending in a line end; empty for styles without.
std::string heading(Style style);
// One record, ending in a line end (json: the object alone, without separator).
std::string formatRecord(const Record& record, Style style);

// The Mac's timestamp, in local time: "2026-12-26 01:40:05.123456+0000".
std::string timestamp(std::int64_t nanoseconds);

// "--last" values: a number and s, m, h or d (a bare number is seconds), as nanoseconds.
std::optional<std::int64_t> durationOf(std::string_view text);
// "--start"/"--end" values, in local time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or
// "YYYY-MM-DD HH:MM:SS", optionally followed by a zone ("+0100", "Z"); as nanoseconds since
// the epoch.
std::optional<std::int64_t> dateOf(std::string_view text);

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

}  // namespace kavrel::oslog
