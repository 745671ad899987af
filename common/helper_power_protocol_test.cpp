#include "common/helper_power_protocol.h"

#include <gtest/gtest.h>

namespace kavrel {
namespace {

// The installer's declaration must be a subset of the helper's with identical signatures,
// or its calls would be refused by the helper's dispatch.
TEST(HelperPowerProtocol, InstallerDeclarationIsASubsetOfTheHelpers) {
  for (const OperationDeclaration& mine : installer::HelperPowerProtocol::declaration.operations) {
    const OperationDeclaration* theirs =
        helper::HelperPowerProtocol::declaration.find(mine.selector);
    ASSERT_NE(theirs, nullptr) << mine.selector;
    EXPECT_TRUE(std::ranges::equal(mine.arguments, theirs->arguments)) << mine.selector;
    EXPECT_TRUE(std::ranges::equal(mine.reply, theirs->reply)) << mine.selector;
  }
  EXPECT_EQ(installer::HelperPowerProtocol::declaration.find(selectors::setSleepLockEnabled),
            nullptr);
  // A selector is found by its whole text.
  EXPECT_EQ(helper::HelperPowerProtocol::declaration.find("pingWithReply"), nullptr);
}

}  // namespace
}  // namespace kavrel
