#include "platform/osa/interpreter.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <map>
#include <variant>

#include "platform/osa/parser.h"

namespace kavrel::osa {
namespace {

// A file reference, as `path to` yields it; always a folder here.
struct Alias {
  std::string posixPath;  // ends with "/"
  friend bool operator==(const Alias&, const Alias&) = default;
};

using Value = std::variant<std::string, long long, bool, Alias>;

struct Raised {
  ScriptError error;
};

[[noreturn]] void raise(SourceLocation at, int number, std::string message) {
  throw Raised{ScriptError{number, std::move(message), at}};
}

// "/Users/alice/" as "Macintosh HD:Users:alice:"; a colon inside a name becomes "/".
std::string hfsPath(const std::string& posixPath) {
  std::string out(startupVolumeName);
  out += ':';
  for (std::size_t i = 1; i < posixPath.size(); ++i) {
    const char c = posixPath[i];
    out += c == '/' ? ':' : (c == ':' ? '/' : c);
  }
  return out;
}

// How a value is shown inside an error message.
std::string describe(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
  if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return "alias \"" + hfsPath(std::get<Alias>(value).posixPath) + "\"";
}

std::string asText(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return hfsPath(std::get<Alias>(value).posixPath);
}

// Text comparison ignores case, as AppleScript does unless told otherwise.
bool sameText(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const icu::UnicodeString left = icu::UnicodeString::fromUTF8(a);
  const icu::UnicodeString right = icu::UnicodeString::fromUTF8(b);
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT) == 0;
}

// Values of different classes are never equal.
bool equal(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const auto* text = std::get_if<std::string>(&a))
    return sameText(*text, std::get<std::string>(b));
  return a == b;
}

std::string withoutFinalLineEnd(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

class Evaluator {
 public:
  explicit Evaluator(const Environment& environment) : environment_(environment) {}

  RunResult run(const std::vector<Statement>& statements) {
    RunResult outcome;
    try {
      execute(statements);
      const std::optional<Value>& value = returned_ ? returnValue_ : result_;
      outcome.succeeded = true;
      if (value) outcome.result = asText(*value);
    } catch (Raised& raised) {
      outcome.error = std::move(raised.error);
    }
    return outcome;
  }

 private:
  void setResult(const Value& value) {
    result_ = value;
    variables_["result"] = value;
  }

  // Runs statements until one returns; true when that happened.
  bool execute(const std::vector<Statement>& statements) {
    for (const Statement& statement : statements) {
      if (execute(statement)) return true;
    }
    return false;
  }

  bool execute(const Statement& s) {
    switch (s.kind) {
      case Statement::Kind::Set: {
        Value value = evaluate(*s.value);
        variables_[s.variable] = value;
        setResult(value);
        return false;
      }
      case Statement::Kind::Expression:
        setResult(evaluate(*s.value));
        return false;
      case Statement::Kind::If:
        return execute(condition(*s.value) ? s.body : s.otherwise);
      case Statement::Kind::Try:
        try {
          return execute(s.body);
        } catch (Raised& raised) {
          if (!s.hasHandler) return false;
          if (!s.messageVariable.empty()) variables_[s.messageVariable] = raised.error.message;
          if (!s.numberVariable.empty()) {
            variables_[s.numberVariable] = static_cast<long long>(raised.error.number);
          }
          return execute(s.otherwise);
        }
      case Statement::Kind::Return:
        returned_ = true;
        if (s.value) returnValue_ = evaluate(*s.value);
        return true;
      case Statement::Kind::Error: {
        const int number = s.number ? errorNumber(*s.number) : errors::generic;
        std::string message = s.value
                                  ? asText(evaluate(*s.value))
                                  : "An error of type " + std::to_string(number) + " has occurred.";
        raise(s.location, number, std::move(message));
      }
    }
    return false;
  }

  bool condition(const Expression& e) {
    const Value value = evaluate(e);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag;
    raise(e.location, errors::cantMakeType,
          "Can\xE2\x80\x99t make " + describe(value) + " into type boolean.");
  }

  int errorNumber(const Expression& e) {
    const Value value = evaluate(e);
    if (const auto* number = std::get_if<long long>(&value)) {
      if (*number >= INT32_MIN && *number <= INT32_MAX) return static_cast<int>(*number);
    }
    raise(e.location, errors::cantMakeType,
          "Can\xE2\x80\x99t make " + describe(value) + " into type integer.");
  }

  std::string text(const Expression& e) { return asText(evaluate(e)); }

  Value evaluate(const Expression& e) {
    switch (e.kind) {
      case Expression::Kind::Text:
        return e.text;
      case Expression::Kind::Integer:
        return e.integer;
      case Expression::Kind::Boolean:
        return e.boolean;
      case Expression::Kind::Variable: {
        const auto found = variables_.find(e.text);
        if (found == variables_.end()) {
          raise(e.location, errors::undefinedVariable,
                "The variable " + e.text + " is not defined.");
        }
        return found->second;
      }
      case Expression::Kind::Concatenate: {
        const Value left = evaluate(*e.left);
        // Only text is joined here; AppleScript would make a list of anything else.
        if (!std::holds_alternative<std::string>(left)) {
          raise(e.location, errors::cantMakeType,
                "Can\xE2\x80\x99t make " + describe(left) + " into type text.");
        }
        return std::get<std::string>(left) + text(*e.right);
      }
      case Expression::Kind::Equals: {
        const bool same = equal(evaluate(*e.left), evaluate(*e.right));
        return e.negated ? !same : same;
      }
      case Expression::Kind::And:
        return condition(*e.left) && condition(*e.right);
      case Expression::Kind::Or:
        return condition(*e.left) || condition(*e.right);
      case Expression::Kind::Not:
        return !condition(*e.left);
      case Expression::Kind::QuotedForm:
        return shellQuoted(text(*e.left));
      case Expression::Kind::PosixPath: {
        const Value value = evaluate(*e.left);
        if (const auto* alias = std::get_if<Alias>(&value)) return alias->posixPath;
        raise(e.location, errors::cantGet,
              "Can\xE2\x80\x99t get POSIX path of " + describe(value) + ".");
      }
      case Expression::Kind::PathTo:
        return folder(e);
      case Expression::Kind::DoShellScript:
        return doShellScript(e);
    }
    raise(e.location, errors::syntax, "Unknown expression.");
  }

  Alias folder(const Expression& e) {
    if (e.domain == Domain::User) {
      if (!environment_.homeDirectory || environment_.homeDirectory->empty()) {
        raise(e.location, errors::folderNotFound, "Can\xE2\x80\x99t get the user domain folder.");
      }
      std::string home = *environment_.homeDirectory;
      while (home.size() > 1 && home.ends_with('/')) home.pop_back();
      if (home != "/") home += '/';
      switch (e.folder) {
        case Folder::ApplicationSupport:
          return Alias{home + "Library/Application Support/"};
        case Folder::Library:
          return Alias{home + "Library/"};
        case Folder::Home:
          return Alias{home};
      }
    }
    const std::string root = e.domain == Domain::System ? "/System/Library/" : "/Library/";
    switch (e.folder) {
      case Folder::ApplicationSupport:
        return Alias{root + "Application Support/"};
      case Folder::Library:
        return Alias{root};
      case Folder::Home:
        break;
    }
    raise(e.location, errors::folderNotFound,
          "Can\xE2\x80\x99t get the home folder of that domain.");
  }

  // Standard output without its final line end; a non-zero exit status raises an error with
  // that number and the command's error output.
  std::string doShellScript(const Expression& e) {
    const std::string command = text(*e.left);
    if (command.find('\0') != std::string::npos) {
      raise(e.location, errors::componentFailure, "The command contains a NUL character.");
    }
    if (environment_.shell == nullptr) {
      raise(e.location, errors::componentFailure, "No shell is available.");
    }
    std::string failure;
    std::optional<ShellResult> ran = environment_.shell->run(command, failure);
    if (!ran)
      raise(e.location, errors::componentFailure, "The shell could not be started: " + failure);
    if (ran->status != 0) {
      std::string message = withoutFinalLineEnd(std::move(ran->standardError));
      if (message.empty()) message = "The command exited with a non-zero status.";
      raise(e.location, ran->status, std::move(message));
    }
    return withoutFinalLineEnd(std::move(ran->standardOutput));
  }

  const Environment& environment_;
  std::map<std::string, Value> variables_;
  std::optional<Value> result_;
  bool returned_ = false;
  std::optional<Value> returnValue_;
};

}  // namespace

std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<Script> Script::compile(std::string_view source, ScriptError& error) {
  std::optional<Program> program = parse(source, error);
  if (!program) return std::nullopt;
  return Script(std::make_shared<const Program>(std::move(*program)));
}

RunResult Script::run(const Environment& environment) const {
  return Evaluator(environment).run(program_->run);
}

std::string describe(const ScriptError& error) {
  std::string out;
  if (error.location) {
    out =
        std::to_string(error.location->line) + ":" + std::to_string(error.location->column) + ": ";
  }
  return out + error.message + " (" + std::to_string(error.number) + ")";
}

}  // namespace kavrel::osa
