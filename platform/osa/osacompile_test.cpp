// osacompile, run as the program it is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/osa/compiled_script.h"
#include "platform/posix/process.h"

namespace kavrel::osa {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Gives each test an empty folder of its own and runs the real osacompile program in a child
// process, so exit status, error output and files are seen as a user would see them.
class Osacompile : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel apart. An earlier process may have
    // had the same id, so leftovers are removed before the folder is made.
    folder_ =
        fs::temp_directory_path() / ("osacompile-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  posix::ProcessResult osacompile(std::vector<std::string> arguments) {
    // The argument list includes argument zero, so the program's path goes in front of the
    // caller's arguments.
    arguments.insert(arguments.begin(), KAVREL_OSACOMPILE_PATH);
    std::string failure;
    posix::ProcessRequest request;
    request.executable = KAVREL_OSACOMPILE_PATH;
    request.arguments = std::move(arguments);
    request.environment = posix::currentEnvironment();
    auto result = posix::runProcess(request, failure);
    EXPECT_TRUE(result) << failure;
    // The status -1 differs from the 0, 1 and 2 that the tests expect, so a program that could not
    // be run also fails their status checks.
    return result.value_or(posix::ProcessResult{-1, "", ""});
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = folder_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the program reads it. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Counts direct children, so a temporary file left beside the output would raise the number.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
};

TEST_F(Osacompile, WritesTheCompiledForm) {
  const std::string source = "on run\n\treturn \"ok\"\nend run\n";
  const std::string input = write("s.applescript", source);
  const std::string output = folder_ / "s.scpt";
  const posix::ProcessResult run = osacompile({"-o", output, input});
  EXPECT_EQ(run.status, 0) << run.standardError;
  EXPECT_EQ(run.standardError, "");
  const std::string compiled = read(output);
  EXPECT_NE(compiled, source);
  EXPECT_EQ(decodeCompiledScript(compiled), source);
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  // The mask can be read only by setting it, so the next line puts it back. The child inherits the
  // same mask: with 022 the file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(entries(), 2U) << "no temporary file is left";

  // Compiling again replaces the earlier file.
  write("s.applescript", "return 2");
  EXPECT_EQ(osacompile({"-o", output, input}).status, 0);
  EXPECT_EQ(decodeCompiledScript(read(output)), "return 2");
}

TEST_F(Osacompile, ReportsASyntaxErrorAndWritesNothing) {
  const std::string input = write("bad.applescript", "on run\n  set x to\nend run\n");
  const std::string output = folder_ / "bad.scpt";
  posix::ProcessResult run = osacompile({"-o", output, input});
  EXPECT_EQ(run.status, 1);
  // In `  set x to` the last letter is column 10, so the missing expression is reported at the
  // line end, 2:11.
  EXPECT_THAT(run.standardError,
              HasSubstr(input + ":2:11: syntax error: Expected expression but found end of line."));
  EXPECT_FALSE(fs::exists(output));

  // An earlier compiled script stays as it was.
  write("bad.scpt", "earlier");
  run = osacompile({"-o", output, input});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read(output), "earlier");
  EXPECT_EQ(entries(), 2U);
}

TEST_F(Osacompile, ReportsAnUnwritableOutput) {
  const std::string input = write("s.applescript", "return 1");
  posix::ProcessResult run = osacompile({"-o", folder_ / "missing" / "s.scpt", input});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.standardError, HasSubstr("couldn't write"));

  // A folder now holds the output's name. It must survive the failed write, and the two entries
  // counted below are the source and this folder.
  fs::create_directory(folder_ / "taken.scpt");
  run = osacompile({"-o", folder_ / "taken.scpt", input});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.standardError, HasSubstr("couldn't write"));
  EXPECT_TRUE(fs::is_directory(folder_ / "taken.scpt"));
  EXPECT_EQ(entries(), 2U);
}

TEST_F(Osacompile, ReportsBadInvocations) {
  posix::ProcessResult run = osacompile({"-o", folder_ / "x.scpt", folder_ / "none.applescript"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.standardError, HasSubstr("No such file or directory"));
  // Wrong usage exits with 2, while a failure to read, compile or write exits with 1. The names a
  // and b need not exist, since the arguments are refused before a file is opened.
  EXPECT_EQ(osacompile({"-x", "a"}).status, 2);
  EXPECT_EQ(osacompile({"-o"}).status, 2);
  EXPECT_EQ(osacompile({"-o", folder_ / "x.scpt", "a", "b"}).status, 2);
  EXPECT_EQ(entries(), 0U);
}

}  // namespace
}  // namespace kavrel::osa
