#pragma once

// XML property lists, as launchd reads job descriptions and the blessing reads an app's
// Info.plist and a helper's embedded lists. The reader is strict (well-formed XML: no bare '&',
// no undefined entity; one value in <plist>, keys unique, every value well-formed, bounded
// size and nesting) so that what it accepts means
// one thing to every reader; the writer produces the platform's layout.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::plist {

struct Entry;

struct Value {
  enum class Type { string, boolean, integer, real, date, data, array, dictionary };
  Type type = Type::string;
  std::string text;  // string; integer, real, date and data as written
  bool boolean = false;
  std::vector<Value> array;
  std::vector<Entry> dictionary;  // in the order read
  int line = 0;                   // where the value's element starts, for messages; 0 when not read

  static Value string(std::string text);
  // The value of `key` in a dictionary; null when missing or when this is no dictionary.
  const Value* find(std::string_view key) const;
  // Sets `key`, replacing an existing entry in place or appending a new one.
  void set(std::string key, Value value);
  bool isString() const { return type == Type::string; }
};

// A dictionary's key and its value.
struct Entry {
  std::string key;
  Value value;
};

inline constexpr std::size_t maxDocumentSize = std::size_t{1} << 20;
inline constexpr int maxNesting = 32;

// Parses an XML property list. False, with `error` naming the fault and its line, when it is
// not one.
bool parse(std::string_view xml, Value& out, std::string& error);

// `text` for an element's content: '&', '<' and '>' escaped, and a carriage return as a
// reference (a reader takes a raw one for a line feed). For every text written into a list.
std::string escaped(std::string_view text);

// The list in the platform's XML layout: declaration and DOCTYPE, one element per line,
// tab indentation.
std::string write(const Value& value);

}  // namespace kavrel::plist
