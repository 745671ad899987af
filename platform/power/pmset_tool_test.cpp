/*
 * Drives runPmset in-process on the files and socket named by the fixture's locations_, passing
 * the caller's uid as an argument so that one test can play both root and an ordinary user. Checks
 * pair the exit status with the captured output, and changes are read back from the settings file
 * and the journal. For sleepnow a test plays the daemon itself, with one thread for each
 * connection it expects.
 */
#include "platform/power/pmset_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/posix/io.h"
#include "platform/posix/temporary_folder.h"
#include "platform/power/journal.h"
#include "platform/power/power_daemon.h"
#include "platform/power/test_locations.h"

namespace kavrel::power {
namespace {

using ::testing::HasSubstr;

class PmsetToolTest : public testing::PowerFilesTest {
 protected:
  // Clears output_ first, so it holds the text of the latest run only; check it before calling
  // pmset again. The uid defaults to root.
  int pmset(std::vector<std::string> arguments, uid_t uid = 0) {
    output_ = {};
    return runPmset(arguments, "/usr/bin/pmset", uid, locations_, output_);
  }

  // The values the journal recorded, oldest first.
  std::vector<std::string> journal() const {
    // A journal that cannot be parsed fails the test here, and the empty list returned below lets
    // the caller's comparison still run instead of reading an empty optional.
    const std::optional<std::vector<std::string>> values =
        sleepJournalValues(contentOf(locations_.journalFile));
    EXPECT_TRUE(values) << "a line the journal does not write";
    return values.value_or(std::vector<std::string>{});
  }

  // Reads the settings file without going through `pmset -g`. A read error and a setting never
  // stored both give nullopt, so a comparison with 0 or 1 fails on either.
  std::optional<int> sleepDisabled() const {
    const auto settings = readSettings(locations_);
    return std::holds_alternative<Settings>(settings) ? std::get<Settings>(settings).sleepDisabled
                                                      : std::nullopt;
  }

  ToolOutput output_;
};

TEST_F(PmsetToolTest, RootSwitchesSleepOffAndOnForEverySource) {
  std::vector<std::string> expected;
  // The empty entry leaves the source flag out, so the last rounds run plain `disablesleep 1` and
  // `disablesleep 0`.
  for (const std::vector<std::string>& source :
       std::vector<std::vector<std::string>>{{"-a"}, {"-b"}, {"-c"}, {"-u"}, {}}) {
    const std::string flag = source.empty() ? "(none)" : source.front();
    for (const char* value : {"1", "0"}) {
      std::vector<std::string> arguments = source;
      arguments.insert(arguments.end(), {"disablesleep", value});
      EXPECT_EQ(pmset(arguments), 0) << flag;
      EXPECT_EQ(output_.err, "") << flag;
      // Each source changes the one system-wide setting and records the change.
      EXPECT_EQ(sleepDisabled(), std::stoi(value)) << flag;
      // The journal is not reset between rounds, so the expected list grows with it: "1", "0"
      // after -a, then "1", "0", "1", "0" after -b.
      expected.emplace_back(value);
      EXPECT_EQ(journal(), expected) << flag;
      EXPECT_EQ(pmset({"-g"}), 0);
      // The newline after the value ties the match to the end of the line, so a longer number
      // would not pass.
      EXPECT_THAT(output_.out, HasSubstr(std::string(" SleepDisabled\t\t") + value + "\n")) << flag;
    }
  }
  EXPECT_EQ(pmset({"-g", "live"}), 0);
}

TEST_F(PmsetToolTest, RefusesOthersAndWhatItDoesNotKnow) {
  // The arguments are valid, so only the uid can be the reason for this refusal.
  EXPECT_EQ(pmset({"-a", "disablesleep", "1"}, 501), 1);
  EXPECT_EQ(output_.err, "'/usr/bin/pmset' must be run as root...\n");
  EXPECT_FALSE(std::filesystem::exists(locations_.journalFile));
  // These run as root, so each refusal comes from the arguments: too few words, one too many, a
  // value other than 0 or 1, or a name pmset does not take.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"-a"},
                                             {"-a", "disablesleep"},
                                             {"-a", "disablesleep", "2"},
                                             {"-a", "disablesleep", "1", "extra"},
                                             {"-a", "sleep", "0"},
                                             {"-x", "disablesleep", "1"},
                                             {"-g", "assertions"},
                                             {"-g", "batt", "more"}}) {
    EXPECT_EQ(pmset(arguments), 1);
    EXPECT_THAT(output_.err, HasSubstr("Usage: pmset"));
  }
  EXPECT_FALSE(std::filesystem::exists(locations_.journalFile));
}

// The power daemon's socket, listening, for a thread that serves it.
posix::UniqueFd listenAt(const std::string& path) {
  // The checks below use EXPECT because gtest's ASSERT macros return without a value, which a
  // function returning a descriptor cannot do.
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // From here on connections queue up, so a client may connect before the serving thread has
  // reached accept.
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

TEST_F(PmsetToolTest, SleepNowIsTheDaemonsToJournalForAnyone) {
  const posix::UniqueFd listening = listenAt(locations_.powerDaemonSocket);
  // The thread takes a single connection and ends, so the second exchange further down needs a
  // thread of its own.
  std::thread daemon([&] { serveOneRequest(listening.get(), locations_); });
  EXPECT_EQ(pmset({"sleepnow"}, 501), 0);
  daemon.join();
  EXPECT_EQ(output_.out, "Sleeping now...\n");
  EXPECT_EQ(journal(), std::vector<std::string>{"sleepnow"});

  // A peer that sends anything else is refused and nothing is journalled.
  std::thread refusing([&] { serveOneRequest(listening.get(), locations_); });
  {
    posix::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  locations_.powerDaemonSocket.c_str());
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // The text is well formed but is not the one request the daemon knows, so root's setting
    // cannot be changed through the socket.
    ASSERT_FALSE(posix::writeAll(peer.get(), "disablesleep 1\n"));
    ::shutdown(peer.get(), SHUT_WR);
    std::string reply;
    EXPECT_FALSE(posix::readAll(peer.get(), reply, 64));
    EXPECT_EQ(reply, "error\n");
  }
  refusing.join();
  // Still the one entry from the first exchange.
  EXPECT_EQ(journal(), std::vector<std::string>{"sleepnow"});

  // No thread serves the socket now, so the extra word has to be refused before the daemon is
  // asked.
  EXPECT_EQ(pmset({"sleepnow", "now"}), 1);
  EXPECT_THAT(output_.err, HasSubstr("Usage: pmset"));
}

// Nothing listens at the socket path. The empty standard output shows that "Sleeping now..." is
// printed only once the daemon has agreed, and the check stops at the prefix because the system's
// error text follows it.
TEST_F(PmsetToolTest, SleepNowWithoutTheDaemonFails) {
  EXPECT_EQ(pmset({"sleepnow"}), 1);
  EXPECT_EQ(output_.out, "");
  EXPECT_THAT(output_.err, HasSubstr("pmset: the power daemon did not put the machine to sleep: "));
  EXPECT_FALSE(std::filesystem::exists(locations_.journalFile));
}

// Without a stored value the SleepDisabled line is left out altogether; with Settings{1} it stands
// between the two headings.
TEST(PmsetTool, PrintsTheSettingsInTheRealLayout) {
  EXPECT_THAT(formatSettings(Settings{}),
              ::testing::StartsWith("System-wide power settings:\nCurrently in use:\n standby "));
  EXPECT_THAT(formatSettings(Settings{1}),
              ::testing::StartsWith("System-wide power settings:\n SleepDisabled\t\t1\n"
                                    "Currently in use:\n"));
  EXPECT_THAT(formatSettings(Settings{}), HasSubstr("\n Sleep On Power Button 1\n"));
  EXPECT_THAT(formatSettings(Settings{}), HasSubstr("\n sleep                1\n"));
}

TEST_F(PmsetToolTest, ReportsUnreadableReadingsAsErrors) {
  // The stream does not create folders, so the directory comes first. The braces on the next line
  // close the file, so its text is written out before pmset reads it.
  std::filesystem::create_directories(locations_.directory);
  { std::ofstream(locations_.thermalFile) << "CPU_Speed_Limit = fast\n"; }
  EXPECT_EQ(pmset({"-g", "therm"}), 1);
  EXPECT_EQ(output_.err,
            "pmset: " + locations_.thermalFile + ": invalid value \"fast\" for CPU_Speed_Limit\n");
  // The broken thermal file does not disturb the power source reading, which never opens it.
  EXPECT_EQ(pmset({"-g", "ps"}), 0);
  EXPECT_EQ(output_.out, "Now drawing from 'AC Power'\n");
}

}  // namespace
}  // namespace kavrel::power
