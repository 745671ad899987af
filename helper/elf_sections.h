/*
 * Loads the whole file into memory and walks from the ELF header to the section name table, then
 * through the section headers until a name matches. Every range is checked against the file's size
 * before it is read, and a range that does not fit ends in no result or a skipped candidate.
 */
#pragma once

// Reads a section of a 64-bit ELF file, for the tests that check what the helper carries.

#include <elf.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "helper/test_folder.h"

namespace kavrel::helper::testing {

// The bytes of the named section of a 64-bit ELF file, or nothing.
inline std::optional<std::string> sectionOf(const std::string& file, std::string_view name) {
  const std::string bytes = contentOf(file);
  // Subtracting rather than adding keeps a huge size from wrapping round. In a 100-byte file,
  // offset 90 with size 20 is refused because 20 exceeds the 10 bytes left.
  auto at = [&](size_t offset, size_t size) -> const char* {
    return offset <= bytes.size() && size <= bytes.size() - offset ? bytes.data() + offset
                                                                   : nullptr;
  };
  Elf64_Ehdr header;
  const char* start = at(0, sizeof header);
  if (start == nullptr || std::memcmp(start, ELFMAG, SELFMAG) != 0) return std::nullopt;
  std::memcpy(&header, start, sizeof header);
  // The entry size must match because section() steps through the table by sizeof(Elf64_Shdr).
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return std::nullopt;
  }
  auto section = [&](size_t index) -> std::optional<Elf64_Shdr> {
    const char* entry = at(header.e_shoff + index * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
    if (entry == nullptr) return std::nullopt;
    Elf64_Shdr result;
    // Copied out because the entry's place in the buffer need not be aligned for the structure.
    std::memcpy(&result, entry, sizeof result);
    return result;
  };
  const std::optional<Elf64_Shdr> names = section(header.e_shstrndx);
  if (!names) return std::nullopt;
  for (size_t index = 0; index < header.e_shnum; ++index) {
    const std::optional<Elf64_Shdr> candidate = section(index);
    if (!candidate || candidate->sh_name >= names->sh_size) return std::nullopt;
    const char* candidateName = at(names->sh_offset + candidate->sh_name, name.size() + 1);
    if (candidateName == nullptr || std::string_view(candidateName) != name) continue;
    const char* content = at(candidate->sh_offset, candidate->sh_size);
    if (content == nullptr) return std::nullopt;
    return std::string(content, candidate->sh_size);
  }
  return std::nullopt;
}

}  // namespace kavrel::helper::testing
