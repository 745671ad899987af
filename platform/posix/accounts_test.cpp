/*
 * Runs the lookups against the machine's own user and group databases. The tests therefore rely on
 * a root account with id 0 and on an entry for the user running them.
 */
#include "platform/posix/accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace kavrel::posix {
namespace {

TEST(AccountsTest, FindsAnAccountByNameAndByIdWhateverTheFirstBuffer) {
  // 0 takes the system's suggested size; 1 and 7 bytes are too small for root's strings and force
  // the buffer to grow.
  for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(first);
    const std::optional<Account> byName = accountForName("root", first);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->uid, 0u);
    EXPECT_EQ(byName->gid, 0u);
    EXPECT_EQ(byName->name, "root");
    EXPECT_FALSE(byName->home.empty());
    const std::optional<Account> byId = accountForUid(0, first);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->name, "root");
    EXPECT_EQ(byId->home, byName->home);
    EXPECT_EQ(byId->shell, byName->shell);
  }
  const std::optional<Account> self = accountForUid(::geteuid());
  ASSERT_TRUE(self);
  EXPECT_EQ(accountForName(self->name)->uid, ::geteuid());
}

TEST(AccountsTest, FindsNothingForNamesAndIdsWithoutAnAccount) {
  // The last name is six characters long with a NUL after "root"; cut at the NUL it would wrongly
  // match root.
  for (const std::string& name :
       {std::string(), std::string("no-such-user-kavrel"), std::string("root\0x", 6)}) {
    EXPECT_FALSE(accountForName(name)) << name;
  }
  EXPECT_FALSE(accountForUid(4000000000u));
}

TEST(AccountsTest, GivesTheRealUsersHome) {
  const std::optional<Account> self = accountForUid(::getuid());
  ASSERT_TRUE(self);
  // Follows the rule in realUserHome(), so the test holds whatever home the running user has.
  if (self->home.starts_with('/')) {
    EXPECT_EQ(realUserHome(), self->home);
  } else {
    EXPECT_FALSE(realUserHome());
  }
}

TEST(AccountsTest, ListsTheGroupsWithThePrimaryOne) {
  const std::optional<Account> root = accountForName("root");
  ASSERT_TRUE(root);
  const std::optional<std::vector<gid_t>> groups = groupsOf(*root);
  ASSERT_TRUE(groups);
  EXPECT_NE(std::find(groups->begin(), groups->end(), 0u), groups->end());
  // The group list is built from the name and group id passed in, without an entry in the user
  // database, so only the primary group remains.
  Account stranger{4000000000u, 4000000001u, "no-such-user-kavrel", "/", "/bin/sh"};
  EXPECT_EQ(groupsOf(stranger), std::vector<gid_t>{4000000001u});
}

}  // namespace
}  // namespace kavrel::posix
