/*
 * Runs elfSection on the built helper executable and on damaged copies of it. The intact file must
 * yield the two property lists exactly as they stand in the source tree; the copies, each with one
 * header field changed or the end cut off, must come back malformed. The paths come from the build
 * as KAVREL_HELPER_EXECUTABLE and KAVREL_SOURCE_DIR.
 */
#include "platform/servicemanagement/elf_sections.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace kavrel::servicemanagement {
namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sourceFile(const std::string& name) {
  return contentOf(std::string(KAVREL_SOURCE_DIR) + "/" + name);
}

TEST(ElfSections, FindsTheHelpersEmbeddedLists) {
  const std::string helper = contentOf(KAVREL_HELPER_EXECUTABLE);
  const ElfSection info = elfSection(helper, "__info_plist");
  ASSERT_EQ(info.status, ElfSectionStatus::found);
  EXPECT_EQ(info.content, sourceFile("helper/Info.plist"));
  const ElfSection job = elfSection(helper, "__launchd_plist");
  ASSERT_EQ(job.status, ElfSectionStatus::found);
  EXPECT_EQ(job.content, sourceFile("helper/launchd.plist"));
  EXPECT_EQ(elfSection(helper, "__no_such_section").status, ElfSectionStatus::missing);
  // A prefix of a real name is not that name.
  EXPECT_EQ(elfSection(helper, "__info").status, ElfSectionStatus::missing);
}

// `file` must hold at least a whole ELF header, as the copy does not check its length.
Elf64_Ehdr headerOf(const std::string& file) {
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  return header;
}

// Takes the file by value, so each case starts from an undamaged helper.
std::string withHeader(std::string file, const Elf64_Ehdr& header) {
  std::memcpy(file.data(), &header, sizeof header);
  return file;
}

TEST(ElfSections, RefusesFilesWhoseHeadersDoNotFit) {
  const std::string helper = contentOf(KAVREL_HELPER_EXECUTABLE);
  const Elf64_Ehdr header = headerOf(helper);
  Elf64_Ehdr farSections = header;
  // Ten bytes remain after e_shoff, less than one 64-byte section header, so there is room for
  // none.
  farSections.e_shoff = helper.size() - 10;
  Elf64_Ehdr hugeCount = header;
  hugeCount.e_shnum = 0xffff;
  Elf64_Ehdr badNames = header;
  // One past the last section: with 30 sections the valid indexes end at 29.
  badNames.e_shstrndx = static_cast<Elf64_Half>(header.e_shnum);
  Elf64_Ehdr bigEndian = header;
  bigEndian.e_ident[EI_DATA] = ELFDATA2MSB;
  Elf64_Ehdr overflowing = header;
  // Nine below 2^64, so adding even one header's size would wrap round to a small offset.
  overflowing.e_shoff = ~Elf64_Off{0} - 8;
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"not ELF", std::string(4096, 'x')},
      {"header only", helper.substr(0, sizeof(Elf64_Ehdr))},
      {"cut before the section headers", helper.substr(0, header.e_shoff + 8)},
      {"section headers past the end", withHeader(helper, farSections)},
      {"more sections than the file holds", withHeader(helper, hugeCount)},
      {"names index out of range", withHeader(helper, badNames)},
      {"big-endian", withHeader(helper, bigEndian)},
      {"offset that overflows", withHeader(helper, overflowing)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elfSection(c.file, "__info_plist").status, ElfSectionStatus::malformed) << c.name;
  }
}

TEST(ElfSections, RefusesASectionWhoseContentLiesOutsideTheFile) {
  std::string helper = contentOf(KAVREL_HELPER_EXECUTABLE);
  const Elf64_Ehdr header = headerOf(helper);
  const std::string_view content = elfSection(helper, "__info_plist").content;
  const auto contentOffset = static_cast<Elf64_Off>(content.data() - helper.data());
  for (Elf64_Half index = 0; index < header.e_shnum; ++index) {
    Elf64_Shdr section;
    const std::size_t at = header.e_shoff + index * sizeof section;
    std::memcpy(&section, helper.data() + at, sizeof section);
    // The reader does not tell which header it used, so it is found again by its offset and size.
    if (section.sh_offset != contentOffset || section.sh_size != content.size()) continue;
    // The content starts after the ELF header, so a size equal to the whole file must run past its
    // end. The offset stays valid, which leaves the size as the only reason to refuse.
    section.sh_size = helper.size();
    std::memcpy(helper.data() + at, &section, sizeof section);
  }
  EXPECT_EQ(elfSection(helper, "__info_plist").status, ElfSectionStatus::malformed);
}

}  // namespace
}  // namespace kavrel::servicemanagement
