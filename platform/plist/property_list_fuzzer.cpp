// Any bytes: the reader answers without crashing, and what it accepts it writes in a form
// it reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/plist/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  kavrel::plist::Value value;
  std::string error;
  if (!kavrel::plist::parse(xml, value, error)) return 0;
  const std::string written = kavrel::plist::write(value);
  kavrel::plist::Value again;
  if (!kavrel::plist::parse(written, again, error) || kavrel::plist::write(again) != written) {
    std::abort();
  }
  return 0;
}
