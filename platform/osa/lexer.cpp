/*
 * Turns script text into tokens in one pass from left to right, and offers a separate UTF-8 check
 * that has to accept the text first. The main loop drops blanks, comments and continuations, then
 * picks the token kind from the next character. The byte position and the line and column move
 * together in a few small helpers, so a token or an error carries the place where it starts. The
 * first error is stored in the caller's error object and ends the pass with an empty result.
 */
#include "platform/osa/lexer.h"

#include <climits>
#include <cstdint>

#include "platform/posix/utf8.h"

namespace kavrel::osa {
namespace {

constexpr std::string_view notEqualSign = "\xE2\x89\xA0";  // ≠
constexpr std::string_view continuation = "\xC2\xAC";      // ¬

// ASCII letters and the underscore only. The bytes of a character such as é match nothing here, so
// outside strings and comments it ends as an unknown token.
bool isWordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isWordPart(char c) {
  return isWordStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

class Lexer {
 public:
  Lexer(std::string_view source, ScriptError& error) : source_(source), error_(error) {}

  std::optional<std::vector<Token>> run() {
    std::vector<Token> tokens;
    while (true) {
      if (!skipSpaceAndComments()) return std::nullopt;
      if (atEnd()) break;
      // Taken before anything is consumed, so the token points at its first character and not past
      // its end.
      const SourceLocation start = location_;
      const char c = source_[position_];
      if (c == '\n' || c == '\r') {
        consumeLineEnd();
        tokens.push_back({Token::Kind::EndOfLine, "", "", start});
      } else if (c == '"') {
        std::string value;
        if (!readString(value)) return std::nullopt;
        tokens.push_back({Token::Kind::Text, std::move(value), "", start});
      } else if (isDigit(c)) {
        std::string digits;
        while (!atEnd() && isDigit(source_[position_])) digits += advance();
        // `12ab` is refused as a whole, at its first digit, instead of being split into a number
        // and a word.
        if (!atEnd() && isWordPart(source_[position_])) {
          return fail(start, errors::syntax, "Expected end of line, etc. but found identifier.");
        }
        tokens.push_back({Token::Kind::Integer, digits, digits, start});
      } else if (isWordStart(c)) {
        std::string spelling;
        while (!atEnd() && isWordPart(source_[position_])) spelling += advance();
        std::string text;
        for (char w : spelling) text += lower(w);
        tokens.push_back({Token::Kind::Word, std::move(text), std::move(spelling), start});
      } else if (c == '&' || c == '(' || c == ')' || c == '=' || c == '-') {
        // A lone `-` or `(` is all that can arrive here: `--` and `(*` were already skipped as
        // comments, so `1--2` is the number 1 and a comment.
        advance();
        tokens.push_back({Token::Kind::Symbol, std::string(1, c), std::string(1, c), start});
      } else if (source_.substr(position_).starts_with(notEqualSign)) {
        advanceBytes(notEqualSign.size());
        tokens.push_back(
            {Token::Kind::Symbol, std::string(notEqualSign), std::string(notEqualSign), start});
      } else {
        return fail(start, errors::syntax, "Expected expression but found unknown token.");
      }
    }
    tokens.push_back({Token::Kind::EndOfScript, "", "", location_});
    return tokens;
  }

 private:
  bool atEnd() const { return position_ >= source_.size(); }

  // The caller must have checked that a byte is left and that it is no line end, which
  // consumeLineEnd counts instead. For é, the bytes C3 A9, the first moves the column and the
  // second does not.
  char advance() {
    const char c = source_[position_++];
    // Columns count characters: UTF-8 continuation bytes do not move the column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++location_.column;
    return c;
  }

  void advanceBytes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) advance();
  }

  // CR, LF and the pair CR LF each count as one line end, so the pair must be consumed together or
  // the line number would rise twice.
  void consumeLineEnd() {
    const char c = source_[position_++];
    if (c == '\r' && !atEnd() && source_[position_] == '\n') ++position_;
    ++location_.line;
    location_.column = 1;
  }

  // Returns nullopt so that run can pass it straight on; the helpers that return bool call it for
  // its effect and then return false.
  std::nullopt_t fail(SourceLocation at, int number, std::string message) {
    error_ = ScriptError{number, std::move(message), at};
    return std::nullopt;
  }

  void skipToLineEnd() {
    while (!atEnd() && source_[position_] != '\n' && source_[position_] != '\r') advance();
  }

  // Skips blanks, comments and continuations; leaves line ends in place.
  bool skipSpaceAndComments() {
    while (!atEnd()) {
      const std::string_view rest = source_.substr(position_);
      if (rest[0] == ' ' || rest[0] == '\t') {
        advance();
      } else if (rest.starts_with("--") || rest[0] == '#') {
        skipToLineEnd();
      } else if (rest.starts_with("(*")) {
        if (!skipBlockComment()) return false;
      } else if (rest.starts_with(continuation)) {
        // Stray text after the mark is reported at the mark itself: column 12 for `return "a" ¬
        // "b"`.
        const SourceLocation at = location_;
        advanceBytes(continuation.size());
        // Only blanks and a line comment may follow the mark; the line end it joins vanishes.
        while (!atEnd() && (source_[position_] == ' ' || source_[position_] == '\t')) advance();
        const std::string_view after = source_.substr(position_);
        if (after.starts_with("--") || (!after.empty() && after[0] == '#')) skipToLineEnd();
        if (atEnd()) return true;
        if (source_[position_] != '\n' && source_[position_] != '\r') {
          fail(at, errors::syntax, "Expected end of line after \xE2\x80\x9C\xC2\xAC\xE2\x80\x9D.");
          return false;
        }
        // No EndOfLine token is made for this line end, so the statement goes on, and the loop
        // skips the blanks that open the next line.
        consumeLineEnd();
      } else {
        return true;
      }
    }
    return true;
  }

  // Block comments nest, as they do in AppleScript.
  bool skipBlockComment() {
    const SourceLocation start = location_;
    // The caller has seen `(*` at the cursor, so the first round raises this to 1. For `(* a (* b
    // *) c *)` it runs 1, 2, 1, 0 and the comment ends at the last mark.
    int depth = 0;
    while (!atEnd()) {
      const std::string_view rest = source_.substr(position_);
      if (rest.starts_with("(*")) {
        ++depth;
        advanceBytes(2);
      } else if (rest.starts_with("*)")) {
        advanceBytes(2);
        if (--depth == 0) return true;
      } else if (rest[0] == '\n' || rest[0] == '\r') {
        consumeLineEnd();
      } else {
        advance();
      }
    }
    fail(start, errors::syntax, "Expected \xE2\x80\x9C*)\xE2\x80\x9D but found end of script.");
    return false;
  }

  bool readString(std::string& value) {
    const SourceLocation start = location_;
    advance();  // the opening quote
    while (!atEnd()) {
      const char c = source_[position_];
      if (c == '"') {
        advance();
        return true;
      }
      if (c == '\\') {
        const SourceLocation at = location_;
        advance();
        // A backslash as the last byte leaves the loop and is reported as an unterminated string,
        // at the opening quote.
        if (atEnd()) break;
        switch (advance()) {
          case '"':
            value += '"';
            break;
          case '\\':
            value += '\\';
            break;
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          default:
            fail(at, errors::syntax, "Unknown escape sequence in a string.");
            return false;
        }
      } else if (c == '\n' || c == '\r') {
        // A string may span lines; its line end is part of the text.
        value += c;
        // Both bytes of a CR LF pair go into the value here, since consumeLineEnd below steps over
        // both without copying them.
        if (c == '\r' && position_ + 1 < source_.size() && source_[position_ + 1] == '\n') {
          value += '\n';
        }
        consumeLineEnd();
      } else {
        value += advance();
      }
    }
    fail(start, errors::syntax, "Expected \xE2\x80\x9C\"\xE2\x80\x9D but found end of script.");
    return false;
  }

  std::string_view source_;
  ScriptError& error_;
  std::size_t position_ = 0;
  SourceLocation location_;
};

}  // namespace

std::optional<std::vector<Token>> tokenize(std::string_view source, ScriptError& error) {
  return Lexer(source, error).run();
}

bool validateUtf8(std::string_view source, ScriptError& error) {
  // The place of the character about to be decoded, so on failure it names the offending one.
  SourceLocation at;
  if (source.size() > INT32_MAX) {
    error = ScriptError{errors::syntax, "The script is not valid UTF-8 text.", at};
    return false;
  }
  // nextScalar moves the offset itself, hence no step in the loop header.
  for (std::size_t offset = 0; offset < source.size();) {
    const std::int32_t c = posix::nextScalar(source, offset);
    // A NUL is refused with the ill-formed bytes: no script text holds one.
    if (c <= 0) {
      error = ScriptError{errors::syntax, "The script is not valid UTF-8 text.", at};
      return false;
    }
    // The offset is already past c, so source[offset] is the character after it. In a CR LF pair
    // the CR changes nothing and the LF starts the new line.
    if (c == '\n' || (c == '\r' && !(offset < source.size() && source[offset] == '\n'))) {
      ++at.line;
      at.column = 1;
    } else if (c != '\r') {
      ++at.column;
    }
  }
  return true;
}

}  // namespace kavrel::osa
