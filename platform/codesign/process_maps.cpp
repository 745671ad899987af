/*
 * Splits one line of a maps listing into a Mapping by peeling five space-separated tokens off the
 * front and keeping the remainder as the path. The fields are checked before the first one is
 * stored, so a refused line leaves the caller's Mapping as it was.
 */
#include "platform/codesign/process_maps.h"

#include "platform/posix/numbers.h"

namespace kavrel::codesign {
namespace {

bool nextToken(std::string_view& line, std::string_view& token) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const std::size_t end = line.find(' ');
  token = line.substr(0, end);
  // When no space is left, find gives npos: the token is then the rest of the line, and the line
  // becomes empty.
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return !token.empty();
}

}  // namespace

bool parseMapping(std::string_view line, Mapping& mapping) {
  std::string_view range, permissions, offset, device, inode;
  if (!nextToken(line, range) || !nextToken(line, permissions) || !nextToken(line, offset) ||
      !nextToken(line, device) || !nextToken(line, inode) || permissions.size() != 4) {
    return false;
  }
  const std::size_t dash = range.find('-');
  const std::size_t colon = device.find(':');
  if (dash == std::string_view::npos || colon == std::string_view::npos) return false;
  const auto start = posix::parseNumber<std::uint64_t>(range.substr(0, dash), 16);
  const auto end = posix::parseNumber<std::uint64_t>(range.substr(dash + 1), 16);
  const auto number = posix::parseNumber<unsigned long>(inode);
  if (!start || !end || !number || !posix::parseNumber<unsigned>(device.substr(0, colon), 16) ||
      !posix::parseNumber<unsigned>(device.substr(colon + 1), 16)) {
    return false;
  }
  mapping.start = *start;
  mapping.end = *end;
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  mapping.executable = permissions[2] == 'x';
  mapping.fileBacked = *number != 0;
  // The remainder is not split into tokens, so a path that contains spaces stays in one piece.
  mapping.path = line;
  return true;
}

bool isKernelMapping(const Mapping& mapping) {
  return !mapping.fileBacked && (mapping.path == "[vdso]" || mapping.path == "[vsyscall]");
}

}  // namespace kavrel::codesign
