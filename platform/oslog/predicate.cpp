/*
 * Compiles predicate text into a tree of nodes and evaluates that tree against log records.
 * Predicate::parse cuts the whole text into tokens, then a recursive-descent Parser turns them
 * into Nodes, whose root the Predicate owns. A mistake in either stage is thrown as a Failure and
 * caught in Predicate::parse, which returns its message instead of a predicate. Values are
 * converted while parsing, so matching only walks the finished tree and compares.
 */
#include "platform/oslog/predicate.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/posix/numbers.h"

namespace kavrel::oslog {

namespace {

// The last three are compared as numbers, the others as text. Node::matches and Parser::comparison
// each list those three, so a new numeric key has to be added in both.
enum class Key {
  subsystem,
  category,
  process,
  processImagePath,
  eventMessage,
  messageType,
  processID,
  userID
};
enum class Op { equal, notEqual, beginsWith, endsWith, contains };

struct KeyName {
  std::string_view name;
  Key key;
};
constexpr KeyName kKeys[] = {
    {"subsystem", Key::subsystem},       {"category", Key::category},
    {"process", Key::process},           {"processImagePath", Key::processImagePath},
    {"eventMessage", Key::eventMessage}, {"messageType", Key::messageType},
    {"processID", Key::processID},       {"userID", Key::userID},
};

// Folds ASCII letters only and ignores the locale: 'A' (65) becomes 'a' (97), while the bytes of
// an accented UTF-8 letter stay as they are and still differ by case.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool sameCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// For a string, text is the content with quotes and escapes already removed; for a symbol, the
// lowered spelling from kSymbols.
struct Token {
  enum class Kind { word, string, number, symbol, end } kind;
  std::string text;
  std::size_t at;  // 1-based character position, for messages
};

struct Failure {
  std::string message;
};

// The result ends with one `end` token, placed just past the text, so the parser can look ahead
// without a bounds check. For `subsystem ==`, 12 characters long, it stands at 13.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  const auto isWordStart = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  const auto isWord = [&](char c) { return isWordStart(c) || (c >= '0' && c <= '9'); };
  while (i < text.size()) {
    const char c = text[i];
    const std::size_t at = i + 1;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (isWordStart(c)) {
      // A bracket is not part of a word, so `CONTAINS[c]` comes out as the word CONTAINS and the
      // symbol "[c]".
      const std::size_t start = i;
      while (i < text.size() && isWord(text[i])) ++i;
      tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start)), at});
    } else if ((c >= '0' && c <= '9') ||
               (c == '-' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')) {
      // The step past the first character takes the minus sign or first digit, leaving only digits
      // for the loop. `12ab` becomes the number 12 and the word ab, which the parser then refuses.
      const std::size_t start = i++;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      tokens.push_back({Token::Kind::number, std::string(text.substr(start, i - start)), at});
    } else if (c == '"' || c == '\'') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        // A backslash stands for whatever follows it, so \n gives the letter n, not a newline. As
        // the last character of the text it is kept as itself, and the string is then reported as
        // unterminated.
        if (text[i] == '\\' && i + 1 < text.size()) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == c) {
          ++i;
          closed = true;
          break;
        } else {
          value += text[i++];
        }
      }
      if (!closed) throw Failure{"unterminated string at character " + std::to_string(at)};
      tokens.push_back({Token::Kind::string, std::move(value), at});
    } else {
      // The first match wins, so "==" must come before "=" and "!=" before "!"; otherwise `==`
      // would be read as two symbols.
      static constexpr std::string_view kSymbols[] = {"==",  "!=", "<>", "&&", "||", "[cd]",
                                                      "[c]", "=",  "!",  "(",  ")"};
      bool found = false;
      for (const std::string_view s : kSymbols) {
        if (text.substr(i).size() >= s.size() && sameCaseless(text.substr(i, s.size()), s)) {
          tokens.push_back({Token::Kind::symbol, lowered(s), at});
          i += s.size();
          found = true;
          break;
        }
      }
      if (!found) {
        throw Failure{"unexpected \"" + std::string(1, c) + "\" at character " +
                      std::to_string(at)};
      }
    }
  }
  tokens.push_back({Token::Kind::end, "", text.size() + 1});
  return tokens;
}

}  // namespace

// `both` and `either` use two children, `negation` only left, and `all` and `comparison` none.
// Parser fills the children that matches() follows, so they are not checked for null there. A
// comparison uses number for the numeric keys and text for the others.
struct Predicate::Node {
  enum class Kind { all, both, either, negation, comparison } kind = Kind::all;
  std::unique_ptr<Node> left;
  std::unique_ptr<Node> right;
  Key key = Key::subsystem;
  Op op = Op::equal;
  bool caseless = false;
  std::string text;  // lowered when caseless
  std::int64_t number = 0;

  bool matches(const Record& r) const {
    switch (kind) {
      case Kind::all:
        return true;
      case Kind::both:
        return left->matches(r) && right->matches(r);
      case Kind::either:
        return left->matches(r) || right->matches(r);
      case Kind::negation:
        return !left->matches(r);
      case Kind::comparison:
        break;
    }
    std::int64_t value = 0;
    std::string_view field;
    switch (key) {
      case Key::subsystem:
        field = r.subsystem;
        break;
      case Key::category:
        field = r.category;
        break;
      case Key::process:
        field = processName(r.process);
        break;
      case Key::processImagePath:
        field = r.process;
        break;
      case Key::eventMessage:
        field = r.message;
        break;
      case Key::messageType:
        value = static_cast<std::int64_t>(r.type);
        break;
      case Key::processID:
        value = r.pid;
        break;
      case Key::userID:
        value = r.uid;
        break;
    }
    if (key == Key::messageType || key == Key::processID || key == Key::userID) {
      // Relies on the parser letting only == and != through for these keys. With pid 900, number
      // 900 and !=, this is true == false, so no match.
      return (value == number) == (op == Op::equal);
    }
    // Declared outside the `if` because field points into it during the switch below. Only the
    // record's side is folded here; text was lowered while parsing.
    std::string folded;
    if (caseless) {
      folded = lowered(field);
      field = folded;
    }
    switch (op) {
      case Op::equal:
        return field == text;
      case Op::notEqual:
        return field != text;
      case Op::beginsWith:
        return field.starts_with(text);
      case Op::endsWith:
        return field.ends_with(text);
      case Op::contains:
        return field.find(text) != std::string_view::npos;
    }
    return false;
  }
};

namespace {

using Node = Predicate::Node;

// One method per level of binding, loosest first: either() calls both(), which calls unary(),
// which calls comparison() or, inside parentheses, either() again. Each consumes the tokens it
// understands and leaves the next one for its caller.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // A complete expression must use up all the tokens: in `subsystem == "x")` the comparison ends
  // at 16 and the stray ")" is reported at 17.
  std::unique_ptr<Node> parse() {
    auto root = either();
    if (peek().kind != Token::Kind::end) throw unexpected(peek());
    return root;
  }

 private:
  const Token& peek() const { return tokens_[at_]; }
  // Stays on the `end` token once there, so at_ remains a valid index however often this is
  // called.
  const Token& next() { return tokens_[at_ == tokens_.size() - 1 ? at_ : at_++]; }
  // Checks the kind as well as the text, so a quoted "and" is a value and not an operator.
  bool isWord(const Token& t, std::string_view word) const {
    return t.kind == Token::Kind::word && sameCaseless(t.text, word);
  }
  bool isSymbol(const Token& t, std::string_view symbol) const {
    return t.kind == Token::Kind::symbol && t.text == symbol;
  }
  static Failure unexpected(const Token& t) {
    if (t.kind == Token::Kind::end) return Failure{"unexpected end of predicate"};
    return Failure{"unexpected \"" + t.text + "\" at character " + std::to_string(t.at)};
  }

  static std::unique_ptr<Node> join(Node::Kind kind, std::unique_ptr<Node> a,
                                    std::unique_ptr<Node> b) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->left = std::move(a);
    n->right = std::move(b);
    return n;
  }

  // both() takes any && that follows, so `a || b && c` becomes a || (b && c). The loop groups to
  // the left and adds no depth, however long the chain.
  std::unique_ptr<Node> either() {
    auto left = both();
    while (isWord(peek(), "or") || isSymbol(peek(), "||")) {
      next();
      left = join(Node::Kind::either, std::move(left), both());
    }
    return left;
  }

  std::unique_ptr<Node> both() {
    auto left = unary();
    while (isWord(peek(), "and") || isSymbol(peek(), "&&")) {
      next();
      left = join(Node::Kind::both, std::move(left), unary());
    }
    return left;
  }

  std::unique_ptr<Node> unary() {
    // Each NOT and "(" goes one level deeper into the parser's stack; no real predicate
    // needs many.
    if (++depth_ > 64) throw Failure{"too deeply nested"};
    // Its destructor runs on each return and when a Failure passes through, so depth_ counts the
    // levels now open, not all those seen. The operands of a long AND chain each start again at
    // the same depth.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    if (isWord(peek(), "not") || isSymbol(peek(), "!")) {
      next();
      // Takes one unary, not a whole AND chain: `NOT a AND b` means (NOT a) AND b.
      return join(Node::Kind::negation, unary(), nullptr);
    }
    if (isSymbol(peek(), "(")) {
      // Kept for the message, which points at the "(" left open rather than at the place where the
      // ")" was expected.
      const Token open = next();
      auto inner = either();
      if (!isSymbol(peek(), ")")) {
        throw Failure{"missing \")\" for the \"(\" at character " + std::to_string(open.at)};
      }
      next();
      return inner;
    }
    return comparison();
  }

  // Reads key, operator, optional [c] or [cd], and value, in that order. The key decides whether
  // the value ends up in number or in text.
  std::unique_ptr<Node> comparison() {
    const Token keyToken = next();
    if (keyToken.kind != Token::Kind::word) throw unexpected(keyToken);
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::comparison;
    bool known = false;
    for (const KeyName& k : kKeys) {
      if (sameCaseless(k.name, keyToken.text)) {
        n->key = k.key;
        known = true;
      }
    }
    if (!known) {
      throw Failure{"unknown key \"" + keyToken.text + "\" at character " +
                    std::to_string(keyToken.at)};
    }
    const Token opToken = next();
    if (isSymbol(opToken, "==") || isSymbol(opToken, "=")) {
      n->op = Op::equal;
    } else if (isSymbol(opToken, "!=") || isSymbol(opToken, "<>")) {
      n->op = Op::notEqual;
    } else if (isWord(opToken, "beginswith")) {
      n->op = Op::beginsWith;
    } else if (isWord(opToken, "endswith")) {
      n->op = Op::endsWith;
    } else if (isWord(opToken, "contains")) {
      n->op = Op::contains;
    } else {
      throw Failure{"expected an operator after \"" + keyToken.text + "\" at character " +
                    std::to_string(opToken.at)};
    }
    // Both modifiers set the same flag. On a numeric key it is accepted but changes nothing, since
    // matches() returns before looking at it.
    if (isSymbol(peek(), "[c]") || isSymbol(peek(), "[cd]")) {
      next();
      n->caseless = true;
    }
    const Token value = next();
    const bool numeric =
        n->key == Key::messageType || n->key == Key::processID || n->key == Key::userID;
    // Comes before the checks on the value, so an operator that cannot apply is reported even when
    // nothing follows it.
    if (numeric && n->op != Op::equal && n->op != Op::notEqual) {
      throw Failure{"\"" + opToken.text + "\" does not apply to " + keyToken.text +
                    " at character " + std::to_string(opToken.at)};
    }
    if (value.kind == Token::Kind::end || value.kind == Token::Kind::symbol) {
      throw Failure{"expected a value after \"" + opToken.text + "\" at character " +
                    std::to_string(value.at)};
    }
    // Names may be bare or quoted. A number takes the next branch instead, so `messageType == 16`
    // means error, whose value is 0x10.
    if (n->key == Key::messageType && value.kind != Token::Kind::number) {
      const auto type = typeNamed(value.text);
      if (!type) {
        throw Failure{"unknown message type \"" + value.text + "\" at character " +
                      std::to_string(value.at) + " (default, info, debug, error, fault)"};
      }
      n->number = static_cast<std::int64_t>(*type);
    } else if (numeric) {
      const std::optional<std::int64_t> number = posix::parseNumber<std::int64_t>(value.text);
      // The kind is checked too, because the quoted "1" would otherwise pass as the number 1.
      if (value.kind != Token::Kind::number || !number) {
        throw Failure{"expected a number for " + keyToken.text + " at character " +
                      std::to_string(value.at)};
      }
      n->number = *number;
    } else if (value.kind != Token::Kind::string) {
      throw Failure{"expected a quoted string for " + keyToken.text + " at character " +
                    std::to_string(value.at)};
    } else {
      n->text = n->caseless ? lowered(value.text) : value.text;
    }
    return n;
  }

  std::vector<Token> tokens_;
  // Index of the next unread token.
  std::size_t at_ = 0;
  int depth_ = 0;
};

}  // namespace

Predicate::Predicate() : root_(std::make_unique<Node>()) {}
Predicate::Predicate(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// Defaulted here and not in the header, because destroying a unique_ptr<Node> needs the complete
// Node.
Predicate::~Predicate() = default;
// Leaves the source with a null root_; matches() must not be called on it until it has been
// assigned again.
Predicate::Predicate(Predicate&&) noexcept = default;
Predicate& Predicate::operator=(Predicate&&) noexcept = default;

// Tokenizing finishes before parsing starts, so `sender == "x` is reported for its unterminated
// string and not for its unknown key. Only Failure is caught; other exceptions pass through.
std::variant<Predicate, std::string> Predicate::parse(std::string_view text) {
  try {
    Parser parser(tokenize(text));
    return Predicate(parser.parse());
  } catch (const Failure& failure) {
    return failure.message;
  }
}

bool Predicate::matches(const Record& record) const {
  return root_->matches(record);
}

}  // namespace kavrel::oslog
