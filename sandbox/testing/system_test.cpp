/*
 * Gives system tests their tools: running commands as a chosen user, polling for a result, reading
 * and writing files, and moving the test binary into the sandbox. Commands pass through run, which
 * turns an account and its options into a process request; logged builds on it, and
 * waitUntilLogged polls logged through waitUntil. insideSandbox and restartInsideSandbox belong to
 * the start of a test program: the first decides, the second replaces the process.
 */
#include "sandbox/testing/system_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "platform/posix/unique_fd.h"
#include "platform/power/journal.h"

namespace kavrel::sandbox::testing {

using posix::UniqueFd;

CommandResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  CommandResult result;
  const std::optional<posix::Account> account = posix::accountForName(options.user);
  if (!account || argv.empty()) {
    result.err = "no such user " + options.user;
    return result;
  }
  const std::optional<std::vector<gid_t>> groups = posix::groupsOf(*account);
  if (!groups) {
    result.err = "cannot read the groups of " + options.user;
    return result;
  }
  posix::ProcessRequest request;
  request.executable = argv.front();
  request.arguments = argv;
  // The list is built from the account and not copied from the caller's environment, so a command
  // sees the same login variables whoever started the test. Entries from the options follow these.
  request.environment = {"HOME=" + account->home, "USER=" + account->name,
                         "LOGNAME=" + account->name, "SHELL=" + account->shell,
                         "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  request.environment.insert(request.environment.end(), options.environment.begin(),
                             options.environment.end());
  request.standardInput = posix::Stream::of(options.input);
  // Running as oneself needs no privilege, so tests can also run tools unprivileged.
  request.identity = posix::Identity{account->uid, account->gid, *groups};
  // The overload with an error code does not throw, so a home that is missing or cannot be
  // examined falls back to the root directory.
  std::error_code error;
  request.workingDirectory =
      std::filesystem::is_directory(account->home, error) ? account->home : "/";
  request.timeout = options.timeout;
  std::string failure;
  const std::optional<posix::ProcessResult> ran = posix::runProcess(request, failure);
  if (!ran) {
    // 127 is what a shell reports for a command it cannot find; the early returns above leave the
    // status at -1, so a test can tell the two apart.
    result.status = 127;
    result.err = "cannot run " + argv.front() + ": " + failure + "\n";
    return result;
  }
  result.status = ran->status;
  result.out = ran->standardOutput;
  result.err = ran->standardError;
  return result;
}

// The condition runs at least once, even with a zero timeout, and is asked a last time once the
// deadline has passed. With a quick condition and 50 ms, it is asked at about 0, 20, 40 and 60 ms,
// then once more at once. The deadline is checked only between calls, so a slow condition can
// overrun it.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string logged(const std::string& predicate) {
  return run({"/usr/bin/log", "show", "--info", "--predicate", predicate, "--style", "compact"})
      .out;
}

bool waitUntilLogged(const std::string& predicate, const std::string& text,
                     std::chrono::milliseconds timeout) {
  // Each poll starts a fresh log show, which has run's own 60-second limit.
  return waitUntil([&] { return logged(predicate).find(text) != std::string::npos; }, timeout);
}

std::string readText(const std::string& path) {
  std::string text;
  if (posix::readFile(path, text, 16 << 20)) return {};
  return text;
}

void writeText(const std::string& path, const std::string& text, mode_t mode, uid_t owner,
               gid_t group) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  // The mode is set again because open applies the umask and leaves an existing file's mode alone:
  // 0666 under umask 022 would come out as 0644.
  if (!fd || posix::writeAll(fd.get(), text) || ::fchmod(fd.get(), mode) != 0 ||
      ::fchown(fd.get(), owner, group) != 0) {
    throw std::runtime_error("cannot write " + path + ": " + kavrel::posix::errorText(errno));
  }
}

std::vector<std::string> sleepJournal() {
  const std::optional<std::vector<std::string>> values =
      power::sleepJournalValues(readText(power::PowerLocations{}.journalFile));
  // EXPECT does not stop the test, so after a bad line the caller goes on with an empty list.
  EXPECT_TRUE(values) << "pmset's journal holds a line pmset does not write";
  return values.value_or(std::vector<std::string>{});
}

bool insideSandbox() {
  struct stat first {
  }, launchd{};
  // Device and inode together identify a file, so this compares the files themselves and not their
  // paths. If either stat fails, the answer is false.
  return ::stat("/proc/1/exe", &first) == 0 && ::stat("/sbin/launchd", &launchd) == 0 &&
         first.st_dev == launchd.st_dev && first.st_ino == launchd.st_ino;
}

int restartInsideSandbox(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  self[size] = '\0';
  std::string program = sandboxProgram();
  std::string build = buildDirectory();
  std::string artefacts = artefactsDirectory();
  if (std::error_code error = posix::makeDirectories(artefacts, 0755)) {
    std::fprintf(stderr, "%s: %s\n", artefacts.c_str(), error.message().c_str());
    return 1;
  }
  // The pointers refer to the strings above, which must stay alive and unchanged until execv. The
  // resolved path takes the place of argv[0], so the copy loop starts at 1.
  std::vector<char*> arguments = {program.data(),
                                  const_cast<char*>("--build-dir"),
                                  build.data(),
                                  const_cast<char*>("--output"),
                                  artefacts.data(),
                                  const_cast<char*>("--"),
                                  self};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(program.c_str(), arguments.data());
  std::perror(program.c_str());
  return 1;
}

std::vector<std::string> entriesOf(const std::string& folder) {
  // Mount points, the fifth field of each mountinfo line (octal escapes aside: the
  // folders the sandbox carries in have plain names).
  std::vector<std::string> mountPoints;
  std::istringstream mounts(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) mountPoints.push_back(point);
  }
  std::vector<std::string> names;
  std::error_code error;
  // Mount points are real paths; /private/tmp is a link to /tmp.
  const std::filesystem::path real = std::filesystem::canonical(folder, error);
  if (error) return names;
  for (const auto& entry : std::filesystem::directory_iterator(real, error)) {
    const std::string path = entry.path().string();
    // An entry counts as carried in when it is a mount point or holds one: a mount at
    // /tmp/work/src hides work. The added slash keeps a mount at /tmp/workshop from hiding work as
    // well.
    const bool carried = std::any_of(mountPoints.begin(), mountPoints.end(), [&](const auto& m) {
      return m == path || m.starts_with(path + "/");
    });
    if (!carried) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string buildDirectory() {
  return KAVREL_BUILD_DIR;
}
std::string artefactsDirectory() {
  return buildDirectory() + "/artefacts";
}
std::string sandboxProgram() {
  return KAVREL_SANDBOX_PROGRAM;
}

std::string userPassword() {
  std::string settings = readText(buildDirectory() + "/sandbox/settings");
  // The leading newline ties the match to the start of a line.
  std::size_t at = settings.find("\npassword");
  if (at == std::string::npos) return {};
  std::size_t equals = settings.find('=', at);
  std::size_t end = settings.find('\n', equals);
  std::string value = settings.substr(equals + 1, end - equals - 1);
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t\r") + 1);
  return value;
}

}  // namespace kavrel::sandbox::testing
