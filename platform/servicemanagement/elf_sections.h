#pragma once

// Sections of a 64-bit little-endian ELF executable, read from its bytes: where the helper
// carries its information property list and its launchd job description. Every offset and
// size is checked against the file before it is used.

#include <optional>
#include <string_view>

namespace kavrel::servicemanagement {

enum class ElfSectionStatus {
  found,
  missing,    // a well-formed file without that section
  malformed,  // not a 64-bit little-endian ELF file, or headers that do not fit it
};

struct ElfSection {
  ElfSectionStatus status = ElfSectionStatus::malformed;
  std::string_view content;  // into the bytes given, when found
};

// The one section named `name` in `file`. Two sections of that name count as malformed, so
// that what is checked and what is used cannot differ.
ElfSection elfSection(std::string_view file, std::string_view name);

}  // namespace kavrel::servicemanagement
