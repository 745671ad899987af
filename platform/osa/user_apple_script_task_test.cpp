/*
 * Exercises UserAppleScriptTask from creation to completion, with script files written to a folder
 * of each test's own and, in most tests, the real runner executable. Creation either yields a task
 * or fills in a ScriptError, and the fixture has one helper for each outcome. A run reports
 * through a handler; Execution turns that into a future a test can wait on and counts the calls.
 * Options are read when the task is created, so tests that swap the runner do it first.
 */
#include "platform/osa/user_apple_script_task.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "platform/osa/compiled_script.h"

namespace kavrel::osa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

struct Completion {
  std::optional<std::string> result;
  std::optional<ScriptError> error;
};

// Collects the completion of one execution and counts how often the handler ran.
class Execution {
 public:
  // Starts the run at once. The handler holds shared ownership of the counter and the promise
  // instead of `this`, so it may still be called after the Execution is gone.
  explicit Execution(const UserAppleScriptTask& task) {
    auto calls = calls_;
    auto promise = std::make_shared<std::promise<Completion>>();
    future_ = promise->get_future();
    task.execute(
        [calls, promise](std::optional<std::string> result, std::optional<ScriptError> error) {
          // A second set_value would throw std::future_error, so later calls are counted and
          // otherwise ignored.
          if (calls->fetch_add(1) == 0)
            promise->set_value(Completion{std::move(result), std::move(error)});
        });
  }

  bool doneWithin(std::chrono::milliseconds wait) {
    return future_.wait_for(wait) == std::future_status::ready;
  }
  // Works once per Execution, since future_.get() moves the completion out and leaves the future
  // empty.
  Completion get() {
    EXPECT_TRUE(doneWithin(20s)) << "the script did not complete";
    return future_.get();
  }
  // The handler counts before it fulfils the promise, so after get() this is at least 1.
  int calls() const { return calls_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::future<Completion> future_;
};

class Task : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep test processes running side by side out of each other's
    // folders.
    folder_ =
        fs::temp_directory_path() / ("osa-task-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A pid can come round again, so leftovers of an earlier process are cleared first.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = folder_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned. An existing file of that name is overwritten.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Encodes the source without compiling it, which is how a test gets a well-formed file around a
  // broken script.
  std::string compiled(const std::string& name, const std::string& source) {
    return file(name, encodeCompiledScript(source));
  }

  // Null if creation failed: the expectation records that but does not stop the test, so callers
  // assert the pointer before using it.
  std::unique_ptr<UserAppleScriptTask> task(const std::string& path) {
    ScriptError error;
    auto created = UserAppleScriptTask::create(path, error, options_);
    EXPECT_TRUE(created) << describe(error);
    return created;
  }

  ScriptError refusal(const std::string& path) {
    ScriptError error;
    EXPECT_FALSE(UserAppleScriptTask::create(path, error, options_));
    return error;
  }

  fs::path folder_;
  UserScriptTaskOptions options_{.runnerPath = KAVREL_OSARUNNER_PATH};
};

TEST_F(Task, RefusesAMissingFile) {
  const ScriptError error = refusal(folder_ / "none.scpt");
  EXPECT_EQ(error.number, errors::fileReadNoSuchFile);
  // The message names the file alone, without its folder.
  EXPECT_EQ(error.message,
            "The file “none.scpt” couldn’t be opened because there is no such file.");
}

TEST_F(Task, RefusesWhatIsNotACompiledScript) {
  EXPECT_EQ(refusal(file("raw.scpt", "on run\nreturn 1\nend run\n")).number,
            errors::fileReadCorruptFile);
  std::string truncated = encodeCompiledScript("return 1");
  truncated.pop_back();
  EXPECT_EQ(refusal(file("short.scpt", truncated)).number, errors::fileReadCorruptFile);
  // Well-formed, but the source inside does not compile.
  EXPECT_EQ(refusal(compiled("broken.scpt", "return \"")).number, errors::fileReadCorruptFile);
  // A folder exists and so is not "no such file"; it counts as corrupt.
  EXPECT_EQ(refusal(folder_).number, errors::fileReadCorruptFile);
}

TEST_F(Task, RefusesAnUnreadableFile) {
  const std::string path = compiled("locked.scpt", "return 1");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(refusal(path).number, errors::fileReadNoPermission);
    return;
  }
  // Root reads everything; the check runs in a child that has become nobody.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    ScriptError error;
    const bool refused = !UserAppleScriptTask::create(path, error, options_);
    // The child reports through its exit status alone: 0 for the expected refusal, 1 for anything
    // else, 2 above if it could not change identity. _exit keeps it from carrying on as a second
    // copy of the test program.
    _exit(refused && error.number == errors::fileReadNoPermission ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Task, CompletesWithTheResult) {
  auto t = task(
      compiled("ok.scpt", "on run\n  return \"done \" & (do shell script \"echo 1\")\nend run"));
  ASSERT_TRUE(t);
  Execution run(*t);
  const Completion c = run.get();
  ASSERT_FALSE(c.error) << describe(*c.error);
  // `echo 1` prints a newline after the digit; the expected text shows that it is stripped.
  EXPECT_EQ(c.result, "done 1");
  EXPECT_EQ(run.calls(), 1);
}

TEST_F(Task, CompletesWithTheError) {
  auto t = task(compiled(
      "fail.scpt", "on run\n  do shell script \"echo denied >&2; exit 5\"\n  return 1\nend run"));
  ASSERT_TRUE(t);
  Execution run(*t);
  const Completion c = run.get();
  EXPECT_FALSE(c.result);
  ASSERT_TRUE(c.error);
  // The command's exit status becomes the error number and its standard error the message. The
  // location counts from 1: the command is on the script's second line, after two spaces, hence
  // {2, 3}.
  EXPECT_EQ(c.error->number, 5);
  EXPECT_EQ(c.error->message, "denied");
  EXPECT_EQ(c.error->location, (SourceLocation{2, 3}));
  EXPECT_EQ(run.calls(), 1);
}

// The script runs in a process of its own, as the calling user, with no terminal to ask on.
TEST_F(Task, RunsInASeparateProcessAsTheCaller) {
  // The shell prints its parent's pid, then the user id. Opening /dev/tty is tried in a subshell,
  // since a failed redirection on exec may end the shell that runs it. For parent 4242 and user
  // 1000 the result is "4242", a newline, then "1000 none".
  auto t = task(
      compiled("who.scpt",
               "return (do shell script \"echo $PPID; id -u\") & \" \" & "
               "(do shell script \"(exec 3</dev/tty) 2>/dev/null && echo tty || echo none\")"));
  ASSERT_TRUE(t);
  const Completion c = Execution(*t).get();
  ASSERT_TRUE(c.result) << describe(*c.error);
  const std::string expectedUser = std::to_string(::getuid());
  EXPECT_THAT(*c.result, testing::EndsWith("\n" + expectedUser + " none"));
  EXPECT_NE(c.result->substr(0, c.result->find('\n')), std::to_string(::getpid()));
}

// A descriptor the caller left open without close-on-exec reaches neither the runner nor
// the commands of the script.
TEST_F(Task, PassesNoOpenDescriptorsOn) {
  // Yields the lowest free number from 57 up, so the checks compare with `leaked` and not with 57.
  const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 57);  // F_DUPFD leaves close-on-exec off
  ASSERT_GE(leaked, 57);
  // One descriptor number a line, so that a pid that happens to contain the digits does not
  // count.
  auto t = task(
      compiled("fds.scpt", "return do shell script \"ls -1 /proc/$$/fd; ls -1 /proc/$PPID/fd\""));
  ASSERT_TRUE(t);
  const Completion c = Execution(*t).get();
  ::close(leaked);
  ASSERT_TRUE(c.result) << describe(*c.error);
  std::istringstream lines(*c.result);
  // Without a minimum count, an empty listing would pass the loop unchecked. Three standard
  // descriptors in each of two processes make 6.
  int listed = 0;
  for (std::string line; std::getline(lines, line); ++listed) {
    EXPECT_NE(line, std::to_string(leaked));
  }
  EXPECT_GE(listed, 6);  // both processes' standard descriptors were listed
}

// The task runs the bytes that were checked when it was created.
TEST_F(Task, RunsWhatWasLoaded) {
  const std::string path = compiled("swap.scpt", "return \"first\"");
  auto t = task(path);
  ASSERT_TRUE(t);
  // Same name, so this replaces the file at `path` between creation and execution.
  compiled("swap.scpt", "return \"second\"");
  EXPECT_EQ(Execution(*t).get().result, "first");
}

// A run does not depend on its task object: the task is destroyed while the script still sleeps,
// and the handler is called all the same. The marker file, absent at that point and present at the
// end, shows that the script itself went on.
TEST_F(Task, ASlowRunOutlastsAShortWaitAndGoesOn) {
  const std::string marker = folder_ / "finished";
  auto t = task(
      compiled("slow.scpt", "do shell script \"sleep 1; touch " + marker + "\"\nreturn \"late\""));
  ASSERT_TRUE(t);
  Execution run(*t);
  EXPECT_FALSE(run.doneWithin(100ms));
  t.reset();  // the caller gives up and lets go of the task
  EXPECT_FALSE(fs::exists(marker));
  const Completion c = run.get();
  EXPECT_EQ(c.result, "late");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(run.calls(), 1);
}

TEST_F(Task, ReportsARunnerThatCannotStart) {
  // Creation does not check the runner, so task() still succeeds and the failure arrives through
  // the handler.
  options_.runnerPath = folder_ / "no-runner";
  auto t = task(compiled("ok.scpt", "return 1"));
  ASSERT_TRUE(t);
  const Completion c = Execution(*t).get();
  EXPECT_FALSE(c.result);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->number, errors::componentFailure);
  EXPECT_THAT(c.error->message, HasSubstr("could not be started"));
}

TEST_F(Task, ReportsARunnerThatGivesNoReply) {
  // Unlike a missing runner, this one starts, but it exits with status 1 and writes nothing.
  options_.runnerPath = "/bin/false";
  auto t = task(compiled("ok.scpt", "return 1"));
  ASSERT_TRUE(t);
  const Completion c = Execution(*t).get();
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->number, errors::componentFailure);
  EXPECT_THAT(c.error->message, HasSubstr("without a result (status 1)"));
}

TEST_F(Task, RunsSeveralExecutionsAtOnce) {
  // Each shell returns its own pid. The sleep makes the runs overlap, so a pid is not free for
  // reuse by the next one.
  auto t = task(compiled("echo.scpt", "return do shell script \"sleep 0.2; echo $$\""));
  ASSERT_TRUE(t);
  std::vector<std::unique_ptr<Execution>> runs;
  runs.reserve(4);
  // All four are started before the first is waited for; waiting inside this loop would run them
  // one after another.
  for (int i = 0; i < 4; ++i) runs.push_back(std::make_unique<Execution>(*t));
  std::set<std::string> shells;
  for (auto& run : runs) {
    const Completion c = run->get();
    ASSERT_TRUE(c.result);
    shells.insert(*c.result);
    EXPECT_EQ(run->calls(), 1);
  }
  EXPECT_EQ(shells.size(), 4U);
}

}  // namespace
}  // namespace kavrel::osa
