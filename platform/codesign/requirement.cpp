/*
 * Compiles requirement text into a tree of nodes and evaluates that tree against a subject. The
 * Parser pulls one token at a time from the Lexer, descends through orTerm, andTerm and primary,
 * and appends each finished node to the Program, so children come before their parent and the root
 * is added last. create hands the Program over only once the whole text has parsed; from then on
 * it is held as const, and copies of a Requirement share it. Evaluation recurses from the root and
 * stops at the first child that decides the result.
 */
#include "platform/codesign/requirement.h"

#include <cctype>
#include <string>
#include <vector>

namespace kavrel::codesign {

// Nodes name their children by index, because pointers into the vector would dangle when it grows.
// For example, identifier "a" or identifier "b" gives nodes 0 and 1 for the identifiers and node
// 2, an anyOf with children 0 and 1, as the root.
struct Requirement::Program {
  enum class Kind { anyOf, allOf, identifier, anchorAppleGeneric, leafOrganizationalUnit };
  struct Node {
    Kind kind;
    std::string value;          // for identifier and leafOrganizationalUnit
    std::vector<int> children;  // for anyOf and allOf
  };

  std::string text;
  std::vector<Node> nodes;
  int root = -1;

  // The parser bounds this recursion: a parenthesis level adds at most one anyOf and one allOf, so
  // 33 levels (depth 0 to 32) and a leaf make at most 67 nested calls.
  bool evaluate(int index, const RequirementSubject& subject) const {
    const Node& node = nodes[static_cast<std::size_t>(index)];
    switch (node.kind) {
      case Kind::anyOf:
        for (int child : node.children) {
          if (evaluate(child, subject)) return true;
        }
        return false;
      case Kind::allOf:
        for (int child : node.children) {
          if (!evaluate(child, subject)) return false;
        }
        return true;
      case Kind::identifier:
        return subject.identifier == node.value;
      case Kind::anchorAppleGeneric:
        return subject.anchoredAtPlatformRoot;
      case Kind::leafOrganizationalUnit:
        // A subject without a unit fails here whatever the requirement asks for, even an empty
        // string.
        return subject.leafOrganizationalUnit && *subject.leafOrganizationalUnit == node.value;
    }
    return false;
  }
};

namespace {

using Program = Requirement::Program;

struct Token {
  enum class Kind { end, word, string, open, close, openBracket, closeBracket, equals, invalid };
  Kind kind = Kind::end;
  std::string text;  // a word, or a string's unescaped value
  std::size_t offset = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; an invalid token carries the message in text.
  Token next() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) {
      ++position_;
    }
    Token token;
    // Taken after the white space, so a fault is reported where the token starts; for three spaces
    // alone that is offset 3.
    token.offset = position_;
    if (position_ == text_.size()) return token;
    const char c = text_[position_];
    auto single = [&](Token::Kind kind) {
      ++position_;
      token.kind = kind;
      token.text = std::string(1, c);
      return token;
    };
    switch (c) {
      case '(':
        return single(Token::Kind::open);
      case ')':
        return single(Token::Kind::close);
      case '[':
        return single(Token::Kind::openBracket);
      case ']':
        return single(Token::Kind::closeBracket);
      case '=':
        return single(Token::Kind::equals);
      case '"':
        return quoted(token);
      default:
        break;
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      while (position_ < text_.size() && isWordCharacter(text_[position_])) ++position_;
      token.kind = Token::Kind::word;
      token.text = std::string(text_.substr(token.offset, position_ - token.offset));
      return token;
    }
    token.kind = Token::Kind::invalid;
    token.text = "unexpected character";
    return token;
  }

 private:
  // The dot belongs to a word so that subject.OU reaches the parser as one token.
  static bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  }

  // The token is marked invalid up front and becomes a string only at the closing quote, so each
  // early return reports a fault. Its offset stays at the opening quote, not at the offending
  // character.
  Token quoted(Token& token) {
    ++position_;
    token.kind = Token::Kind::invalid;
    std::string value;
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (c == '"') {
        token.kind = Token::Kind::string;
        token.text = std::move(value);
        return token;
      }
      // The cast keeps bytes from 0x80 up, such as UTF-8 text, out of this test; as a signed char
      // they would be negative and compare below 0x20.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        token.text = "control character in string";
        return token;
      }
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, so the string counts as
        // unterminated.
        if (position_ == text_.size()) break;
        const char escaped = text_[position_++];
        if (escaped != '"' && escaped != '\\') {
          token.text = "unknown escape in string";
          return token;
        }
        value.push_back(escaped);
        continue;
      }
      value.push_back(c);
    }
    token.text = "unterminated string";
    return token;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

class Parser {
 public:
  Parser(std::string_view text, Program& program) : lexer_(text), program_(program) { advance(); }

  bool parse(std::string& error) {
    if (current_.kind == Token::Kind::end) return fail("empty requirement", error);
    int root = -1;
    if (!orTerm(0, root, error)) return false;
    // A complete term must use up the whole text: in identifier "a" identifier "b" the second
    // identifier, at offset 15, is a fault.
    if (current_.kind != Token::Kind::end) return unexpected(error);
    program_.root = root;
    return true;
  }

 private:
  void advance() { current_ = lexer_.next(); }

  bool isWord(std::string_view word) const {
    return current_.kind == Token::Kind::word && current_.text == word;
  }

  bool fail(std::string_view message, std::string& error) const {
    error = std::string(message) + " at offset " + std::to_string(current_.offset);
    return false;
  }

  bool unexpected(std::string& error) const {
    // For an invalid token, text holds the lexer's message and not source text, so it is passed on
    // unquoted.
    if (current_.kind == Token::Kind::invalid) return fail(current_.text, error);
    if (current_.kind == Token::Kind::end) return fail("unexpected end of requirement", error);
    return fail("unexpected '" + current_.text + "'", error);
  }

  bool expectWord(std::string_view word, std::string& error) {
    if (!isWord(word)) return fail("expected '" + std::string(word) + "'", error);
    advance();
    return true;
  }

  bool expect(Token::Kind kind, std::string_view what, std::string& error) {
    if (current_.kind != kind) {
      if (current_.kind == Token::Kind::invalid) return fail(current_.text, error);
      return fail("expected " + std::string(what), error);
    }
    advance();
    return true;
  }

  int add(Program::Node node) {
    program_.nodes.push_back(std::move(node));
    return static_cast<int>(program_.nodes.size() - 1);
  }

  // term { joiner term }, folded into one n-ary node so that long chains stay flat.
  template <typename Term>
  bool list(std::string_view joiner, Program::Kind kind, int& out, std::string& error, Term term) {
    int first = -1;
    if (!term(first)) return false;
    // A lone term is handed up without a wrapper, so redundant parentheses add no nodes.
    if (!isWord(joiner)) {
      out = first;
      return true;
    }
    Program::Node node{kind, {}, {first}};
    while (isWord(joiner)) {
      advance();
      int next = -1;
      if (!term(next)) return false;
      node.children.push_back(next);
    }
    (void)error;
    // Added only now because parsing the terms appends to the same vector; until then the node is
    // a local that growth cannot move.
    out = add(std::move(node));
    return true;
  }

  // Precedence comes from this nesting: each operand of "or" is a whole and-chain, so a or b and c
  // groups as a or (b and c). The depth passes through unchanged, since only parentheses raise it.
  bool orTerm(int depth, int& out, std::string& error) {
    return list("or", Program::Kind::anyOf, out, error,
                [&](int& term) { return andTerm(depth, term, error); });
  }

  bool andTerm(int depth, int& out, std::string& error) {
    return list("and", Program::Kind::allOf, out, error,
                [&](int& term) { return primary(depth, term, error); });
  }

  bool string(std::string& value, std::string_view after, std::string& error) {
    if (current_.kind != Token::Kind::string) {
      if (current_.kind == Token::Kind::invalid) return fail(current_.text, error);
      return fail("expected a string after '" + std::string(after) + "'", error);
    }
    value = current_.text;
    advance();
    return true;
  }

  bool primary(int depth, int& out, std::string& error) {
    if (current_.kind == Token::Kind::open) {
      // Checked before descending, so the text cannot drive the recursion further. The outermost
      // parenthesis is met at depth 0, so 32 may be open at once and the 33rd is refused.
      if (depth >= Requirement::maxNesting) return fail("parentheses nested too deeply", error);
      advance();
      if (!orTerm(depth + 1, out, error)) return false;
      return expect(Token::Kind::close, "')'", error);
    }
    if (isWord("identifier")) {
      advance();
      // The equals sign is optional here, but required after a certificate field.
      if (current_.kind == Token::Kind::equals) advance();
      std::string value;
      if (!string(value, "identifier", error)) return false;
      out = add({Program::Kind::identifier, std::move(value), {}});
      return true;
    }
    if (isWord("anchor")) {
      advance();
      if (!expectWord("apple", error) || !expectWord("generic", error)) return false;
      out = add({Program::Kind::anchorAppleGeneric, {}, {}});
      return true;
    }
    if (isWord("certificate")) {
      advance();
      if (!expectWord("leaf", error) || !expect(Token::Kind::openBracket, "'['", error)) {
        return false;
      }
      if (!isWord("subject.OU")) return fail("unsupported certificate field", error);
      advance();
      if (!expect(Token::Kind::closeBracket, "']'", error) ||
          !expect(Token::Kind::equals, "'='", error)) {
        return false;
      }
      std::string value;
      if (!string(value, "=", error)) return false;
      out = add({Program::Kind::leafOrganizationalUnit, std::move(value), {}});
      return true;
    }
    if (current_.kind == Token::Kind::word) {
      return fail("unsupported requirement term '" + current_.text + "'", error);
    }
    return unexpected(error);
  }

  Lexer lexer_;
  Program& program_;
  Token current_;
};

}  // namespace

// The length is checked before any parsing. A failed call leaves out untouched, so a requirement
// it already held stays in force, and error is written only on failure.
Status Requirement::create(std::string_view text, Requirement& out, std::string* error) {
  std::string message;
  auto program = std::make_shared<Program>();
  if (text.size() > maxTextSize) {
    message = "requirement longer than " + std::to_string(maxTextSize) + " bytes";
  } else if (Parser(text, *program).parse(message)) {
    program->text = std::string(text);
    out.program_ = std::move(program);
    return Status::success;
  }
  if (error != nullptr) *error = std::move(message);
  return Status::requirementInvalid;
}

const std::string& Requirement::text() const {
  // Gives the returned reference something that outlives the call when there is no program.
  static const std::string none;
  return program_ ? program_->text : none;
}

bool Requirement::isSatisfiedBy(const RequirementSubject& subject) const {
  return program_ && program_->evaluate(program_->root, subject);
}

}  // namespace kavrel::codesign
