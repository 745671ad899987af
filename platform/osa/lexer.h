#pragma once

// Splits AppleScript source into tokens. Comments (`--`, `#`, nested `(* … *)`) and `¬`
// continuations disappear here; line ends stay, since they end statements.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osa/script_error.h"

namespace kavrel::osa {

struct Token {
  enum class Kind {
    Word,     // identifier or keyword; `text` is lower-cased, `spelling` as written
    Text,     // string literal; `text` holds the value, escapes resolved
    Integer,  // decimal digits
    Symbol,   // & ( ) = ≠ -
    EndOfLine,
    EndOfScript,
  };
  Kind kind = Kind::EndOfScript;
  std::string text;
  std::string spelling;
  SourceLocation location;
};

// The tokens of `source`, ending with one EndOfScript token, or the first lexical error.
// `source` must be valid UTF-8 (see `validateUtf8`).
std::optional<std::vector<Token>> tokenize(std::string_view source, ScriptError& error);

// Fails with a located syntax error at the first byte that is not valid UTF-8 or is NUL.
bool validateUtf8(std::string_view source, ScriptError& error);

}  // namespace kavrel::osa
