#pragma once

// The compiled-script file format. A compiled script carries its checked source behind a
// fixed header:
//
//   offset  size  field
//        0     8  magic "KVOSASCR"
//        8     4  format version, little-endian (1)
//       12     4  flags, little-endian (0; anything else is refused)
//       16     8  source length in bytes, little-endian
//       24    32  SHA-256 of the source
//       56     n  the source, UTF-8, which compiled without error
//
// Raw source, a truncated or altered file and trailing bytes are all refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::osa {

inline constexpr std::string_view compiledScriptMagic = "KVOSASCR";
inline constexpr std::uint32_t compiledScriptVersion = 1;
inline constexpr std::size_t compiledScriptHeaderSize = 56;

// The file form of `source`. The caller has compiled it.
std::string encodeCompiledScript(std::string_view source);

// The source inside a compiled script, or empty when `bytes` are not one.
std::optional<std::string> decodeCompiledScript(std::string_view bytes);

}  // namespace kavrel::osa
