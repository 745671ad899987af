#include "platform/launchd/target.h"

#include <gtest/gtest.h>

namespace kavrel::launchd {
namespace {

TEST(Target, ParsesDomainsAndServices) {
  EXPECT_EQ(parseDomainTarget("system"), Domain{});
  EXPECT_EQ(parseDomainTarget("gui/501"), (Domain{Domain::Kind::gui, 501}));
  EXPECT_EQ(parseDomainTarget("gui/0"), (Domain{Domain::Kind::gui, 0}));
  for (const char* bad : {"", "System", "gui", "gui/", "gui/-1", "gui/+5", "gui/0501", "gui/5x",
                          "gui/4294967295", "gui/99999999999", "user/501", "gui/501/"}) {
    EXPECT_FALSE(parseDomainTarget(bad)) << bad;
  }
  std::optional<ServiceTarget> service =
      parseServiceTarget("gui/501/com.kavrel.wakelatch.watchdog");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->domain, (Domain{Domain::Kind::gui, 501}));
  EXPECT_EQ(service->label, "com.kavrel.wakelatch.watchdog");
  EXPECT_EQ(parseServiceTarget("system/com.kavrel.app.helper")->domain, Domain{});
  for (const char* bad : {"system", "system/", "gui/501", "nothing/x", "gui/x/y"}) {
    EXPECT_FALSE(parseServiceTarget(bad)) << bad;
  }
  EXPECT_EQ((Domain{Domain::Kind::gui, 501}).text(), "gui/501");
}

TEST(Target, RootChangesEveryDomainAUserOnlyTheirOwn) {
  Domain system{};
  Domain alice{Domain::Kind::gui, 501};
  Domain bob{Domain::Kind::gui, 502};
  EXPECT_TRUE(mayChangeDomain(0, system));
  EXPECT_TRUE(mayChangeDomain(0, alice));
  EXPECT_TRUE(mayChangeDomain(501, alice));
  EXPECT_FALSE(mayChangeDomain(501, bob));
  EXPECT_FALSE(mayChangeDomain(501, system));
}

}  // namespace
}  // namespace kavrel::launchd
