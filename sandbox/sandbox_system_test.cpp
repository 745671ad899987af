// What a command finds inside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox/testing/system_test.h"

namespace kavrel::sandbox {
namespace {

using testing::CommandResult;
using ::testing::HasSubstr;
using testing::readText;
using testing::run;
using testing::RunOptions;
using testing::writeText;

// The script reaches /bin/sh as a single argument, so quoting, && and ~ are handled by that shell
// and not by the test. The input is what the command reads from its standard input, which is how a
// password gets to sudo -S below.
CommandResult shell(const std::string& script, const std::string& user = "root",
                    const std::string& input = "") {
  return run({"/bin/sh", "-c", script}, testing::asUser(user, input));
}

TEST(Sandbox, AliceIsAnAdministratorWithAMacHome) {
  CommandResult id = shell("/usr/bin/id", "alice");
  EXPECT_EQ(id.out, "uid=501(alice) gid=20(staff) groups=20(staff),80(admin)\n");
  // This stat is made by the test process itself, so the test must already be running inside the
  // sandbox for /Users/alice to exist.
  struct stat home {};
  ASSERT_EQ(::stat("/Users/alice", &home), 0);
  EXPECT_EQ(home.st_uid, 501u);
  EXPECT_EQ(home.st_gid, 20u);
  EXPECT_EQ(shell("echo $HOME $SHELL; test -d ~/Library/LaunchAgents", "alice").out,
            "/Users/alice /bin/zsh\n");
}

TEST(Sandbox, SudoAsksForAlicesPasswordEveryTime) {
  std::string password = testing::userPassword();
  ASSERT_FALSE(password.empty());
  // -S takes the password from standard input and -p '' silences the prompt. The 0 printed by id
  // -u shows that the command ran as root and not as uid 501.
  EXPECT_EQ(shell("/usr/bin/sudo -S -p '' /usr/bin/id -u", "alice", password + "\n").out, "0\n");
  // timestamp_timeout=0: nothing is remembered from the run before.
  CommandResult again = shell("/usr/bin/sudo -n /usr/bin/id -u", "alice");
  // With -n sudo fails instead of prompting, so a remembered password would show up here as status
  // 0.
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("a password is required"));
  // visudo -c checks the syntax of the installed sudoers files without changing them.
  EXPECT_EQ(run({"/usr/sbin/visudo", "-c"}).status, 0);
}

TEST(Sandbox, HasTheMacLayoutWithToolsAtTheirPaths) {
  for (const char* folder :
       {"/private/etc", "/private/tmp", "/private/var", "/Applications", "/Library/LaunchDaemons",
        "/Library/PrivilegedHelperTools", "/System/Library/Security", "/private/etc/sudoers.d"}) {
    struct stat st {};
    EXPECT_EQ(::stat(folder, &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
  }
  for (const char* tool : {"/bin/launchctl", "/usr/bin/pmset", "/usr/bin/stat", "/sbin/launchd",
                           "/bin/zsh", "/usr/bin/sudo", "/usr/sbin/visudo"}) {
    EXPECT_EQ(::access(tool, X_OK), 0) << tool;
  }
  // The platform anchor is the one this build made.
  const std::string anchor = readText(testing::buildDirectory() + "/identity/RootCertificates.pem");
  EXPECT_THAT(anchor, ::testing::HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(readText("/System/Library/Security/RootCertificates.pem"), anchor);
  // /tmp starts empty and shares a file system with /private/etc, as on the Mac, so a
  // file moves from one to the other by rename.
  EXPECT_THAT(testing::entriesOf("/tmp"), ::testing::IsEmpty());
  writeText("/private/tmp/rule", "x");
  // rename() cannot cross file systems and fails with EXDEV there, so a result of 0 proves that
  // the two folders share one.
  EXPECT_EQ(::rename("/private/tmp/rule", "/private/etc/sudoers.d/rule"), 0);
}

TEST(Sandbox, StatAnswersTheBsdFormatAndHandsTheRestToTheSystem) {
  // The five bytes written here are the 5 expected from %z and, at the end, from -c %s.
  writeText("/tmp/file", "12345");
  // Setting the modification time by hand gives %m a known answer.
  EXPECT_EQ(shell("/usr/bin/touch -d @1700000000 /tmp/file && /usr/bin/stat -f %m /tmp/file").out,
            "1700000000\n");
  EXPECT_EQ(shell("/usr/bin/stat -f '%z %N' /tmp/file").out, "5 /tmp/file\n");
  CommandResult missing = shell("/usr/bin/stat -f %m /tmp/none");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "stat: /tmp/none: stat: No such file or directory\n");
  // -c is the GNU option, so a correct answer shows that the wrapper passes on what is not BSD
  // style.
  EXPECT_EQ(shell("/usr/bin/stat -c %s /tmp/file").out, "5\n");
}

}  // namespace
}  // namespace kavrel::sandbox
