/*
 * Exercises the store through real files in a temporary folder, with limits small enough to force
 * rotation. Numbered records go in through append and come back through readStore, so gaps, losses
 * and strays show up as wrong times or counts. Other tests prepare the folder by hand first, with
 * a cut line, foreign names or a link, and check what open and the readers make of it.
 */
#include "platform/oslog/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/posix/temporary_folder.h"

namespace kavrel::oslog {
namespace {

Record numbered(int n) {
  Record r;
  // Neighbouring numbers lie one nanosecond apart, which lets the rotation test detect a missing
  // record from the times alone.
  r.time = 1'700'000'000'000'000'000 + n;
  r.pid = 100;
  r.process = "/usr/bin/test";
  r.subsystem = "com.kavrel.test";
  r.category = "store";
  r.message = "message " + std::to_string(n);
  return r;
}

std::vector<Record> everything(const std::string& folder) {
  std::vector<Record> all;
  // An error_code converts to true on failure, so EXPECT_FALSE here means the read succeeded.
  EXPECT_FALSE(readStore(folder, [&](const Record& r) { all.push_back(r); }));
  return all;
}

class StoreTest : public ::testing::Test {
 protected:
  // Must be declared before `folder`, whose initializer calls it.
  posix::testing::TemporaryFolder temporary;
  std::string folder = temporary.path("diagnostics");
  StoreLimits limits{1000, 3};
};

TEST_F(StoreTest, RotatesAndKeepsTheNewestWithinItsCap) {
  std::error_code error;
  auto store = Store::open(folder, limits, ::getegid(), error);
  ASSERT_TRUE(store) << error.message();
  // Far more than three files of 1000 bytes can hold, so the oldest records have to go.
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(store->append(numbered(i)));
  EXPECT_LE(store->bytes(), limits.capBytes());
  const auto files = storeFiles(folder, error);
  EXPECT_EQ(files.size(), limits.files);
  for (const auto& file : files) {
    EXPECT_LE(std::filesystem::file_size(file), limits.fileBytes);
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write |
                                                               std::filesystem::perms::group_read);
  }
  const auto kept = everything(folder);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), numbered(199));
  // Oldest first, nothing missing between the first kept and the last.
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].time, kept[i - 1].time + 1);
  EXPECT_GT(kept.size(), 20u);
}

TEST_F(StoreTest, AReopenedStoreGoesOnWhereTheLastEndedEvenMidLine) {
  std::error_code error;
  {
    // The inner scope closes the first store before the file is changed behind its back.
    auto store = Store::open(folder, limits, ::getegid(), error);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->append(numbered(1)));
  }
  // A logd that ended in the middle of a line.
  const auto files = storeFiles(folder, error);
  ASSERT_EQ(files.size(), 1u);
  // No line end follows, so reopening has to add one; otherwise record 2 would be glued to this
  // text and lost with it.
  std::ofstream(files[0], std::ios::app) << "17000\t0\tcut";
  {
    auto store = Store::open(folder, limits, ::getegid(), error);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->append(numbered(2)));
  }
  const auto kept = everything(folder);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], numbered(1));
  EXPECT_EQ(kept[1], numbered(2));
  EXPECT_EQ(storeFiles(folder, error).size(), 1u);
}

TEST_F(StoreTest, OnlyItsOwnFilesAreStoreFiles) {
  std::error_code error;
  auto store = Store::open(folder, limits, ::getegid(), error);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->append(numbered(1)));
  // One number is too short, one name is foreign, and one has the right length but an x among its
  // digits. Each file holds a valid record, so reading it would raise the count.
  for (const char* name : {"logdata.1.log", "notes.txt", "logdata.000000000000000x.log"}) {
    std::ofstream(folder + "/" + name) << storeLine(numbered(9));
  }
  EXPECT_EQ(storeFiles(folder, error).size(), 1u);
  EXPECT_EQ(everything(folder).size(), 1u);
}

TEST_F(StoreTest, ALinkInPlaceOfTheNewestFileIsNotFollowed) {
  std::error_code error;
  std::filesystem::create_directories(folder);
  const std::string target = temporary.path("elsewhere");
  std::ofstream(target) << "";
  // This is the name open derives for sequence 1, so the link is found as the newest file and then
  // refused on opening.
  std::filesystem::create_symlink(target, folder + "/logdata.0000000000000001.log");
  EXPECT_FALSE(Store::open(folder, limits, ::getegid(), error));
  EXPECT_TRUE(error);
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(StoreTest, AnUnreadableStoreIsAnError) {
  EXPECT_TRUE(readStore(temporary.path("missing"), [](const Record&) {}));
}

}  // namespace
}  // namespace kavrel::oslog
