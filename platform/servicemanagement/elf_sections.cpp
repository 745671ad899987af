/*
 * Finds one named section in an ELF image held in memory. elfSection checks the file header, works
 * out the section count and the index of the name table, then compares section names with the one
 * asked for. File bytes are reached through range, and structures are copied out with memcpy
 * because the image need not be aligned for them. The content returned is a view, so the caller's
 * bytes must outlive it.
 */
#include "platform/servicemanagement/elf_sections.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace kavrel::servicemanagement {
namespace {

// `size` bytes at `offset`, when the file holds them.
std::optional<std::string_view> range(std::string_view file, std::uint64_t offset,
                                      std::uint64_t size) {
  // Subtracting after the first test cannot wrap, while offset + size could: with 100 bytes,
  // offset 90 and size 20, 20 > 10 refuses.
  if (offset > file.size() || size > file.size() - offset) return std::nullopt;
  return file.substr(offset, size);
}

std::optional<Elf64_Shdr> sectionHeader(std::string_view file, const Elf64_Ehdr& header,
                                        std::uint64_t index) {
  // Keeps the sum below from wrapping round to an offset inside the file.
  if (index > (UINT64_MAX - header.e_shoff) / sizeof(Elf64_Shdr)) return std::nullopt;
  const auto bytes = range(file, header.e_shoff + index * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
  if (!bytes) return std::nullopt;
  Elf64_Shdr section;
  std::memcpy(&section, bytes->data(), sizeof section);
  return section;
}

}  // namespace

ElfSection elfSection(std::string_view file, std::string_view name) {
  ElfSection malformed;
  const auto headerBytes = range(file, 0, sizeof(Elf64_Ehdr));
  if (!headerBytes || std::memcmp(headerBytes->data(), ELFMAG, SELFMAG) != 0) return malformed;
  Elf64_Ehdr header;
  std::memcpy(&header, headerBytes->data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff == 0) {
    return malformed;
  }
  // Past SHN_LORESERVE sections the count and the names' index live in section 0.
  std::uint64_t count = header.e_shnum;
  std::uint64_t namesIndex = header.e_shstrndx;
  if (count == 0 || namesIndex == SHN_XINDEX) {
    const auto first = sectionHeader(file, header, 0);
    if (!first) return malformed;
    if (count == 0) count = first->sh_size;
    if (namesIndex == SHN_XINDEX) namesIndex = first->sh_link;
  }
  // Dividing bounds the count without a product that could wrap: 1000 bytes with e_shoff 800 leave
  // 200 / 64 = 3 headers, so 4 are refused. std::min makes the room zero when e_shoff lies past
  // the end.
  if (count == 0 || namesIndex >= count ||
      count > (file.size() - std::min<std::uint64_t>(header.e_shoff, file.size())) /
                  sizeof(Elf64_Shdr)) {
    return malformed;
  }
  const auto namesHeader = sectionHeader(file, header, namesIndex);
  if (!namesHeader || namesHeader->sh_type != SHT_STRTAB) return malformed;
  const auto names = range(file, namesHeader->sh_offset, namesHeader->sh_size);
  if (!names) return malformed;

  ElfSection result;
  result.status = ElfSectionStatus::missing;
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto section = sectionHeader(file, header, index);
    if (!section || section->sh_name >= names->size()) return malformed;
    const std::string_view rest = names->substr(section->sh_name);
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return malformed;
    if (rest.substr(0, end) != name) continue;
    // The walk goes on after a match so that a second one is noticed. SHT_NOBITS sections occupy
    // no file bytes, so there is no content to return.
    if (result.status == ElfSectionStatus::found || section->sh_type == SHT_NOBITS) {
      return malformed;
    }
    const auto content = range(file, section->sh_offset, section->sh_size);
    if (!content) return malformed;
    result = {ElfSectionStatus::found, *content};
  }
  return result;
}

}  // namespace kavrel::servicemanagement
