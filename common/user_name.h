#pragma once

#include <string_view>

namespace kavrel {

// The user-name rule shared by the helper and the installer. A name is safe when it is
// valid UTF-8, not empty, at most 128 user-perceived characters (extended grapheme
// clusters) long, and every character is a letter (its first scalar is Alphabetic), a
// number (its first scalar has a Numeric_Type), or exactly ".", "_" or "-", and no ASCII
// scalar hides after the start of a character. Invalid UTF-8 is refused: it cannot name a
// user.
bool isSafeUserName(std::string_view name);

}  // namespace kavrel
