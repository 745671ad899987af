// Any bytes as a helper executable: the section reader answers without reading outside
// them, and a section it finds lies inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/servicemanagement/elf_sections.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"__info_plist", "__launchd_plist", ".shstrtab", ""}) {
    const kavrel::servicemanagement::ElfSection section =
        kavrel::servicemanagement::elfSection(file, name);
    if (section.status == kavrel::servicemanagement::ElfSectionStatus::found &&
        (section.content.data() < file.data() ||
         section.content.data() + section.content.size() > file.data() + file.size())) {
      std::abort();
    }
  }
  return 0;
}
