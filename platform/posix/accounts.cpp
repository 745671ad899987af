/*
 * Looks up accounts, the real user's home and group lists in the system's databases. Lookups by
 * name and by id share one loop that enlarges its buffer until the entry fits, then copies the
 * entry into an Account that owns its strings. A missing entry and a failed lookup both come back
 * as nothing.
 */
#include "platform/posix/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavrel::posix {
namespace {

constexpr std::size_t kLargestBuffer = 1U << 20;

// `lookup` is called again after each growth, so it must be repeatable. From 16384 bytes the
// buffer goes to 32768, 65536 and on to kLargestBuffer; an entry too large even for that gives
// nothing.
template <typename Lookup>
std::optional<Account> lookUp(std::size_t firstBufferSize, Lookup lookup) {
  if (firstBufferSize == 0) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    firstBufferSize = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  }
  std::vector<char> buffer(firstBufferSize);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == EINTR) continue;
    if (error == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(std::min(buffer.size() * 2, kLargestBuffer));
      continue;
    }
    // No error with a null `found` is how these calls report that there is no such entry.
    if (error != 0 || found == nullptr) return std::nullopt;
    // The fields point into `buffer`, which dies with this function, so they are copied. A null
    // field becomes an empty string.
    auto text = [](const char* field) { return field != nullptr ? std::string(field) : ""; };
    return Account{entry.pw_uid, entry.pw_gid, text(entry.pw_name), text(entry.pw_dir),
                   text(entry.pw_shell)};
  }
}

}  // namespace

std::optional<Account> accountForName(const std::string& name, std::size_t firstBufferSize) {
  // c_str() would end at an embedded NUL, so "root\0x" would otherwise find root.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  return lookUp(firstBufferSize,
                [&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
                  return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
                });
}

std::optional<Account> accountForUid(uid_t uid, std::size_t firstBufferSize) {
  return lookUp(firstBufferSize,
                [uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
                  return ::getpwuid_r(uid, entry, buffer, size, found);
                });
}

std::optional<std::string> realUserHome() {
  std::optional<Account> account = accountForUid(::getuid());
  if (!account || !account->home.starts_with('/')) return std::nullopt;
  return std::move(account->home);
}

std::optional<std::vector<gid_t>> groupsOf(const Account& account) {
  std::vector<gid_t> groups(32);
  // Bounds the retries: doubling from 32, the eighth attempt has room for at least 4096 groups.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int found = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &found) >= 0) {
      groups.resize(static_cast<std::size_t>(found));
      return groups;
    }
    // Too small: `found` now holds the number needed (glibc), else try twice as many.
    groups.resize(std::max(static_cast<std::size_t>(found), groups.size() * 2));
  }
  return std::nullopt;
}

}  // namespace kavrel::posix
