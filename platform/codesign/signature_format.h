#pragma once

// The on-disk form of a code signature. A signed executable is its code followed by the
// signature block, which the loader ignores:
//
//   code (codeLimit bytes) | code directory | CMS signature (DER) | trailer
//
// The trailer is fixed-size and ends the file, like the one Linux appends to signed kernel
// modules: version (1 byte), three zero bytes, the code directory's and the CMS
// signature's lengths (big-endian 32-bit), then the magic text. The CMS signature is a
// detached signature over the code directory bytes; the code directory names the code and
// binds it by the SHA-256 of its bytes.
//
// Code directory, big-endian:
//   magic "KVCD" | version 2 (2 bytes) | hash type (1 byte, 2 = SHA-256) | hash size (1 byte)
//   | flags (4 bytes) | codeLimit (8 bytes) | identifier length (1 byte) | identifier
//   | team identifier length (1 byte, 0 = no team) | team identifier | hash
// Version 1, written before the flags existed, has no flags field and is read as flags 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::codesign::format {

inline constexpr std::string_view trailerMagic = "~Kavrel signature appended~\n";
inline constexpr std::size_t trailerSize = 12 + trailerMagic.size();
inline constexpr std::uint8_t trailerVersion = 1;

inline constexpr std::uint8_t hashTypeSha256 = 2;
inline constexpr std::size_t sha256Size = 32;
using Sha256 = std::array<std::uint8_t, sha256Size>;

inline constexpr std::size_t maxIdentifierSize = 255;
inline constexpr std::size_t maxTeamIdentifierSize = 64;
inline constexpr std::size_t maxCodeDirectorySize =
    4 + 2 + 1 + 1 + 4 + 8 + 1 + maxIdentifierSize + 1 + maxTeamIdentifierSize + sha256Size;
inline constexpr std::size_t maxCmsSize = 64 * 1024;

// A code-signing identifier: 1 to 255 printable ASCII characters, no spaces.
bool isValidIdentifier(std::string_view identifier);
// A team identifier: 1 to 64 printable ASCII characters, no spaces.
bool isValidTeamIdentifier(std::string_view team);

// The code directory's flags, as the platform numbers them. Only these are known; a
// directory with any other bit set is malformed.
inline constexpr std::uint32_t runtimeFlag = 0x10000;  // kSecCodeSignatureRuntime (codesign.h)
inline constexpr std::uint32_t knownFlags = runtimeFlag;

struct CodeDirectory {
  std::string identifier;
  std::optional<std::string> teamIdentifier;
  std::uint64_t codeLimit = 0;  // how many bytes from the start the hash covers
  Sha256 hash{};
  std::uint32_t flags = 0;
};

// The encoded form; the identifiers must be valid.
std::vector<std::uint8_t> encode(const CodeDirectory& directory);
// Strict decoding: every field checked, nothing left over; nullopt when malformed.
std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes);

// Where the parts of a signature block lie in a file.
struct Layout {
  std::uint64_t codeLimit = 0;  // also the offset of the code directory
  std::uint32_t codeDirectorySize = 0;
  std::uint32_t cmsSize = 0;
  std::uint64_t blockOffset() const { return codeLimit; }
  std::uint64_t blockSize() const {
    return std::uint64_t{codeDirectorySize} + cmsSize + trailerSize;
  }
};

enum class TrailerState {
  absent,     // no signature: the file does not end with the magic
  malformed,  // the magic is there but the trailer does not describe a block that fits
  present,
};

// Reads the trailer, the last trailerSize bytes of a file of fileSize bytes.
TrailerState parseTrailer(std::uint64_t fileSize, std::span<const std::uint8_t> trailer,
                          Layout& layout);
std::array<std::uint8_t, trailerSize> encodeTrailer(std::uint32_t codeDirectorySize,
                                                    std::uint32_t cmsSize);

}  // namespace kavrel::codesign::format
