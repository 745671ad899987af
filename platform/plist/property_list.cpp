/*
 * Turns an XML property list into a tree of Value objects, refusing what does not fit the format
 * instead of guessing. The text passes a size and character check, then pugixml builds a node
 * tree, and a recursive walk checks each element while converting it. Errors in the walk are
 * thrown as Failure with a line number and become a plain error string before parse returns.
 * Numbers, dates and data are checked for form but kept as text. The lookup and update functions
 * at the end work on dictionaries as ordered lists of entries.
 */
#include "platform/plist/property_list.h"

#include <algorithm>
#include <cstdint>
#include <pugixml.hpp>
#include <set>

#include "platform/posix/utf8.h"

namespace kavrel::plist {
namespace {

// Carries a finished message from any depth of the walk to Reader::run, which catches it.
struct Failure {
  std::string message;
};

// What XML 1.0 allows as a character: tab, line feed, carriage return and U+0020 up, less
// the surrogates, U+FFFE and U+FFFF.
bool isXmlCharacter(std::int32_t c) {
  // A negative value falls in none of these ranges and so counts as no character.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The offset of the first byte that is no XML character in UTF-8, or npos.
std::size_t firstNonCharacter(std::string_view xml) {
  for (std::size_t at = 0; at < xml.size();) {
    // nextScalar advances `at`, so the start is kept to report where the offending character
    // begins.
    const std::size_t start = at;
    if (!isXmlCharacter(posix::nextScalar(xml, at))) return start;
  }
  return std::string_view::npos;
}

// Expects a value already accepted by isXmlCharacter: a negative one would land in the one-byte
// branch.
void appendUtf8(std::int32_t c, std::string& out) {
  const auto byte = [&](std::int32_t b) { out += static_cast<char>(b); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, gives E2 from its top four bits, then 82 and AC from six bits each.
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

// The character a reference's body (between '&' and ';') names; negative when none: an
// undefined entity, or a character reference to what is no XML character.
std::int32_t referenced(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (name.size() < 2 || name[0] != '#') return -1;
  // Only a lowercase x marks hexadecimal, as in XML; in "&#X41;" the X is taken for a digit and
  // refused.
  const bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight digits leave room for leading zeros, as in "&#x00000041;".
  if (digits.empty() || digits.size() > 8) return -1;
  std::int32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) return -1;
    value = value * (hex ? 16 : 10) + digit;
    // Testing after each digit keeps the value small enough that the next multiplication by 16
    // cannot overflow. "#x41" goes 4, then 4 * 16 + 1 = 65, the letter A.
    if (value > 0x10FFFF) return -1;
  }
  return isXmlCharacter(value) ? value : -1;
}

// Text as written, with its references resolved; false, with `fault`, when a '&' starts no
// reference XML defines (a bare '&', "&Jerry;", "&#0;") or the text holds "]]>".
bool resolveReferences(std::string_view raw, std::string& out, std::string& fault) {
  // The raw text is searched, so the escaped form "]]&gt;" passes.
  if (raw.find("]]>") != std::string_view::npos) {
    fault = "\"]]>\" in text";
    return false;
  }
  out.clear();
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t amp = raw.find('&', at);
    // Without a further '&' the length is huge and substr clamps it to the rest of the text.
    out += raw.substr(at, amp - at);
    if (amp == std::string_view::npos) break;
    const std::size_t semicolon = raw.find(';', amp + 1);
    const std::string_view name = semicolon == std::string_view::npos
                                      ? std::string_view()
                                      : raw.substr(amp + 1, semicolon - amp - 1);
    const std::int32_t c = name.empty() ? -1 : referenced(name);
    if (c < 0) {
      // A space, '<' or '&' before the semicolon shows that the semicolon belongs to something
      // later: "a & b;" is reported as a stray '&', "&Jerry;" as an undefined reference.
      fault = name.empty() || name.find_first_of(" \t\r\n<&") != std::string_view::npos
                  ? std::string("'&' that starts no reference")
                  : "undefined reference &" + std::string(name) + ";";
      return false;
    }
    appendUtf8(c, out);
    // Continues behind the semicolon, so resolved characters are not looked at again: "&amp;lt;"
    // becomes the text "&lt;", not '<'.
    at = semicolon + 1;
  }
  return true;
}

// Holds a view of the text, not a copy, and goes back to it to turn offsets into line numbers, so
// the text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view xml) : xml_(xml) {}

  // `out` is assigned once the whole document has been converted, so a failed run leaves it as it
  // was; `error` is written on failure alone.
  bool run(Value& out, std::string& error) {
    if (xml_.size() > maxDocumentSize) {
      error = "larger than " + std::to_string(maxDocumentSize) + " bytes";
      return false;
    }
    // Covers the whole input, including comments and markup, before the XML parser sees it.
    if (const std::size_t at = firstNonCharacter(xml_); at != std::string_view::npos) {
      error = lineOf(static_cast<std::ptrdiff_t>(at)) + ": no XML character (or not UTF-8)";
      return false;
    }
    // Owns the nodes that the walk's handles refer to, so it must live until the walk ends. Of the
    // two added parse flags, one keeps a lone run of blanks, so that "<string> </string>" holds a
    // space, and the other keeps the DOCTYPE as a node for document_ to inspect.
    pugi::xml_document document;
    // References are left as written and resolved here: pugixml passes a bare '&' and an
    // undefined entity through as text, which a conforming reader refuses.
    const pugi::xml_parse_result parsed =
        document.load_buffer(xml_.data(), xml_.size(),
                             (pugi::parse_default & ~pugi::parse_escapes) |
                                 pugi::parse_ws_pcdata_single | pugi::parse_doctype,
                             pugi::encoding_utf8);
    if (!parsed) {
      error = lineOf(parsed.offset) + ": " + parsed.description();
      return false;
    }
    try {
      out = document_(document);
      return true;
    } catch (const Failure& failure) {
      error = failure.message;
      return false;
    }
  }

 private:
  int lineNumber(std::ptrdiff_t offset) const {
    const auto end =
        std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)), xml_.size());
    return 1 + static_cast<int>(std::count(xml_.begin(), xml_.begin() + end, '\n'));
  }
  std::string lineOf(std::ptrdiff_t offset) const {
    return "line " + std::to_string(lineNumber(offset));
  }

  // Because it never returns, callers carry on below it as if their condition had been met.
  [[noreturn]] void fail(const pugi::xml_node& node, const std::string& what) const {
    throw Failure{lineOf(node.offset_debug()) + ": " + what};
  }

  // A text node's value, references resolved.
  std::string resolved(const pugi::xml_node& node) const {
    std::string text, fault;
    if (!resolveReferences(node.value(), text, fault)) fail(node, fault);
    return text;
  }

  static bool isWhitespace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }

  // The element children; comments are skipped, stray text is an error.
  std::vector<pugi::xml_node> elements(const pugi::xml_node& node) const {
    std::vector<pugi::xml_node> result;
    for (const pugi::xml_node& child : node.children()) {
      switch (child.type()) {
        case pugi::node_element:
          result.push_back(child);
          break;
        case pugi::node_pcdata:
          // References are resolved before the test, so "&#32;" counts as blank, and a faulty
          // reference is reported even between elements.
          if (!isWhitespace(resolved(child))) fail(child, "unexpected text");
          break;
        case pugi::node_cdata:
          if (!isWhitespace(child.value())) fail(child, "unexpected text");
          break;
        case pugi::node_pi:
          fail(child, "unexpected processing instruction");
        default:
          break;
      }
    }
    return result;
  }

  // Joins text and CDATA pieces in order. CDATA is taken literally, so "&amp;" inside it stays
  // five characters.
  std::string text(const pugi::xml_node& node) const {
    std::string result;
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() == pugi::node_pcdata) {
        result += resolved(child);
      } else if (child.type() == pugi::node_cdata) {
        result += child.value();
      } else if (child.type() == pugi::node_element) {
        fail(child, std::string("unexpected <") + child.name() + "> inside <" + node.name() + ">");
      }
    }
    return result;
  }

  static bool isInteger(std::string_view digits) {
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    // A bare "0x" is too short for this branch and fails the decimal test at its x. A sign may
    // come before the prefix, so "-0x1F" is accepted.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
      return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
    }
    // No range is tested, as the number stays text. Blanks around the digits are refused.
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  static bool isReal(std::string_view text) {
    if (text == "nan" || text == "+infinity" || text == "-infinity" || text == "infinity") {
      return true;
    }
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    bool digits = false, point = false, exponent = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if (c == '.' && !point && !exponent) {
        point = true;
      } else if ((c == 'e' || c == 'E') && digits && !exponent) {
        exponent = true;
        // Digits are required afresh after the exponent: "1.5e-3" passes and "1e" does not. In the
        // mantissa, one digit on either side of the point is enough, so "5." and ".5" pass but "."
        // fails.
        digits = false;
        if (i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '+')) ++i;
      } else {
        return false;
      }
    }
    return digits;
  }

  static bool isDate(std::string_view t) {
    auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    // The length is tested first, which makes the fixed indexes valid. The accepted shape is that
    // of "2026-12-26T01:40:05Z"; digits are checked as digits, not as calendar values.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != 'Z') {
      return false;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      if (!digit(i)) return false;
    }
    return true;
  }

  // Tests the alphabet alone, not padding or length. Blanks and line ends are allowed because data
  // is commonly wrapped over lines, and empty text passes.
  static bool isBase64(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
  }

  // Converts one element and, for containers, calls itself for the children with a greater depth.
  Value value(const pugi::xml_node& node, int depth) const {
    // Bounds the recursion, and with it the stack, before any child is visited. The outermost
    // value has depth 0.
    if (depth > maxNesting) fail(node, "values nested too deeply");
    if (node.first_attribute()) fail(node, std::string("attributes on <") + node.name() + ">");
    const std::string_view name = node.name();
    Value out;
    out.line = lineNumber(node.offset_debug());
    if (name == "dict") {
      out.type = Value::Type::dictionary;
      const std::vector<pugi::xml_node> children = elements(node);
      std::set<std::string, std::less<>> seen;
      // Children come in pairs, key then value. With three children, the last key sits at i = 2
      // and 2 + 1 equals the count, so it is refused before the missing value is read.
      for (std::size_t i = 0; i < children.size(); i += 2) {
        if (std::string_view(children[i].name()) != "key") {
          fail(children[i],
               "expected <key> in <dict>, found <" + std::string(children[i].name()) + ">");
        }
        std::string key = text(children[i]);
        if (i + 1 == children.size()) fail(children[i], "key \"" + key + "\" has no value");
        // The set stores its own copy, which leaves `key` free to be moved into the entry below.
        // The entries keep document order, which the set would not.
        if (!seen.insert(key).second) fail(children[i], "duplicate key \"" + key + "\"");
        out.dictionary.push_back({std::move(key), value(children[i + 1], depth + 1)});
      }
    } else if (name == "array") {
      out.type = Value::Type::array;
      for (const pugi::xml_node& child : elements(node))
        out.array.push_back(value(child, depth + 1));
    } else if (name == "true" || name == "false") {
      // Even a single blank counts as content here, since the parser keeps text that is an only
      // child.
      if (node.first_child()) fail(node, "<" + std::string(name) + "/> must be empty");
      out.type = Value::Type::boolean;
      out.boolean = name == "true";
    } else if (name == "string") {
      // The type is left at its default, as Value::string does too.
      out.text = text(node);
    } else if (name == "integer") {
      out.type = Value::Type::integer;
      out.text = text(node);
      if (!isInteger(out.text)) fail(node, "malformed <integer>");
    } else if (name == "real") {
      out.type = Value::Type::real;
      out.text = text(node);
      if (!isReal(out.text)) fail(node, "malformed <real>");
    } else if (name == "date") {
      out.type = Value::Type::date;
      out.text = text(node);
      if (!isDate(out.text)) fail(node, "malformed <date>");
    } else if (name == "data") {
      out.type = Value::Type::data;
      out.text = text(node);
      if (!isBase64(out.text)) fail(node, "malformed <data>");
    } else {
      fail(node, "unknown element <" + std::string(name) + ">");
    }
    return out;
  }

  Value document_(const pugi::xml_document& document) const {
    // An internal subset, the part in square brackets, could declare entities, which this reader
    // does not expand.
    for (const pugi::xml_node& child : document.children()) {
      if (child.type() == pugi::node_doctype &&
          std::string_view(child.value()).find('[') != std::string_view::npos) {
        fail(child, "internal DOCTYPE subsets are not allowed");
      }
    }
    const std::vector<pugi::xml_node> top = elements(document);
    if (top.size() != 1 || std::string_view(top[0].name()) != "plist") {
      throw Failure{"not a property list (no single <plist> element)"};
    }
    // The parser left references in attributes unresolved as well, so they are checked here; the
    // resolved text itself is not used.
    for (const pugi::xml_attribute& attribute : top[0].attributes()) {
      std::string ignored, fault;
      if (!resolveReferences(attribute.value(), ignored, fault)) fail(top[0], fault);
    }
    const std::vector<pugi::xml_node> values = elements(top[0]);
    if (values.size() != 1) fail(top[0], "<plist> must hold exactly one value");
    return value(values[0], 0);
  }

  std::string_view xml_;
};

}  // namespace

Value Value::string(std::string text) {
  Value out;
  out.text = std::move(text);
  return out;
}

// Gives null both for a missing key and for a value that is no dictionary. The pointer refers into
// this value's own entries, so adding an entry may invalidate it.
const Value* Value::find(std::string_view key) const {
  if (type != Type::dictionary) return nullptr;
  for (const auto& [name, value] : dictionary) {
    if (name == key) return &value;
  }
  return nullptr;
}

// An existing entry keeps its place and a new one goes last, so keys stay unique. The type is not
// changed, and find sees the entry only if it is already dictionary.
void Value::set(std::string key, Value value) {
  for (auto& [name, existing] : dictionary) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  dictionary.push_back({std::move(key), std::move(value)});
}

bool parse(std::string_view xml, Value& out, std::string& error) {
  return Reader(xml).run(out, error);
}

}  // namespace kavrel::plist
