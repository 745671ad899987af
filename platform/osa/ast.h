#pragma once

// The parsed form of a script: the statements of its run handler.

#include <memory>
#include <string>
#include <vector>

#include "platform/osa/script_error.h"

namespace kavrel::osa {

// Folders that `path to` knows, and the domains it looks them up in.
enum class Folder { ApplicationSupport, Library, Home };
enum class Domain { User, Local, System };

struct Expression {
  enum class Kind {
    Text,           // text
    Integer,        // integer
    Boolean,        // boolean
    Variable,       // text: the lower-cased name
    Concatenate,    // left & right
    Equals,         // left = right; `negated` for is not / ≠
    And,            // left and right
    Or,             // left or right
    Not,            // not left
    QuotedForm,     // quoted form of left
    PosixPath,      // POSIX path of left
    PathTo,         // path to `folder` from `domain`
    DoShellScript,  // do shell script left
  };
  Kind kind = Kind::Text;
  SourceLocation location;
  std::string text;
  long long integer = 0;
  bool boolean = false;
  bool negated = false;
  Folder folder = Folder::ApplicationSupport;
  Domain domain = Domain::User;
  int depth = 1;  // of the tree below and including this node
  std::unique_ptr<Expression> left;
  std::unique_ptr<Expression> right;
};

struct Statement {
  enum class Kind {
    Set,         // set `variable` to value
    If,          // if value then body else otherwise
    Try,         // try body on error otherwise; `hasHandler` tells whether `on error` is there
    Return,      // return [value]
    Error,       // error [value] [number number]
    Expression,  // value, for its effect (do shell script …)
  };
  Kind kind = Kind::Expression;
  SourceLocation location;
  std::string variable;
  std::unique_ptr<Expression> value;
  std::unique_ptr<Expression> number;
  std::vector<Statement> body;
  std::vector<Statement> otherwise;
  bool hasHandler = false;
  std::string messageVariable;  // on error <messageVariable>
  std::string numberVariable;   // on error … number <numberVariable>
};

}  // namespace kavrel::osa
