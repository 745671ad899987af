/*
 * Makes sudo take its password from a script instead of a person, then runs the signed test app
 * and reads back what sudo asked. answerPrompts writes the script and names it in /etc/sudo.conf,
 * so it has to run before a blessFrom that is expected to prompt. The script and the reading
 * functions share two files: one is appended to at each prompt, the other is overwritten with the
 * latest environment.
 */
#include "platform/servicemanagement/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavrel::servicemanagement::testing {
namespace {

namespace sandbox = kavrel::sandbox::testing;

const std::string askpassFolder = "/usr/local/libexec/kavrel-test";
const std::string askpass = askpassFolder + "/askpass";
// Outside /tmp, where tests look for what the helper leaves behind.
const std::string askpassLog = askpassFolder + "/prompts.log";
const std::string askpassEnvironment = askpassFolder + "/environment.log";

}  // namespace

void answerPrompts(Answer answer) {
  // Ends the script, after the prompt and environment are noted, so a wrong or cancelled answer
  // leaves its trace too.
  const std::string action = answer == Answer::password
                                 ? "printf '%s\\n' '" + sandbox::userPassword() + "'"
                             : answer == Answer::wrongPassword ? "echo not-the-password"
                                                               : "exit 1";
  ASSERT_EQ(sandbox::run({"/bin/mkdir", "-p", askpassFolder}).status, 0);
  sandbox::writeText(askpass,
                     "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + askpassLog + "\n/usr/bin/env > " +
                         askpassEnvironment + "\n" + action + "\n",
                     0755);
  // Both logs are emptied and made writable before sudo is told of the script.
  forgetPrompts();
  sandbox::writeText("/etc/sudo.conf", "Path askpass " + askpass + "\n");
}

void forgetPrompts() {
  // The askpass runs as the user sudo asks about.
  for (const std::string& log : {askpassLog, askpassEnvironment}) {
    sandbox::writeText(log, "", 0666);
    ::chmod(log.c_str(), 0666);
  }
}

std::string environmentOfLastPrompt() {
  return sandbox::readText(askpassEnvironment);
}

std::vector<std::string> promptsShown() {
  std::vector<std::string> lines;
  const std::string text = sandbox::readText(askpassLog);
  // For "a\nb\n" start goes 0, 2, 4 and stops at the size, so the final newline adds no empty
  // prompt; a last line without a newline is taken whole.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

sandbox::CommandResult blessFrom(const std::string& bundle, const std::string& user,
                                 const std::vector<std::string>& environment) {
  sandbox::RunOptions options = sandbox::asUser(user);
  options.environment = environment;
  return sandbox::run({bundle + testAppExecutable}, options);
}

void blessHelper() {
  answerPrompts(Answer::password);
  const sandbox::CommandResult blessed = blessFrom();
  ASSERT_EQ(blessed.out, "blessed\n") << blessed.err;
  ASSERT_EQ(blessed.status, 0);
}

}  // namespace kavrel::servicemanagement::testing
