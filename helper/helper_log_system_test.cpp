// What the helper says in the unified log, read as an administrator reads it: `log show`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::helper {
namespace {

using sandbox::testing::asUser;
using sandbox::testing::logged;
using sandbox::testing::run;
using sandbox::testing::waitUntilLogged;
using ::testing::HasSubstr;
using ::testing::Not;

// The constants below are built from this one, so it has to stay first: strings in one source file
// are initialised in the order they are defined.
const std::string staged = "/usr/local/libexec/kavrel/";
const std::string client = staged + "kavrel_helper_test_client";
const std::string unauthorizedClient = staged + "kavrel_helper_test_client_unauthorized";
const std::string helper = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
// Narrower predicates are made by appending to this one with AND, so it must remain a single plain
// comparison.
const std::string ofTheHelper = "subsystem == \"com.kavrel.app.helper\"";

TEST(HelperLog, ARefusedClientIsLoggedWithItsPidExecutableAndTheCheck) {
  servicemanagement::testing::blessHelper();
  const std::string unsignedClient = "/tmp/unsigned-client";
  ASSERT_EQ(run({"/bin/cp", KAVREL_UNSIGNED_CLIENT, unsignedClient}).status, 0);
  const std::string predicate = ofTheHelper + " AND category == \"authorization\"";
  struct Case {
    std::vector<std::string> argv;
    std::string check;
  };
  // Each case reaches a different check: the unsigned copy fails at the signature, while the
  // second client gets past that and is refused for its identifier alone.
  for (const Case& c : {
           Case{{unsignedClient, "connect", "/var/run/launchd/system", "com.kavrel.app.helper"},
                "not validly signed, or fails the client signature requirement"},
           Case{{unauthorizedClient, "ping"}, "identifier not among the allowed clients"},
       }) {
    const auto refused = run(c.argv);
    EXPECT_THAT(refused.out, ::testing::StartsWith("error")) << refused.err;
    // Neither client is started through asUser, hence uid 0; the first case looks for "uid 0
    // (/tmp/unsigned-client): not validly signed, or fails the client signature requirement".
    EXPECT_TRUE(waitUntilLogged(predicate, "uid 0 (" + c.argv[0] + "): " + c.check))
        << logged(predicate);
  }
  // The E column marks the error type, so a refusal logged at a lower level would fail here.
  EXPECT_THAT(logged(predicate), HasSubstr(" E  com.kavrel.app.helper["));
}

TEST(HelperLog, RequestsWithTheirCallerAndOutcomeAndTheRuleWithTheUserPrivate) {
  servicemanagement::testing::blessHelper();
  ASSERT_EQ(run({client, "install", "alice"}, asUser("alice")).out, "true\n");
  // alice may have a rule for her own account only, so asking for root is refused although the
  // client program itself is authorized.
  ASSERT_EQ(run({client, "install", "root"}, asUser("alice")).out,
            "false: The Wakelatch installation request is invalid.\n");
  // Entries may become readable later than the reply, so wait for one from the second request
  // before taking the single snapshot that the checks below share.
  ASSERT_TRUE(waitUntilLogged(ofTheHelper, "rule for <private> refused: not the client's account"));
  const std::string lines = logged(ofTheHelper);
  EXPECT_THAT(lines, HasSubstr("[com.kavrel.app.helper:requests] "
                               "installWakelatchConfigurationForUser:reply: from pid "));
  EXPECT_THAT(lines, HasSubstr(" uid 501: succeeded"));
  EXPECT_THAT(lines, HasSubstr(" uid 501: failed: The Wakelatch installation request is invalid."));
  EXPECT_THAT(lines, HasSubstr("rule written for <private> (uid 501) at "
                               "/private/etc/sudoers.d/kavrel_wakelatch"));
  EXPECT_THAT(lines, HasSubstr("[com.kavrel.app.helper:lifecycle] serving com.kavrel.app.helper"));
  // Checked over the whole snapshot, so a name leaking through any other message of the helper
  // fails too; uid 501 is what identifies the account instead.
  EXPECT_THAT(lines, Not(HasSubstr("alice")));
}

TEST(HelperLog, AStartWithoutItsSocketSaysWhyAndExits) {
  servicemanagement::testing::blessHelper();
  // Started by hand, not by launchd: there is no socket to check in.
  const auto started = run({helper}, sandbox::testing::RunOptions{});
  EXPECT_EQ(started.status, 1);
  // The text ends at the colon because the reason that follows is not pinned down here.
  EXPECT_TRUE(waitUntilLogged(ofTheHelper + " AND messageType == fault",
                              "not serving: cannot check in for com.kavrel.app.helper: "));
}

}  // namespace
}  // namespace kavrel::helper
