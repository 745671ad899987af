#include "sandbox/testing/system_test.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "platform/posix/unique_fd.h"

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
  std::vector<std::string> environment = {"HOME=" + account->home, "USER=" + account->name,
                                          "LOGNAME=" + account->name, "SHELL=" + account->shell,
                                          "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp, args;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  for (std::string& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  const std::string& home = account->home;

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  uid_t uid = account->uid;
  gid_t gid = account->gid;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Running as oneself needs no privilege, so tests can also run tools unprivileged.
    const bool switchUser = uid != ::geteuid() || gid != ::getegid();
    if (switchUser && (::setgroups(groups->size(), groups->data()) != 0 ||
                       ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      _exit(126);
    }
    if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) _exit(126);
    ::execve(args[0], args.data(), envp.data());
    std::string message =
        std::string("cannot run ") + args[0] + ": " + kavrel::posix::errorText(errno) + "\n";
    (void)!::write(2, message.data(), message.size());
    _exit(127);
  }
  UniqueFd inWrite(in[1]), outRead(out[0]), errRead(err[0]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    result.err = "fork failed";
    return result;
  }
  (void)posix::writeAll(inWrite.get(), options.input);
  inWrite.reset();
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  while (outRead || errRead) {
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    int ready =
        ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outRead : errRead).reset();
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string readText(const std::string& path) {
  std::string text;
  if (posix::readFile(path, text, 16 << 20)) return {};
  return text;
}

void writeText(const std::string& path, const std::string& text, mode_t mode, uid_t owner,
               gid_t group) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd || posix::writeAll(fd.get(), text) || ::fchmod(fd.get(), mode) != 0 ||
      ::fchown(fd.get(), owner, group) != 0) {
    throw std::runtime_error("cannot write " + path + ": " + kavrel::posix::errorText(errno));
  }
}

std::vector<std::string> sleepJournal() {
  std::vector<std::string> values;
  std::istringstream lines(readText("/var/db/pmset/journal"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, setting, value;
    if (fields >> time >> setting >> value && setting == "disablesleep") values.push_back(value);
  }
  return values;
}

bool insideSandbox() {
  struct stat first {
  }, launchd{};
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
