/*
 * Resolves a login name to its user id through getpwnam_r, retrying with a larger buffer when
 * needed.
 */
#include "helper/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavrel::helper {

std::optional<uid_t> accountUserId(const std::string& name) {
  // c_str() would end at an embedded NUL and look up a shorter name.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // From 4096 bytes, eight doublings reach 1 MiB; ERANGE then yields nothing.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->pw_uid;
  }
}

}  // namespace kavrel::helper
