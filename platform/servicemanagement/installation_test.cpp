/*
 * Runs installHelper against temporary folders and a shell script that stands in for launchctl, so
 * launchd is not involved. The script takes its exit statuses from files a test writes and appends
 * what it was asked to a log; the tests then compare the installed files, the folder entries and
 * that log. Several tests install an "old" helper first and a "new" one over it. Statuses for the
 * second install must be queued after the first has run, or the first would use them up, and the
 * log counts the calls of both.
 */
#include "platform/servicemanagement/installation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/posix/temporary_folder.h"
#include "platform/servicemanagement/testdata/install_step_names.h"

namespace kavrel::servicemanagement {
namespace {

using posix::testing::TemporaryFolder;

constexpr std::string_view label = "com.example.helper";

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Root's two folders and a launchctl that records its calls. Each bootout answers the next
// line of bootout-statuses (3, not loaded, when none is left), each bootstrap the next line
// of bootstrap-statuses (0 when none is left), and a bootstrap logs the job's Program line.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    locations_.helperToolsFolder = folder_.folder("PrivilegedHelperTools");
    locations_.launchDaemonsFolder = folder_.folder("LaunchDaemons");
    // The script changes to its own folder because installHelper starts launchctl in "/", and the
    // status files and the log are named relatively. `next` prints the first line of a file and
    // deletes it, or prints the default when the file is missing or empty: with "5\n0\n" the first
    // bootstrap exits 5, the second 0, and later ones 0 by default. For the log, the line after
    // the one matching Program is taken and its tab removed, giving "<string>new</string>".
    locations_.launchctl =
        folder_.file("launchctl",
                     "#!/bin/sh\n"
                     "cd \"$(dirname \"$0\")\"\n"
                     "next() { [ -s \"$1\" ] || { echo \"$2\"; return; };"
                     " head -n1 \"$1\"; sed -i 1d \"$1\"; }\n"
                     "case \"$1\" in\n"
                     "  bootout) echo \"bootout $2\" >> calls;"
                     " exit \"$(next bootout-statuses 3)\" ;;\n"
                     "  bootstrap) echo \"bootstrap $2 $3 $(grep -A1 Program \"$3\""
                     " | tail -n1 | tr -d '\\t')\" >> calls;"
                     " status=$(next bootstrap-statuses 0);"
                     " [ \"$status\" = 0 ] || echo 'Bootstrap failed: 5' >&2;"
                     " exit \"$status\" ;;\n"
                     "esac\n"
                     "exit 64\n",
                     0755);
    // Files can be given to the user who already owns them without root's rights, and leftovers
    // are matched against this same owner.
    locations_.owner = ::geteuid();
    locations_.group = ::getegid();
  }

  std::string helperPath() const { return locations_.helperToolsFolder + "/" + std::string(label); }
  std::string jobPath() const {
    return locations_.launchDaemonsFolder + "/" + std::string(label) + ".plist";
  }
  // The program must stand alone on the line after its key, since the script's grep -A1 and tail
  // pick it out by position.
  std::string job(const std::string& program) const {
    return "<plist><dict><key>Label</key><string>com.example.helper</string>\n<key>Program</key>\n"
           "\t<string>" +
           program + "</string>\n</dict></plist>\n";
  }
  // The log is not cleared between installs, so indexes count from the start of the test. With no
  // log yet the list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_.path("calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Everything in the two folders: no temporary file may stay.
  std::vector<std::string> entries() const {
    // The two folders are merged into one sorted list, so a name present in both appears twice.
    std::vector<std::string> names;
    for (const std::string& folder :
         {locations_.helperToolsFolder, locations_.launchDaemonsFolder}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t modeOf(const std::string& path) const {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return status.st_mode & 07777;
  }

  TemporaryFolder folder_;
  InstallLocations locations_;
};

const std::vector<std::string> installedNames = {"com.example.helper", "com.example.helper.plist"};

TEST_F(Installation, PutsBothFilesInPlaceAndLoadsTheJob) {
  const Verdict installed = installHelper(label, "new helper", job("new"), locations_);
  ASSERT_TRUE(installed) << installed.reason;
  EXPECT_EQ(contentOf(helperPath()), "new helper");
  EXPECT_EQ(modeOf(helperPath()), 0544u);
  EXPECT_EQ(contentOf(jobPath()), job("new"));
  EXPECT_EQ(modeOf(jobPath()), 0644u);
  // Bootout is asked for even on a first install; the script's default answer, 3, means not loaded
  // and lets the install go on.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"bootout system/com.example.helper",
                                      "bootstrap system " + jobPath() + " <string>new</string>"}));
  EXPECT_EQ(entries(), installedNames);
}

// A signal that arrives during any step (sudo relays the user's Ctrl+C, a logout, a kill of
// the app) takes effect only once the install is done.
TEST_F(Installation, ASignalDuringAnyStepTakesEffectAfterTheInstall) {
  ASSERT_TRUE(installHelper(label, "old helper", job("old"), locations_));
  for (const InstallStep step :
       {InstallStep::temporariesWritten, InstallStep::earlierKept, InstallStep::helperRenamed,
        InstallStep::jobRenamed, InstallStep::bootedOut, InstallStep::bootstrapped}) {
    SCOPED_TRACE(std::string(testing::installStepName(step)));
    // One successful bootout, so the child replaces a loaded job. The child uses it up, and the
    // reinstall of the old helper at the end of the round gets the default 3 again.
    folder_.file("bootout-statuses", "0\n");
    // The signal is meant to end the process that installs, so that has to be a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstallLocations locations = locations_;
      locations.stepReached = [step](InstallStep reached) {
        // The signal is blocked at this point and stays pending. It is delivered when
        // installHelper restores the signal mask on its way out, which is after its temporary and
        // kept names have been removed, because those objects are destroyed first.
        if (reached == step) ::kill(::getpid(), SIGTERM);
      };
      const bool installed =
          static_cast<bool>(installHelper(label, "new helper", job("new"), locations));
      ::_exit(installed ? 0 : 1);  // not reached: the signal ends the process first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean that the signal was lost; the checks below would also fail if it
    // had struck midway.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(contentOf(helperPath()), "new helper");
    EXPECT_EQ(contentOf(jobPath()), job("new"));
    EXPECT_EQ(calls().back(), "bootstrap system " + jobPath() + " <string>new</string>");
    EXPECT_EQ(entries(), installedNames);
    // Puts the old files back, so that the next step again has something to replace.
    ASSERT_TRUE(installHelper(label, "old helper", job("old"), locations_));
  }
}

TEST_F(Installation, WhatAKilledInstallLeftGoesAndNothingElseOfSuchAName) {
  const std::string stale = "." + std::string(label) + ".0123456789abcdef01234567";
  const std::string other = "." + std::string(label) + ".fedcba9876543210fedcba98";
  for (const std::string& folder : {locations_.helperToolsFolder, locations_.launchDaemonsFolder}) {
    // A regular file of the right owner and name pattern: this one must go from both folders.
    std::ofstream(folder + "/" + stale) << "left by a kill";
    // A link of a matching name is not a regular file, so it stays, and its target must keep its
    // content.
    std::filesystem::create_symlink(folder_.file("target", "kept"), folder + "/" + other);
  }
  const std::string tools = locations_.helperToolsFolder + "/";
  std::filesystem::create_directory(tools + ".com.example.helper.00000000000000000000000a");
  std::ofstream(tools + ".com.example.helper.00000000000000000000000b") << "someone else's";
  // Giving a file to another user needs root's rights, so the test stops here without them.
  ASSERT_EQ(::chown((tools + ".com.example.helper.00000000000000000000000b").c_str(),
                    locations_.owner + 1, locations_.group),
            0);
  // Each name misses the pattern in one way: upper-case digits, 23 digits instead of 24, another
  // label, no leading dot.
  for (const char* name : {".com.example.helper.0123456789ABCDEF01234567",
                           ".com.example.helper.0123456789abcdef0123456",
                           ".com.example.other.0123456789abcdef01234567",
                           "com.example.helper.0123456789abcdef01234567"}) {
    std::ofstream(tools + name) << "not of this tool's names";
  }

  ASSERT_TRUE(installHelper(label, "new helper", job("new"), locations_));
  // `stale` is absent, and `other` is listed twice because both folders hold such a link.
  std::vector<std::string> expected = {".com.example.helper.00000000000000000000000a",
                                       ".com.example.helper.00000000000000000000000b",
                                       ".com.example.helper.0123456789ABCDEF01234567",
                                       ".com.example.helper.0123456789abcdef0123456",
                                       ".com.example.other.0123456789abcdef01234567",
                                       "com.example.helper",
                                       "com.example.helper.0123456789abcdef01234567",
                                       "com.example.helper.plist",
                                       other,
                                       other};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(contentOf(folder_.path("target")), "kept");
}

TEST_F(Installation, ReplacesALoadedJob) {
  ASSERT_TRUE(installHelper(label, "old helper", job("old"), locations_));
  folder_.file("bootout-statuses", "0\n");
  ASSERT_TRUE(installHelper(label, "new helper", job("new"), locations_));
  EXPECT_EQ(contentOf(helperPath()), "new helper");
  EXPECT_EQ(contentOf(jobPath()), job("new"));
  // Two calls from each install, so index 2 is the second install's bootout.
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(calls()[2], "bootout system/com.example.helper");
  EXPECT_EQ(entries(), installedNames);
}

TEST_F(Installation, AFailedBootstrapBringsBackTheEarlierHelperAndJob) {
  ASSERT_TRUE(installHelper(label, "old helper", job("old"), locations_));
  folder_.file("bootout-statuses", "0\n");
  // The new job's bootstrap fails with 5, then the earlier job's succeeds with 0.
  folder_.file("bootstrap-statuses", "5\n0\n");
  const Verdict installed = installHelper(label, "new helper", job("new"), locations_);
  EXPECT_EQ(installed.code, kSMErrorInternalFailure);
  EXPECT_NE(installed.reason.find("Bootstrap failed: 5"), std::string::npos) << installed.reason;
  EXPECT_EQ(contentOf(helperPath()), "old helper");
  // The earlier helper comes back by renaming its second hard link, so it is the same file with
  // its mode intact.
  EXPECT_EQ(modeOf(helperPath()), 0544u);
  EXPECT_EQ(contentOf(jobPath()), job("old"));
  const std::vector<std::string> made = calls();
  // Two calls from the first install, then bootout, the failed bootstrap of the new job and the
  // bootstrap of the old one, which reads the job file already put back.
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[3], "bootstrap system " + jobPath() + " <string>new</string>");
  EXPECT_EQ(made[4], "bootstrap system " + jobPath() + " <string>old</string>");
  EXPECT_EQ(entries(), installedNames);
}

TEST_F(Installation, AFailedBootoutLeavesTheEarlierFilesAndTheJobAlone) {
  ASSERT_TRUE(installHelper(label, "old helper", job("old"), locations_));
  // Neither 0 (unloaded) nor 3 (not loaded), so the install cannot go on.
  folder_.file("bootout-statuses", "1\n");
  EXPECT_EQ(installHelper(label, "new helper", job("new"), locations_).code,
            kSMErrorInternalFailure);
  EXPECT_EQ(contentOf(helperPath()), "old helper");
  EXPECT_EQ(contentOf(jobPath()), job("old"));
  // Two calls plus the failed bootout: no bootstrap follows, as the earlier job was not unloaded.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(entries(), installedNames);
}

TEST_F(Installation, AFirstInstallThatFailsLeavesNothing) {
  folder_.file("bootstrap-statuses", "5\n");
  EXPECT_EQ(installHelper(label, "new helper", job("new"), locations_).code,
            kSMErrorInternalFailure);
  // Bootout answers 3, so no job was loaded before and the failed bootstrap is not followed by
  // another.
  EXPECT_EQ(calls().size(), 2u);
  // With no earlier files to bring back, undoing the install means deleting the new ones.
  EXPECT_TRUE(entries().empty());
}

TEST_F(Installation, FailsBeforeChangingAnythingWhenAFolderIsMissingOrALink) {
  ASSERT_TRUE(installHelper(label, "old helper", job("old"), locations_));
  InstallLocations linked = locations_;
  linked.launchDaemonsFolder = folder_.path("linked");
  std::filesystem::create_directory_symlink(locations_.launchDaemonsFolder,
                                            linked.launchDaemonsFolder);
  InstallLocations missing = locations_;
  missing.helperToolsFolder = folder_.path("missing");
  // The folders are opened with O_NOFOLLOW and O_DIRECTORY before any file is written, so a link
  // fails even though it leads to the right folder.
  for (const InstallLocations& where : {linked, missing}) {
    EXPECT_EQ(installHelper(label, "new helper", job("new"), where).code, kSMErrorInternalFailure);
  }
  // The label becomes part of file names, so one that climbs out of the folder is refused before
  // the folders are opened.
  EXPECT_EQ(installHelper("../escape", "new helper", job("new"), locations_).code,
            kSMErrorInternalFailure);
  EXPECT_EQ(contentOf(helperPath()), "old helper");
  // Both calls belong to the first install; the refused ones did not get as far as launchctl.
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(entries(), installedNames);
}

}  // namespace
}  // namespace kavrel::servicemanagement
