/*
 * Turns script text into the statements of its run handler by recursive descent over a list of
 * tokens. parse() prepares the text and the tokens, then Parser::run() collects either one handler
 * or the top-level statements. Statement methods call expression(), which descends through a chain
 * of methods, loosest operator first, down to single values. They share one read position that
 * only moves forward. The first syntax error is thrown as a SyntaxFailure and becomes an error
 * value again in parse().
 */
#include "platform/osa/parser.h"

#include <charconv>
#include <initializer_list>
#include <utility>

#include "platform/osa/lexer.h"
#include "platform/posix/numbers.h"

namespace kavrel::osa {
namespace {

constexpr std::string_view open = "\xE2\x80\x9C";   // “
constexpr std::string_view close = "\xE2\x80\x9D";  // ”

// Words that are part of the language and cannot name a variable.
constexpr std::string_view reservedWords[] = {
    "and",    "do",  "else",   "end",  "equal", "equals", "error", "false", "from",
    "if",     "not", "number", "of",   "on",    "or",     "path",  "posix", "quoted",
    "return", "run", "set",    "then", "to",    "true",   "try",
};

// Callers pass a token's `text`, which must match exactly. `shell`, `script`, `folder` and
// `domain` are not listed: they are matched only after `do` or `path to`, so they can also name
// variables.
bool isReserved(std::string_view word) {
  for (std::string_view reserved : reservedWords) {
    if (word == reserved) return true;
  }
  return false;
}

std::string quoted(std::string_view text) {
  return std::string(open) + std::string(text) + std::string(close);
}

struct SyntaxFailure {
  ScriptError error;
};

class Parser {
 public:
  // The list must not be empty and must end with EndOfScript: current() indexes it without a
  // check, and the loops in run() and block() stop on that token.
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Program run() {
    Program program;
    std::vector<Statement> implicit;
    bool haveHandler = false;
    SourceLocation firstImplicit;
    skipLineEnds();
    while (!at(Token::Kind::EndOfScript)) {
      if (atWord("on")) {
        const SourceLocation handlerStart = current().location;
        next();
        expectWord("run");
        if (haveHandler) {
          fail(handlerStart, errors::duplicateRunHandler,
               "The run handler is specified more than once.");
        }
        haveHandler = true;
        expectLineEnd();
        program.run = block();
        expectEnd("run");
      } else {
        if (implicit.empty()) firstImplicit = current().location;
        // A stray `end` or `else` at the top level lands here too, and primary() refuses it as a
        // reserved word. statement() consumes at least one token or throws, so the loop advances.
        implicit.push_back(statement());
      }
      expectLineEnd();
      skipLineEnds();
    }
    // Tested only after the whole script is read, because statements may stand before or after the
    // handler. Either way the first of them is the place reported.
    if (haveHandler && !implicit.empty()) {
      fail(firstImplicit, errors::duplicateRunHandler,
           "The run handler is specified more than once.");
    }
    if (!haveHandler) program.run = std::move(implicit);
    return program;
  }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nesting {
   public:
    // Level 101 is the first one refused. expression() and property() hold a level each, so a pair
    // of parentheses costs two: in a top-level `((1))` six are open at the `1`, and 49 pairs are
    // the most that fit. When fail() throws here the destructor does not run and depth_ stays
    // raised, which no longer matters because the parse is over.
    explicit Nesting(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > maxNesting) {
        parser_.fail(parser_.current().location, errors::syntax,
                     "The script is nested too deeply.");
      }
    }
    ~Nesting() { --parser_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& parser_;
  };

  const Token& current() const { return tokens_[position_]; }
  const Token& peek(std::size_t ahead = 1) const {
    const std::size_t index = position_ + ahead;
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }
  // Stays on the last token instead of running past it, so current() remains valid at the end of
  // the script.
  void next() {
    if (position_ + 1 < tokens_.size()) ++position_;
  }
  bool at(Token::Kind kind) const { return current().kind == kind; }
  bool atWord(std::string_view word) const {
    return current().kind == Token::Kind::Word && current().text == word;
  }
  bool atSymbol(std::string_view symbol) const {
    return current().kind == Token::Kind::Symbol && current().text == symbol;
  }
  bool atStatementEnd() const { return at(Token::Kind::EndOfLine) || at(Token::Kind::EndOfScript); }

  [[noreturn]] void fail(SourceLocation where, int number, std::string message) {
    throw SyntaxFailure{ScriptError{number, std::move(message), where}};
  }

  static std::string describe(const Token& token) {
    switch (token.kind) {
      case Token::Kind::Word:
        return isReserved(token.text) ? quoted(token.spelling) : "identifier";
      case Token::Kind::Text:
        return "string";
      case Token::Kind::Integer:
        return "number";
      case Token::Kind::Symbol:
        return quoted(token.text);
      case Token::Kind::EndOfLine:
        return "end of line";
      case Token::Kind::EndOfScript:
        return "end of script";
    }
    return "unknown token";
  }

  [[noreturn]] void expected(std::string_view what) {
    fail(current().location, errors::syntax,
         "Expected " + std::string(what) + " but found " + describe(current()) + ".");
  }

  void expectWord(std::string_view word) {
    if (!atWord(word)) expected(quoted(word));
    next();
  }

  void expectLineEnd() {
    // The last line needs no line break. The token is left in place for the loops that stop on it.
    if (at(Token::Kind::EndOfScript)) return;
    if (!at(Token::Kind::EndOfLine)) expected("end of line");
    next();
  }

  void skipLineEnds() {
    while (at(Token::Kind::EndOfLine)) next();
  }

  // `end`, optionally followed by the word of the block it closes.
  void expectEnd(std::string_view word) {
    if (!atWord("end")) expected(quoted("end " + std::string(word)));
    const SourceLocation endAt = current().location;
    next();
    // Only these three block words get this message. `end foo` is left at `foo`, where the
    // caller's expectLineEnd() refuses it.
    if (at(Token::Kind::Word) && !atWord(word) &&
        (atWord("if") || atWord("try") || atWord("run"))) {
      fail(endAt, errors::syntax,
           "Expected " + quoted("end " + std::string(word)) + " but found " +
               quoted("end " + current().text) + ".");
    }
    if (atWord(word)) next();
  }

  // Statements up to a line that starts with `end`, `else` or `on`, or the end of the script.
  std::vector<Statement> block() {
    // The word that stops the loop is not consumed; the caller decides whether it may stand there.
    // After a `try` body, `on` starts the handler, while `else` makes expectEnd() fail.
    Nesting nesting(*this);
    std::vector<Statement> statements;
    skipLineEnds();
    while (!at(Token::Kind::EndOfScript) && !atWord("end") && !atWord("else") && !atWord("on")) {
      statements.push_back(statement());
      expectLineEnd();
      skipLineEnds();
    }
    return statements;
  }

  std::string variableName() {
    if (!at(Token::Kind::Word) || isReserved(current().text)) expected("variable name");
    std::string name = current().text;
    next();
    return name;
  }

  // The first word picks the form, and whatever starts with none of these keywords is parsed as an
  // expression. The line end stays unread for run() or block() to require, which is what rejects
  // leftovers such as `return 1 2`.
  Statement statement() {
    Statement s;
    s.location = current().location;
    if (atWord("set")) {
      next();
      s.kind = Statement::Kind::Set;
      s.variable = variableName();
      expectWord("to");
      s.value = expression();
    } else if (atWord("if")) {
      next();
      ifTail(s);
    } else if (atWord("try")) {
      next();
      s.kind = Statement::Kind::Try;
      // Not expectLineEnd(), which would also accept the end of the script. block() skips the line
      // end itself.
      if (!at(Token::Kind::EndOfLine)) expected("end of line");
      s.body = block();
      if (atWord("on")) {
        next();
        expectWord("error");
        s.hasHandler = true;
        // Both names are optional. `on error msg number n` sets both, while `on error number n`
        // sets only the second, since `number` is reserved and cannot name the message.
        if (at(Token::Kind::Word) && !atWord("number")) s.messageVariable = variableName();
        if (atWord("number")) {
          next();
          s.numberVariable = variableName();
        }
        if (!at(Token::Kind::EndOfLine)) expected("end of line");
        // The handler uses the same member as an `else` part. When it is empty, only hasHandler
        // tells this `try` from one without a handler.
        s.otherwise = block();
      }
      expectEnd("try");
    } else if (atWord("return")) {
      next();
      s.kind = Statement::Kind::Return;
      if (!atStatementEnd()) s.value = expression();
    } else if (atWord("error")) {
      next();
      s.kind = Statement::Kind::Error;
      if (!atStatementEnd() && !atWord("number")) s.value = expression();
      if (atWord("number")) {
        next();
        s.number = expression();
      }
    } else {
      s.kind = Statement::Kind::Expression;
      s.value = expression();
    }
    return s;
  }

  // After `if`: the condition, then either one statement on the same line or a block with
  // optional `else if` / `else` parts and one closing `end if`.
  void ifTail(Statement& s, bool allowSingleLine = true) {
    Nesting nesting(*this);
    s.kind = Statement::Kind::If;
    s.value = expression();
    expectWord("then");
    if (!at(Token::Kind::EndOfLine)) {
      if (!allowSingleLine) expected("end of line");
      // Without this, `if a then if b then` would open a block inside a one-line `if`, which has
      // no `end if` of its own.
      if (atWord("if") || atWord("try")) expected("end of line");
      // The line end is left to the caller and no `end if` is read. An `else` on the next line
      // therefore belongs to an enclosing block `if`, if there is one.
      s.body.push_back(statement());
      return;
    }
    s.body = block();
    if (atWord("else")) {
      next();
      if (atWord("if")) {
        // `else if` becomes a single `if` statement inside `otherwise`. The recursive call reads
        // the one `end if` of the whole chain, so this call must return without asking for
        // another. Its nesting level is still held, so a long chain counts against maxNesting.
        Statement chained;
        chained.location = current().location;
        next();
        ifTail(chained, false);
        s.otherwise.push_back(std::move(chained));
        return;
      }
      if (!at(Token::Kind::EndOfLine)) expected("end of line");
      s.otherwise = block();
    }
    expectEnd("if");
  }

  std::unique_ptr<Expression> node(Expression::Kind kind, SourceLocation location) {
    auto e = std::make_unique<Expression>();
    e->kind = kind;
    e->location = location;
    return e;
  }

  std::unique_ptr<Expression> binary(Expression::Kind kind, SourceLocation location,
                                     std::unique_ptr<Expression> left,
                                     std::unique_ptr<Expression> right) {
    auto e = node(kind, location);
    e->left = std::move(left);
    e->right = std::move(right);
    return deepen(std::move(e));
  }

  // Records the depth of a node over its operands. A long chain of `&` builds a deep tree
  // without any nesting in the source, so the depth is limited here as well.
  std::unique_ptr<Expression> deepen(std::unique_ptr<Expression> e) {
    // The operands must already have their final depth, as they do when the tree is built from the
    // leaves up. With leaves of depth d, `a & b & c` gives d + 1 for `a & b` and d + 2 for the
    // whole.
    int depth = 0;
    if (e->left) depth = e->left->depth;
    if (e->right && e->right->depth > depth) depth = e->right->depth;
    e->depth = depth + 1;
    if (e->depth > maxExpressionDepth) {
      fail(e->location, errors::syntax, "The script is nested too deeply.");
    }
    return e;
  }

  std::unique_ptr<Expression> expression() {
    Nesting nesting(*this);
    return disjunction();
  }

  std::unique_ptr<Expression> disjunction() {
    // Chains group from the left: `a or b or c` is `(a or b) or c`. The operands are whole
    // conjunctions, so `and` binds tighter.
    auto left = conjunction();
    while (atWord("or")) {
      const SourceLocation where = current().location;
      next();
      left = binary(Expression::Kind::Or, where, std::move(left), conjunction());
    }
    return left;
  }

  std::unique_ptr<Expression> conjunction() {
    auto left = negation();
    while (atWord("and")) {
      const SourceLocation where = current().location;
      next();
      left = binary(Expression::Kind::And, where, std::move(left), negation());
    }
    return left;
  }

  // `not` covers a whole comparison: `not a = b` means `not (a = b)`. It recurses without passing
  // through expression(), so it takes a nesting level of its own.
  std::unique_ptr<Expression> negation() {
    if (!atWord("not")) return comparison();
    Nesting nesting(*this);
    auto e = node(Expression::Kind::Not, current().location);
    next();
    e->left = negation();
    return deepen(std::move(e));
  }

  // =, ≠, is, is not, is equal to, is not equal to, equals.
  bool comparisonOperator(bool& negated) {
    negated = false;
    if (atSymbol("=") || atWord("equals")) {
      next();
      return true;
    }
    if (atSymbol("\xE2\x89\xA0")) {
      negated = true;
      next();
      return true;
    }
    // Nothing is consumed when the answer is false. `is` alone is a complete operator, but once
    // `equal` has been read, `to` must follow.
    if (!atWord("is")) return false;
    next();
    if (atWord("not")) {
      negated = true;
      next();
    }
    if (atWord("equal")) {
      next();
      expectWord("to");
    }
    return true;
  }

  std::unique_ptr<Expression> comparison() {
    auto left = concatenation();
    while (true) {
      const SourceLocation where = current().location;
      bool negated = false;
      if (!comparisonOperator(negated)) return left;
      // Inequality is an Equals node with `negated` set. Comparisons group from the left, so `1 =
      // 1 = true` compares the result of `1 = 1` with `true`.
      left = binary(Expression::Kind::Equals, where, std::move(left), concatenation());
      left->negated = negated;
    }
  }

  std::unique_ptr<Expression> concatenation() {
    auto left = unary();
    while (atSymbol("&")) {
      const SourceLocation where = current().location;
      next();
      left = binary(Expression::Kind::Concatenate, where, std::move(left), unary());
    }
    return left;
  }

  std::unique_ptr<Expression> unary() {
    if (atSymbol("-")) {
      const SourceLocation where = current().location;
      next();
      // A minus sign can only start a number literal; `-x` and `-(1)` are refused here.
      if (!at(Token::Kind::Integer)) expected("number");
      return integer(where, true);
    }
    return property();
  }

  // quoted form of X, POSIX path of X; X binds as tightly as a single value.
  std::unique_ptr<Expression> property() {
    // Still held while primary() runs, so `quoted form of quoted form of x` and repeated `do shell
    // script` are counted although they do not pass through expression() again.
    Nesting nesting(*this);
    const SourceLocation where = current().location;
    if (atWord("quoted")) {
      next();
      expectWord("form");
      expectWord("of");
      auto e = node(Expression::Kind::QuotedForm, where);
      // Recursing into property() keeps the operand to a single value: `quoted form of a & b`
      // quotes `a` and then appends `b`.
      e->left = property();
      return deepen(std::move(e));
    }
    if (atWord("posix")) {
      next();
      expectWord("path");
      expectWord("of");
      auto e = node(Expression::Kind::PosixPath, where);
      e->left = property();
      return deepen(std::move(e));
    }
    return primary();
  }

  std::unique_ptr<Expression> integer(SourceLocation where, bool negative) {
    // The sign is parsed together with the digits because the lowest value of a signed type has no
    // positive counterpart: in 8 bits, -128 fits but 128 does not. The current token must already
    // be an Integer, which both callers check.
    const std::string digits = (negative ? "-" : "") + current().text;
    auto e = node(Expression::Kind::Integer, where);
    const auto value = posix::parseNumber<decltype(e->integer)>(digits);
    if (!value) fail(where, errors::syntax, "The number " + digits + " is too large.");
    e->integer = *value;
    next();
    return e;
  }

  std::unique_ptr<Expression> primary() {
    const Token& token = current();
    const SourceLocation where = token.location;
    switch (token.kind) {
      case Token::Kind::Text: {
        auto e = node(Expression::Kind::Text, where);
        e->text = token.text;
        next();
        return e;
      }
      case Token::Kind::Integer:
        return integer(where, false);
      case Token::Kind::Symbol:
        if (atSymbol("(")) {
          next();
          auto e = expression();
          if (!atSymbol(")")) expected(quoted(")"));
          next();
          return e;
        }
        break;
      case Token::Kind::Word:
        if (atWord("true") || atWord("false")) {
          auto e = node(Expression::Kind::Boolean, where);
          e->boolean = atWord("true");
          next();
          return e;
        }
        if (atWord("do")) {
          next();
          expectWord("shell");
          expectWord("script");
          auto e = node(Expression::Kind::DoShellScript, where);
          // The command takes in the `&` operators after it but stops at a comparison: `do shell
          // script a & b = c` compares `do shell script (a & b)` with `c`.
          e->left = concatenation();
          return deepen(std::move(e));
        }
        if (atWord("path")) {
          next();
          expectWord("to");
          return pathTo(where);
        }
        if (!isReserved(token.text)) {
          auto e = node(Expression::Kind::Variable, where);
          e->text = token.text;
          next();
          return e;
        }
        break;
      case Token::Kind::EndOfLine:
      case Token::Kind::EndOfScript:
        break;
    }
    expected("expression");
  }

  // path to <folder> [from <domain> domain]
  std::unique_ptr<Expression> pathTo(SourceLocation where) {
    // Each folder brings a default domain that a `from` part replaces: `path to library folder` is
    // Local, and adding `from user domain` makes it User. The word `folder` may be left out.
    auto e = node(Expression::Kind::PathTo, where);
    if (atWord("application")) {
      next();
      expectWord("support");
      e->folder = Folder::ApplicationSupport;
      e->domain = Domain::Local;
    } else if (atWord("library")) {
      next();
      e->folder = Folder::Library;
      e->domain = Domain::Local;
    } else if (atWord("home")) {
      next();
      e->folder = Folder::Home;
      e->domain = Domain::User;
    } else {
      expected("folder name");
    }
    if (atWord("folder")) next();
    if (atWord("from")) {
      next();
      if (atWord("user")) {
        e->domain = Domain::User;
      } else if (atWord("local")) {
        e->domain = Domain::Local;
      } else if (atWord("system")) {
        e->domain = Domain::System;
      } else {
        expected("domain");
      }
      next();
      expectWord("domain");
    }
    return e;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<Program> parse(std::string_view source, ScriptError& error) {
  if (source.size() > maxSourceSize) {
    error = ScriptError{errors::syntax, "The script is too large.", SourceLocation{}};
    return std::nullopt;
  }
  // Editors may save UTF-8 with a byte order mark; it is not part of the script.
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  if (!validateUtf8(source, error)) return std::nullopt;
  auto tokens = tokenize(source, error);
  if (!tokens) return std::nullopt;
  try {
    return Parser(std::move(*tokens)).run();
  } catch (SyntaxFailure& failure) {
    error = std::move(failure.error);
    return std::nullopt;
  }
}

}  // namespace kavrel::osa
