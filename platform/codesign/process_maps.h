#pragma once

// One line of /proc/<pid>/maps, as the dynamic validity check reads a guest's code.

#include <cstdint>
#include <string_view>

namespace kavrel::codesign {

// "start-end perms offset major:minor inode   path".
// The device and inode the maps show are the file system's own, which on an overlay differ
// from what stat(2) says of the same file; the file itself is therefore looked at through
// /proc/<pid>/map_files, which stat follows to the mapped file as any path would.
struct Mapping {
  bool executable = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool fileBacked = false;  // a non-zero inode
  std::string_view path;    // into the line; empty for an anonymous mapping
};

// False for a line not of that form (every number whole, in its base).
bool parseMapping(std::string_view line, Mapping& mapping);

// Code the kernel itself maps into every process.
bool isKernelMapping(const Mapping& mapping);

}  // namespace kavrel::codesign
