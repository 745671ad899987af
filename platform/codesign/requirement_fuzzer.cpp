// Any text, compiled as a requirement and evaluated: never a crash, never deep recursion.

#include <cstdint>
#include <string_view>

#include "platform/codesign/requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrel::codesign;
  Requirement requirement;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Requirement::create(text, requirement, &error) == Status::success) {
    (void)requirement.isSatisfiedBy({"com.tamsel.kavrel", "KAVRELTEAM", true});
    (void)requirement.isSatisfiedBy({"", std::nullopt, false});
  }
  return 0;
}
