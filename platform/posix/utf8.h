#pragma once

// Strict UTF-8: what the IPC runtime, the script compiler, the user-name rule and the helper's
// reading of tool output accept as text. Ill-formed means a stray or missing continuation
// byte, an overlong form, a surrogate, or a value beyond U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrel::posix {

bool isValidUtf8(std::string_view text);

// The scalar value that starts at `offset` in `text`, with `offset` moved past it; for
// ill-formed bytes a negative value, with `offset` moved past them. `offset` must be below
// `text.size()`, and `text` no longer than INT32_MAX bytes.
std::int32_t nextScalar(std::string_view text, std::size_t& offset);

}  // namespace kavrel::posix
