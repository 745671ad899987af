#pragma once

// The user database, read with the reentrant calls and as large a buffer as an entry needs.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::posix {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// The entry for a login name or a user id; nothing when there is none or the database cannot
// be read. `firstBufferSize` is where the buffer starts (0: the system's suggestion); it
// doubles, up to 1 MiB, for as long as the entry does not fit.
std::optional<Account> accountForName(const std::string& name, std::size_t firstBufferSize = 0);
std::optional<Account> accountForUid(uid_t uid, std::size_t firstBufferSize = 0);

// The home folder of the real user, from the user database rather than the environment;
// nothing when there is no entry or its folder is not an absolute path.
std::optional<std::string> realUserHome();

// The groups `account` belongs to, its primary group included, as setgroups(2) takes them;
// nothing when the group database cannot be read.
std::optional<std::vector<gid_t>> groupsOf(const Account& account);

}  // namespace kavrel::posix
