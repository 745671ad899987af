// The main-app stand-in against the real power helper, bootstrapped into the sandbox's
// system domain as the blessing tool leaves it, and with a compiled script of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace kavrel {
namespace {

using sandbox::testing::asUser;
using sandbox::testing::CommandResult;
using sandbox::testing::run;
using sandbox::testing::sleepJournal;
using sandbox::testing::waitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto patience = std::chrono::seconds(20);
const std::string mainApp = "/Applications/Kavrel.app/Contents/MacOS/Kavrel";

CommandResult asAlice(const std::vector<std::string>& argv, const std::string& input = "") {
  return run(argv, asUser("alice", input));
}

// The helper in place and its job loaded, as after a successful install.
class MainApp : public ::testing::Test {
 protected:
  void SetUp() override { servicemanagement::testing::blessHelper(); }
};

TEST_F(MainApp, LocksSleepForAsLongAsItsConnectionLasts) {
  const CommandResult locked = asAlice({mainApp, "sleep-lock", "on"});
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(locked.out, "succeeded\n");
  // The stand-in has gone, and with its connection the lock.
  ASSERT_TRUE(waitUntil([] { return sleepJournal().size() == 2; }, patience));
  EXPECT_THAT(sleepJournal(), ElementsAre("1", "0"));
}

TEST_F(MainApp, HoldsTheLockUntilItsInputEnds) {
  // The stand-in reads a FIFO that the script keeps open while it looks at the journal.
  const CommandResult held = asAlice(
      {"/bin/sh", "-c",
       "/usr/bin/mkfifo /tmp/hold && { \"$0\" sleep-lock on --hold </tmp/hold >/tmp/out & } && "
       "exec 3>/tmp/hold && "
       "until [ -s /tmp/out ]; do /bin/sleep 0.05; done && /bin/cat /tmp/out && "
       "/bin/cat /var/db/pmset/journal | /usr/bin/wc -l && exec 3>&- && wait",
       mainApp});
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, "succeeded\n1\n");
  ASSERT_TRUE(waitUntil([] { return sleepJournal().size() == 2; }, patience));
  EXPECT_THAT(sleepJournal(), ElementsAre("1", "0"));
}

TEST_F(MainApp, TurnsTheLockOff) {
  const CommandResult unlocked = asAlice({mainApp, "sleep-lock", "off"});
  EXPECT_EQ(unlocked.out, "succeeded\n");
  EXPECT_THAT(sleepJournal(), ElementsAre("0"));
}

TEST_F(MainApp, RunsACompiledScriptFromItsScriptsFolderOnly) {
  const std::string folder = "/Users/alice/Library/Application Scripts/com.tamsel.kavrel";
  ASSERT_EQ(asAlice({"/bin/mkdir", "-p", folder}).status, 0);
  const CommandResult compiled = asAlice(
      {"/bin/sh", "-c", "printf '%s' \"$1\" | /usr/bin/osacompile -o \"$0/hello.scpt\"", folder,
       "on run\n  return \"hello \" & (do shell script \"/usr/bin/id -un\")\nend run"});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  const CommandResult ran = asAlice({mainApp, "run-script", "hello"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "hello alice\n");

  EXPECT_EQ(asAlice({mainApp, "run-script", "../../hello"}).status, 2);
  const CommandResult missing = asAlice({mainApp, "run-script", "absent"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "error 260: The file “absent.scpt” couldn’t be opened because there is no such "
            "file.\n");
}

TEST(MainAppWithoutHelper, ReportsTheMissingService) {
  const CommandResult failed = asAlice({mainApp, "sleep-lock", "on"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, ::testing::StartsWith("connection failed: "));
  EXPECT_THAT(sleepJournal(), IsEmpty());
}

}  // namespace
}  // namespace kavrel
