/*
 * Checks how a bundle is found from a path, opened against a running executable, read, and named
 * for display. The path and name tests work on plain values, while the fixture builds a real
 * Test.app in a temporary folder, since links, FIFOs and inodes need a file system. Fixture tests
 * open the bundle first and add or move files afterwards; this works because OpenBundle looks each
 * file up from its folder descriptor at the time of the read.
 */
#include "platform/servicemanagement/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/posix/temporary_folder.h"
#include "platform/servicemanagement/service_management.h"

namespace kavrel::servicemanagement {
namespace {

using posix::testing::TemporaryFolder;

TEST(Bundle, IsFoundFromItsExecutable) {
  // A path of nullopt marks an executable that must be refused; its name is then not compared. The
  // refused cases each break one rule, such as a missing name, a relative path, or an empty, "."
  // or ".." component.
  const struct {
    const char* executable;
    std::optional<std::string> path;
    const char* name;
  } cases[] = {
      {"/Applications/Kavrel Wakelatch.app/Contents/MacOS/KavrelWakelatch",
       "/Applications/Kavrel Wakelatch.app", "KavrelWakelatch"},
      {"/A.app/Contents/MacOS/a", "/A.app", "a"},
      {"/Users/alice/x/B.app/Contents/MacOS/b", "/Users/alice/x/B.app", "b"},
      {"/usr/bin/true", std::nullopt, ""},
      {"/A.app/Contents/MacOS/", std::nullopt, ""},
      {"/A.app/Contents/Resources/a", std::nullopt, ""},
      {"/A/Contents/MacOS/a", std::nullopt, ""},
      {"/.app/Contents/MacOS/a", std::nullopt, ""},
      {"A.app/Contents/MacOS/a", std::nullopt, ""},
      {"/x/../A.app/Contents/MacOS/a", std::nullopt, ""},
      {"/A.app/Contents/MacOS/../a", std::nullopt, ""},
      {"/A.app//Contents/MacOS/a", std::nullopt, ""},
      {"/A.app/./Contents/MacOS/a", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const std::optional<AppBundle> bundle = bundleOfExecutable(c.executable);
    // Stops the test on a mismatch, so that *c.path below is read only when both sides hold a
    // value.
    ASSERT_EQ(bundle.has_value(), c.path.has_value()) << c.executable;
    if (bundle) {
      EXPECT_EQ(bundle->path, *c.path);
      EXPECT_EQ(bundle->executableName, c.name);
    }
  }
}

// A bundle in a temporary folder: Contents/MacOS/app, Contents/Info.plist, and the helper.
class BundleFiles : public ::testing::Test {
 protected:
  // Neither Info.plist nor a helper is created here, so each test starts without them and can
  // check the missing case first.
  void SetUp() override {
    bundle_ = AppBundle{folder_.folder("Test.app"), "app"};
    folder_.folder("Test.app/Contents/MacOS");
    executable_ = folder_.file("Test.app/Contents/MacOS/app", "#!/bin/true\n", 0755);
    folder_.folder("Test.app/Contents/Library/LaunchServices");
  }

  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns one.
  struct stat executableStatus() const {
    struct stat status {};
    EXPECT_EQ(::stat(executable_.c_str(), &status), 0);
    return status;
  }

  // Stats the executable afresh on each call, and stat follows links, which the link case below
  // depends on.
  Verdict open(OpenBundle& out) const { return OpenBundle::open(bundle_, executableStatus(), out); }

  TemporaryFolder folder_;
  AppBundle bundle_;
  std::string executable_;
};

TEST_F(BundleFiles, MustHoldTheRunningExecutable) {
  OpenBundle opened;
  EXPECT_TRUE(open(opened));
  struct stat other {};
  // A real file with an inode of its own, so the refusal comes from the comparison and not from a
  // failed stat.
  ASSERT_EQ(::stat(folder_.file("elsewhere", "x").c_str(), &other), 0);
  EXPECT_EQ(OpenBundle::open(bundle_, other, opened).code, kSMErrorJobPlistNotFound);
  // The same file reached through a link is not the bundle's own.
  std::filesystem::rename(executable_, folder_.path("real"));
  std::filesystem::create_symlink(folder_.path("real"), executable_);
  // Both stats would lead to the same inode here, so the comparison alone would pass. The refusal
  // comes from O_NOFOLLOW when the last component is opened.
  EXPECT_EQ(open(opened).code, kSMErrorJobPlistNotFound);
  // The folder itself cannot be opened, so this fails before `other` is compared.
  EXPECT_EQ(OpenBundle::open(AppBundle{folder_.path("Missing.app"), "app"}, other, opened).code,
            kSMErrorJobPlistNotFound);
}

TEST_F(BundleFiles, ReadsItsInformationList) {
  OpenBundle opened;
  ASSERT_TRUE(open(opened));
  plist::Value info;
  EXPECT_EQ(opened.readInfo(info).code, kSMErrorInvalidPlist);  // none yet
  folder_.file("Test.app/Contents/Info.plist", "<plist><array/></plist>");
  EXPECT_EQ(opened.readInfo(info).code, kSMErrorInvalidPlist);  // not a dictionary
  // A key with no value after it.
  folder_.file("Test.app/Contents/Info.plist", "<plist><dict><key>a</key></dict></plist>");
  EXPECT_EQ(opened.readInfo(info).code, kSMErrorInvalidPlist);
  folder_.file("Test.app/Contents/Info.plist",
               "<plist><dict><key>CFBundleName</key><string>Test</string></dict></plist>");
  const Verdict read = opened.readInfo(info);
  ASSERT_TRUE(read) << read.reason;
  EXPECT_EQ(info.find("CFBundleName")->text, "Test");
}

TEST_F(BundleFiles, FindsOnlyARegularHelperFileReachedWithoutLinks) {
  OpenBundle opened;
  ASSERT_TRUE(open(opened));
  std::string bytes;
  EXPECT_EQ(opened.readHelper("com.example.helper", bytes).code, kSMErrorJobPlistNotFound);
  folder_.file("Test.app/Contents/Library/LaunchServices/com.example.helper", "helper bytes");
  ASSERT_TRUE(opened.readHelper("com.example.helper", bytes));
  EXPECT_EQ(bytes, "helper bytes");

  const std::string services = folder_.path("Test.app/Contents/Library/LaunchServices");
  // The target is the good helper just read, so only the link itself can be the reason for
  // refusal.
  std::filesystem::create_symlink(services + "/com.example.helper", services + "/linked");
  // A folder opens without error for reading and is turned away only by the regular-file check on
  // the descriptor.
  folder_.folder("Test.app/Contents/Library/LaunchServices/folder");
  // With no writer on the FIFO, a blocking open would hang the test here; openFileBelow() opens
  // the last component with O_NONBLOCK.
  ASSERT_EQ(::mkfifo((services + "/fifo").c_str(), 0644), 0);
  for (const char* name : {"linked", "folder", "fifo"}) {
    EXPECT_EQ(opened.readHelper(name, bytes).code, kSMErrorJobPlistNotFound) << name;
  }
  // A linked folder on the way counts as no helper.
  std::filesystem::rename(folder_.path("Test.app/Contents/Library"), folder_.path("Library"));
  std::filesystem::create_symlink(folder_.path("Library"),
                                  folder_.path("Test.app/Contents/Library"));
  // `opened` still holds the Test.app folder, and the helper still exists behind the link. The
  // walk stops at Library, the first step below Contents, because folders on the way are opened
  // with O_NOFOLLOW too.
  EXPECT_EQ(opened.readHelper("com.example.helper", bytes).code, kSMErrorJobPlistNotFound);
}

TEST(Bundle, DisplayNameComesFromTheListElseTheFolder) {
  const AppBundle bundle{"/Applications/Kavrel Wakelatch.app", "KavrelWakelatch"};
  auto info = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    plist::Value value;
    value.type = plist::Value::Type::dictionary;
    for (const auto& [key, text] : entries) value.set(key, plist::Value::string(text));
    return value;
  };
  plist::Value notString = info({{"CFBundleName", "Name"}});
  plist::Value yes;
  yes.type = plist::Value::Type::boolean;
  // The preferred key is present but boolean, so the lookup has to pass over it and take
  // CFBundleName.
  notString.set("CFBundleDisplayName", yes);
  EXPECT_EQ(
      displayName(info({{"CFBundleDisplayName", "Display"}, {"CFBundleName", "Name"}}), bundle),
      "Display");
  EXPECT_EQ(displayName(info({{"CFBundleName", "Name"}}), bundle), "Name");
  EXPECT_EQ(displayName(notString, bundle), "Name");
  EXPECT_EQ(displayName(info({}), bundle), "Kavrel Wakelatch");
  // The byte 0xff cannot occur in UTF-8. One such byte discards the whole name, not just itself,
  // and the folder name is used.
  EXPECT_EQ(displayName(info({{"CFBundleName", "Bad\xff"}}), bundle), "Kavrel Wakelatch");
  // Control characters are removed without a space in their place, so the two words join.
  EXPECT_EQ(displayName(info({{"CFBundleName", "Two\nLines\x7f"}}), bundle), "TwoLines");
  EXPECT_EQ(displayName(info({{"CFBundleName", "\xC3\xA9t\xC3\xA9"}}), bundle),
            "\xC3\xA9t\xC3\xA9");
  const std::string longName(200, 'x');
  EXPECT_EQ(displayName(info({{"CFBundleName", longName}}), bundle), std::string(128, 'x'));
  // Cut at a character, not inside one.
  std::string wide;
  // Each character takes three bytes, 150 in all. After 42 of them the name has 126 bytes; one
  // more would make 129, over the limit of 128, so the result is two bytes short of it.
  for (int i = 0; i < 50; ++i) wide += "\xE2\x80\x99";
  EXPECT_EQ(displayName(info({{"CFBundleName", wide}}), bundle).size(), 126u);
}

}  // namespace
}  // namespace kavrel::servicemanagement
