#include "platform/osa/compiled_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/osa/files.h"
#include "platform/osa/runner_protocol.h"
#include "platform/posix/temporary_folder.h"

namespace kavrel::osa {
namespace {

namespace fs = std::filesystem;

TEST(CompiledScript, RoundTrips) {
  const std::string source = "on run\n  return \"x\"\nend run\n";
  const std::string compiled = encodeCompiledScript(source);
  EXPECT_TRUE(compiled.starts_with(compiledScriptMagic));
  EXPECT_EQ(compiled.size(), compiledScriptHeaderSize + source.size());
  EXPECT_EQ(decodeCompiledScript(compiled), source);
  EXPECT_EQ(decodeCompiledScript(encodeCompiledScript("")), "");
}

TEST(CompiledScript, RefusesWhatIsNotOne) {
  const std::string source = "return \"x\"";
  const std::string good = encodeCompiledScript(source);
  auto altered = [&](std::size_t offset) {
    std::string bytes = good;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    return bytes;
  };
  EXPECT_FALSE(decodeCompiledScript(source)) << "raw source";
  EXPECT_FALSE(decodeCompiledScript(""));
  EXPECT_FALSE(decodeCompiledScript(good.substr(0, good.size() - 1))) << "truncated";
  EXPECT_FALSE(decodeCompiledScript(good.substr(0, compiledScriptHeaderSize - 1)));
  EXPECT_FALSE(decodeCompiledScript(good + "x")) << "trailing byte";
  EXPECT_FALSE(decodeCompiledScript(altered(0))) << "magic";
  EXPECT_FALSE(decodeCompiledScript(altered(8))) << "version";
  EXPECT_FALSE(decodeCompiledScript(altered(12))) << "flags";
  EXPECT_FALSE(decodeCompiledScript(altered(16))) << "length";
  EXPECT_FALSE(decodeCompiledScript(altered(30))) << "digest";
  EXPECT_FALSE(decodeCompiledScript(altered(good.size() - 2))) << "source";
}

TEST(RunnerReply, RoundTripsResultsAndErrors) {
  RunResult ok;
  ok.succeeded = true;
  ok.result = "two\nlines";
  const auto decodedOk = decodeRunnerReply(encodeRunnerReply(ok));
  ASSERT_TRUE(decodedOk);
  EXPECT_TRUE(decodedOk->succeeded);
  EXPECT_EQ(decodedOk->result, "two\nlines");

  RunResult failed;
  failed.error = ScriptError{-2753, "The variable x is not defined.", SourceLocation{3, 9}};
  const auto decodedError = decodeRunnerReply(encodeRunnerReply(failed));
  ASSERT_TRUE(decodedError);
  EXPECT_FALSE(decodedError->succeeded);
  EXPECT_EQ(decodedError->error.number, -2753);
  EXPECT_EQ(decodedError->error.message, "The variable x is not defined.");
  EXPECT_EQ(decodedError->error.location, (SourceLocation{3, 9}));

  failed.error.location.reset();
  const auto withoutPlace = decodeRunnerReply(encodeRunnerReply(failed));
  ASSERT_TRUE(withoutPlace);
  EXPECT_FALSE(withoutPlace->error.location);
}

TEST(RunnerReply, RefusesMalformedReplies) {
  for (const char* bytes : {"", "ok 3\nab", "ok 1\nab", "ok\nx", "ok -1\n", "ok 01\nx", "ok +1\nx",
                            "ok  1\nx", "okay 1\nx", "error 1 0 0\nx", "error 1 2 0 1\nx",
                            "error x 0 0 1\nx", "error 99999999999 0 0 1\nx", "ok 1"}) {
    EXPECT_FALSE(decodeRunnerReply(bytes)) << bytes;
  }
}

class Folder : public testing::Test {
 protected:
  const posix::testing::TemporaryFolder temporary_;
  const fs::path folder_{temporary_.path()};
};

TEST_F(Folder, ReadFileTellsWhyItFailed) {
  std::string contents, failure;
  EXPECT_EQ(readFile(folder_ / "none", 10, contents, failure), ReadStatus::NoSuchFile);
  EXPECT_EQ(readFile(folder_, 10, contents, failure), ReadStatus::NotRegularFile);
  const std::string fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readFile(fifo, 10, contents, failure), ReadStatus::NotRegularFile);
  { std::ofstream(folder_ / "big") << std::string(11, 'x'); }
  EXPECT_EQ(readFile(folder_ / "big", 10, contents, failure), ReadStatus::TooLarge);
  EXPECT_EQ(readFile(folder_ / "big", 11, contents, failure), ReadStatus::Read);
  EXPECT_EQ(contents.size(), 11U);
}

}  // namespace
}  // namespace kavrel::osa
