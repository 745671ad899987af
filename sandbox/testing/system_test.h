#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::sandbox::testing {

struct CommandResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the command
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string user =
      "root";         // the command runs as this user, with their groups and login variables
  std::string input;  // written to the command's standard input
  std::vector<std::string> environment;                          // further NAME=value entries
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // then SIGKILL, status 137
};

// Options for running as `user`, with `input` on standard input.
inline RunOptions asUser(std::string user, std::string input = "") {
  RunOptions options;
  options.user = std::move(user);
  options.input = std::move(input);
  return options;
}

// Runs argv[0] (an absolute path) with the arguments, without a shell, and waits for it.
CommandResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns the last answer.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// What the unified log holds for the predicate, info included, in the compact style
// (`log show`); and waiting, up to `timeout`, until it holds `text`.
std::string logged(const std::string& predicate);
bool waitUntilLogged(const std::string& predicate, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::minutes(2));

std::string readText(const std::string& path);  // empty when unreadable
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644,
               uid_t owner = 0, gid_t group = 0);

// The values pmset set disablesleep to, oldest first, from its journal in the sandbox; a
// line pmset does not write fails the test.
std::vector<std::string> sleepJournal();

// The names in `folder`, leaving out those that lead to a host folder the sandbox carries
// in (a checkout or build under /tmp): what a test would expect to find there itself.
std::vector<std::string> entriesOf(const std::string& folder);

// Inside a sandbox: launchd is the first process.
bool insideSandbox();

// Starts the calling program again, with the same arguments, as root inside a fresh
// sandbox of this build's products; returns only when that cannot be done (1).
int restartInsideSandbox(int argc, char** argv);

// The build folder whose products the sandbox installs, and the runner.
std::string buildDirectory();
// Where tests leave what a person should look at afterwards (screenshots): a folder of
// the build folder that system tests can write to from inside the sandbox, as root.
std::string artefactsDirectory();
std::string sandboxProgram();

// The sandbox user's password (from the sandbox's settings).
std::string userPassword();

}  // namespace kavrel::sandbox::testing
