#pragma once

// The file reads this library makes beyond the shared wrappers in platform/posix: exact
// reads at an offset, and whole small files below a folder.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::codesign::io {

// Reads exactly buffer.size() bytes at offset; false on error or end of file.
bool preadExactly(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// The whole file at path below directory, at most limit bytes; false on error or when
// there is more.
bool readSmallFile(int directory, const char* path, std::string& contents, std::size_t limit);

// Bytes as the text that posix::writeAll takes.
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kavrel::codesign::io
