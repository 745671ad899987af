// The writer: the platform's XML layout, and the one escape for text in a list.

#include <string>

#include "platform/plist/property_list.h"

namespace kavrel::plist {

// Works byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character are all
// above the ASCII range and match no case. Quotes stay as they are, so the result fits element
// content but not an attribute value.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':  // a raw one would be read back as a line feed
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Appends `value` to `out` at `depth` tabs, calling itself for what an array or dictionary holds.
// `type` alone decides which field is read; the others are ignored.
void writeValue(const Value& value, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  // Numbers, dates and data are escaped like strings, since their text is written as held, without
  // a check of its form.
  auto leaf = [&](std::string_view element, std::string_view text) {
    out += indent + "<" + std::string(element) + ">" + escaped(text) + "</" + std::string(element) +
           ">\n";
  };
  switch (value.type) {
    case Value::Type::string:
      leaf("string", value.text);
      break;
    case Value::Type::integer:
      leaf("integer", value.text);
      break;
    case Value::Type::real:
      leaf("real", value.text);
      break;
    case Value::Type::date:
      leaf("date", value.text);
      break;
    case Value::Type::data:
      leaf("data", value.text);
      break;
    case Value::Type::boolean:
      out += indent + (value.boolean ? "<true/>\n" : "<false/>\n");
      break;
    case Value::Type::array:
      // An empty container becomes one self-closing element rather than a pair of tags.
      if (value.array.empty()) {
        out += indent + "<array/>\n";
        break;
      }
      out += indent + "<array>\n";
      for (const Value& element : value.array) writeValue(element, depth + 1, out);
      out += indent + "</array>\n";
      break;
    case Value::Type::dictionary:
      if (value.dictionary.empty()) {
        out += indent + "<dict/>\n";
        break;
      }
      out += indent + "<dict>\n";
      for (const auto& [key, element] : value.dictionary) {
        // A key sits one level deeper than its <dict>, in line with the value that follows it.
        out += indent + "\t<key>" + escaped(key) + "</key>\n";
        writeValue(element, depth + 1, out);
      }
      out += indent + "</dict>\n";
      break;
  }
}

}  // namespace

std::string write(const Value& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // Depth 0: the top value is not indented inside <plist>.
  writeValue(value, 0, out);
  out += "</plist>\n";
  return out;
}

}  // namespace kavrel::plist
