#pragma once

// Blessing in system tests: the helper blessed from the signed test app
// (KavrelBlessTest.app in /Applications) as alice, with a test askpass answering in place of
// the password prompt.

#include <string>
#include <vector>

#include "sandbox/testing/system_test.h"

namespace kavrel::servicemanagement::testing {

inline const std::string testApp = "/Applications/KavrelBlessTest.app";
inline const std::string testAppExecutable = "/Contents/MacOS/bless_test_app";

enum class Answer { password, wrongPassword, cancel };

// Points sudo's askpass (/etc/sudo.conf) at a test one that notes the prompt it is shown,
// then gives the sandbox user's password, a wrong one, or cancels.
void answerPrompts(Answer answer);
// The prompts shown since answerPrompts, oldest first.
std::vector<std::string> promptsShown();
// The environment the latest prompt was started with, as `env` prints it.
std::string environmentOfLastPrompt();
// Forgets the prompts shown so far.
void forgetPrompts();

// Runs the app of `bundle` as `user`; it blesses the helper in its bundle and prints
// "blessed" or the error's domain, code and description.
sandbox::testing::CommandResult blessFrom(const std::string& bundle = testApp,
                                          const std::string& user = "alice",
                                          const std::vector<std::string>& environment = {});

// The blessing the installer does, for tests that need the helper installed: from the test
// app, as alice, with her password. Fails the test (fatally) otherwise.
void blessHelper();

}  // namespace kavrel::servicemanagement::testing
