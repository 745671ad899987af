/*
 * Exercises run and trimmedUtf8 against real processes, mostly small /bin/sh scripts whose exit
 * status and error output are known in advance. Tables of cases cover ordinary outcomes and tools
 * that cannot be started. Other tests arrange harder conditions: a descendant that outlives the
 * tool, system calls made to fail, and descriptors that might leak into the child. Temporary
 * folders hold the fifo, marker and program files these need.
 */
#include "helper/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/test_folder.h"
#include "platform/posix/io.h"
#include "platform/posix/system_calls.h"

namespace kavrel::helper {
namespace {

// An absent message stands for two different results: success, where error output is dropped, and
// failure with output that is not UTF-8. The succeeded field tells them apart.
struct RunCase {
  const char* name;
  std::string executable;
  std::vector<std::string> arguments;
  bool succeeded;
  std::optional<std::string> message;
};

// With -c, the word after the script becomes $0, so "sh" fills that place and the extra arguments
// start at $1. Without it the first extra argument would be missing from "$@".
std::vector<std::string> shell(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments{"-c", script, "sh"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

TEST(CommandRunner, RunsToolsAndReportsTheirErrorOutput) {
  // 1 << 20 is 1048576, the count the head command in the table uses. That is far more than a pipe
  // holds by default, so the case would hang if the error output were read only after the tool
  // ended.
  const std::string megabyte(1 << 20, 'x');
  const std::vector<RunCase> cases{
      {"exit 0 with error output", "/bin/sh", shell("echo warning >&2; exit 0"), true,
       std::nullopt},
      {"exit 1 after spaces, text and newlines", "/bin/sh",
       shell("printf '  one-line text\\n\\n' >&2; exit 1"), false, "one-line text"},
      {"exit 1 with nothing written", "/bin/sh", shell("exit 1"), false, ""},
      {"invalid UTF-8", "/bin/sh", shell("printf 'bad \\377\\376' >&2; exit 2"), false,
       std::nullopt},
      {"encoded surrogate is not UTF-8", "/bin/sh", shell("printf '\\355\\240\\200' >&2; exit 1"),
       false, std::nullopt},
      {"argument with spaces stays one argument", "/bin/sh",
       shell("printf '%s|' \"$@\" >&2; exit 1", {"a b", " c "}), false, "a b| c |"},
      {"line breaks inside remain", "/bin/sh",
       shell("printf '\\n first\\n\\n second \\t\\n' >&2; exit 3"), false, "first\n\n second"},
      {"Unicode separators and NEL are trimmed, other marks kept", "/bin/sh",
       shell("printf '\\302\\240\\342\\200\\203\\342\\200\\213text\\342\\200\\250\\302\\205' >&2; "
             "exit 1"),
       false, "\u200btext"},
      {"a megabyte of error output", "/bin/sh",
       shell("head -c 1048576 /dev/zero | tr '\\000' x >&2; exit 1"), false, megabyte},
      {"killed by a signal", "/bin/sh", shell("echo dying >&2; kill -KILL $$"), false, "dying"},
      {"standard output is not captured", "/bin/sh", shell("echo out; exit 1"), false, ""},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusOutcome result = run(c.executable, c.arguments);
    EXPECT_EQ(result.succeeded, c.succeeded);
    EXPECT_EQ(result.message, c.message);
  }
}

using testing::TemporaryFolder;

// One string serves all three calls, so each check also shows that the text from before was
// replaced: "left over" by the report, the report by "partial", and that by nothing when the tool
// cannot be started. Collected output keeps its leading space and final newline, unlike error
// output.
TEST(CommandRunner, CollectsStandardOutputWhenAskedFor) {
  std::string output = "left over";
  EXPECT_EQ(run("/bin/sh", shell("echo ' SleepDisabled\t\t1'; echo warning >&2"), output),
            (StatusOutcome{true, std::nullopt}));
  EXPECT_EQ(output, " SleepDisabled\t\t1\n");
  EXPECT_EQ(run("/bin/sh", shell("echo partial; echo broken >&2; exit 1"), output),
            (StatusOutcome{false, "broken"}));
  EXPECT_EQ(output, "partial\n");
  EXPECT_FALSE(run("/nonexistent/pmset", {"-g"}, output).succeeded);
  EXPECT_EQ(output, "");
}

TEST(CommandRunner, ToolThatCannotBeStartedGivesOneSentenceNamingTheFile) {
  const TemporaryFolder folder;
  // The cases fail at different points: no such file, a file without execute permission, an
  // executable file the kernel does not recognise as a program, and a relative path, which is
  // refused before any process is requested.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/nonexistent/tool", "No such file or directory"},
      {folder.file("not-executable", "#!/bin/sh\n", 0644), "Permission denied"},
      {folder.file("not-a-program", "plain text\n", 0755), "Exec format error"},
      {"relative/tool", "not an absolute path"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    const StatusOutcome result = run(path, {});
    EXPECT_FALSE(result.succeeded);
    ASSERT_TRUE(result.message.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(result.message->rfind("The file \"" + path + "\" could not be started: ", 0), 0u)
        << *result.message;
    EXPECT_NE(result.message->find(reason), std::string::npos) << *result.message;
    EXPECT_EQ(result.message->back(), '.');
  }
}

TEST(CommandRunner, DescendantHoldingTheErrorPipeDoesNotDelayTheResult) {
  // The grandchild keeps standard error open until the test writes to the fifo, which it
  // does only after run has returned; a runner that waited for the end of the pipe would
  // never return.
  const TemporaryFolder folder;
  const std::string fifo = folder.path("release");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The subshell puts the reader in the background, so the shell exits with 4 at once. The reader
  // blocks opening the fifo, which has no writer yet, and still holds the inherited standard
  // error.
  const StatusOutcome result =
      run("/bin/sh", shell("echo early >&2; (read line <\"$1\" >/dev/null &); exit 4", {fifo}));
  // Opening the fifo for writing releases the waiting reader, so the grandchild can end.
  std::ofstream(fifo) << "done\n";
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.message, "early");
}

// No pipe: nothing is started and the reason is given. No pidfd: the tool runs and its
// outcome is the same. No wait: the outcome is unknown, so it is a failure.
TEST(CommandRunner, FailingPipePidfdOrWaitIsAFailureOnlyWhereTheOutcomeIsUnknown) {
  const TemporaryFolder folder;
  const std::string ran = folder.path("ran");
  // Here started means that the script really ran, which is seen from the file it creates, and
  // succeeded is what run reports. The wait case separates them: the script runs, yet the result
  // is a failure.
  struct Case {
    const char* what;
    posix::Call call;
    int error;
    bool started;
    bool succeeded;
  };
  const Case cases[] = {
      {"no pipe", posix::Call::pipe, EMFILE, false, false},
      {"no pidfd", posix::Call::pidfdOpen, EMFILE, true, true},
      {"no wait", posix::Call::wait, ECHILD, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Removes the marker of the previous case; otherwise a script that never ran would look as if
    // it had.
    std::filesystem::remove(ran);
    // Lives for one turn of the loop, so each case meets only its own failure.
    const posix::InjectedFailure failure(test.call, test.error);
    const StatusOutcome result = run("/bin/sh", shell("echo note >&2; : > \"$1\"", {ran}));
    // Confirms that the chosen call was really reached and failed; without this, a case could pass
    // untouched by the injection.
    EXPECT_EQ(failure.failed(), 1);
    EXPECT_EQ(std::filesystem::exists(ran), test.started);
    EXPECT_EQ(result.succeeded, test.succeeded);
    if (test.succeeded) {
      EXPECT_EQ(result.message, std::nullopt);
    } else {
      ASSERT_TRUE(result.message.has_value());
      EXPECT_NE(result.message->find(posix::errorText(test.error)), std::string::npos)
          << *result.message;
    }
  }
  // Without a pidfd a failing tool's error output still comes through whole.
  const posix::InjectedFailure failure(posix::Call::pidfdOpen, EMFILE);
  EXPECT_EQ(run("/bin/sh", shell("echo broken >&2; exit 3")),
            (StatusOutcome{false, std::string("broken")}));
}

TEST(CommandRunner, ChildGetsNoDescriptorsBeyondTheStandardThree) {
  // ls prints one name per line when its output is not a terminal, and the newline after the last
  // is trimmed from the message.
  const StatusOutcome result = run("/bin/sh", shell("ls /proc/self/fd >&2; exit 1"));
  ASSERT_TRUE(result.message.has_value());
  // ls itself opens one descriptor for the listing.
  EXPECT_EQ(*result.message, "0\n1\n2\n3");
}

// Empty and all-whitespace input give an empty string, which is distinct from the absent result
// for malformed bytes.
TEST(TrimmedUtf8, TrimsOnlyTheWhitespaceAndNewlineSet) {
  EXPECT_EQ(trimmedUtf8(""), "");
  EXPECT_EQ(trimmedUtf8(" \t\n\v\f\r"), "");
  EXPECT_EQ(trimmedUtf8("\u3000\u2029a b\u1680"), "a b");
  EXPECT_EQ(trimmedUtf8("\ufeffa"), "\ufeffa");       // format character, not a separator
  EXPECT_EQ(trimmedUtf8("\xc0\xaf"), std::nullopt);   // overlong form
  EXPECT_EQ(trimmedUtf8("a\xe2\x80"), std::nullopt);  // truncated sequence
}

}  // namespace
}  // namespace kavrel::helper
