/*
 * Checks the life of an authorization reference and the order in which bad arguments are refused.
 * Each test makes its own reference and frees it, and asks isLiveAuthorization to see what a call
 * did to it.
 */
#include <gtest/gtest.h>

#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/service_management.h"

namespace kavrel::servicemanagement {
namespace {

constexpr AuthorizationFlags installFlags = kAuthorizationFlagInteractionAllowed |
                                            kAuthorizationFlagExtendRights |
                                            kAuthorizationFlagPreAuthorize;

TEST(Authorization, AReferenceWithNoRightsIsMadeAndFreedOnce) {
  // Interaction allowed is 1, extend rights 2 and pre-authorize 16, which add up to 19.
  static_assert(installFlags == 19);
  AuthorizationRef reference = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, installFlags, &reference),
            errAuthorizationSuccess);
  ASSERT_NE(reference, nullptr);
  EXPECT_TRUE(isLiveAuthorization(reference));
  EXPECT_EQ(AuthorizationFree(reference, kAuthorizationFlagDefaults), errAuthorizationSuccess);
  EXPECT_FALSE(isLiveAuthorization(reference));
  // The pointer dangles here, which is fine because the call compares its value and does not read
  // through it.
  EXPECT_EQ(AuthorizationFree(reference, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationFree(nullptr, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
}

TEST(Authorization, RefusesWhatItCannotHonour) {
  AuthorizationRef reference = nullptr;
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, installFlags, nullptr),
            errAuthorizationInvalidRef);
  // Bit 5 lies outside the accepted creation flags, so the call fails before it allocates
  // anything.
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 1u << 5, &reference),
            errAuthorizationInvalidFlags);
  EXPECT_EQ(reference, nullptr);
  // Rights and environments are opaque here; any pointer to one asks for something.
  int something = 0;
  // The cast pointer is compared with null and never read, so the address of an int will do.
  EXPECT_EQ(AuthorizationCreate(reinterpret_cast<const AuthorizationRights*>(&something), nullptr,
                                installFlags, &reference),
            errAuthorizationInvalidSet);
  EXPECT_EQ(
      AuthorizationCreate(nullptr, reinterpret_cast<const AuthorizationEnvironment*>(&something),
                          installFlags, &reference),
      errAuthorizationInvalidSet);
  EXPECT_EQ(reference, nullptr);

  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference),
            errAuthorizationSuccess);
  // Freeing accepts the destroy-rights flag alone. The flags are checked before the reference is
  // touched, so it is still live afterwards and can be freed properly.
  EXPECT_EQ(AuthorizationFree(reference, kAuthorizationFlagInteractionAllowed),
            errAuthorizationInvalidFlags);
  EXPECT_TRUE(isLiveAuthorization(reference));
  EXPECT_EQ(AuthorizationFree(reference, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  // A non-null address that AuthorizationCreate never returned is refused like a freed one,
  // without being deleted.
  int unknown = 0;
  EXPECT_EQ(AuthorizationFree(reinterpret_cast<AuthorizationRef>(&unknown), 0),
            errAuthorizationInvalidRef);
}

}  // namespace
}  // namespace kavrel::servicemanagement
