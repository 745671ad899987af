// The client check as the helper runs it, inside the sandbox: the platform's anchor at its
// path, programs signed by the build, and the default settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/ping_service.h"
#include "helper/client_authorization.h"
#include "platform/codesign/testing.h"
#include "platform/xpc/listener.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::helper {
namespace {

// Accepts what the check with the default settings accepts, as the helper's delegate does.
class CheckingDelegate final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    if (!isAuthorizedClient(*c)) return false;
    c->setExportedInterface(xpc::Interface::withProtocol<HelperPowerProtocol>());
    c->setExportedObject(std::make_shared<kavrel::testing::PingService>());
    c->resume();
    return true;
  }
};

const std::string signedClient = KAVREL_BUILD_SIGNED_CLIENT;

TEST(ClientAuthorizationSystem, TheBuildSignsClientsThatThePlatformAnchorVouchesFor) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  auto verified = sandbox::testing::run(
      {"/usr/bin/codesign", "--verify", "-R", clientSignatureRequirementText(), signedClient});
  EXPECT_EQ(verified.status, 0) << verified.err;
  auto shown = sandbox::testing::run({"/usr/bin/codesign", "--display", signedClient});
  EXPECT_NE(shown.out.find("Identifier=com.tamsel.kavrel.wakelatch\n"), std::string::npos);
  EXPECT_NE(shown.out.find("TeamIdentifier=" + std::string(allowedTeamIdentifier) + "\n"),
            std::string::npos);
}

TEST(ClientAuthorizationSystem, ServesTheBuildSignedClientAndRefusesAnUnsignedOne) {
  ASSERT_TRUE(sandbox::testing::insideSandbox());
  codesign::testing::TemporaryFolder directory;
  CheckingDelegate delegate;
  xpc::Listener listener = xpc::Listener::forSocketPath(directory.path("service"));
  ASSERT_TRUE(listener.isValid());
  listener.setDelegate(&delegate);
  listener.resume();

  const std::string unsignedClient = directory.path("unsigned-client");
  ASSERT_TRUE(codesign::testing::copyFile(KAVREL_UNSIGNED_CLIENT, unsignedClient));
  for (const auto& [program, answer] :
       {std::pair{signedClient, "reply pong"}, std::pair{unsignedClient, "error"}}) {
    auto client =
        codesign::testing::ChildProcess::start(program, {"connect", directory.path(), "service"});
    ASSERT_TRUE(client);
    std::string line;
    ASSERT_TRUE(client->readLine(line));
    EXPECT_EQ(line.substr(0, std::string(answer).size()), answer) << program;
  }
}

}  // namespace
}  // namespace kavrel::helper
