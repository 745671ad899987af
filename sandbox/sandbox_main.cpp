// kavrel-sandbox: runs a command inside the Mac-shaped sandbox and returns its status.
//   kavrel-sandbox --build-dir DIR [--as USER] -- COMMAND ARGUMENTS…
// (sandbox/run finds the build folder and calls this.) Failures of the sandbox itself
// exit with 125, so that they are not mistaken for the command's own status.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"
#include "sandbox/manifest.h"
#include "sandbox/sandbox_root.h"

namespace {

using namespace kavrel::sandbox;
using kavrel::posix::UniqueFd;

constexpr int kSandboxFailure = 125;
// After a stop request, launchd gets this long to stop its jobs and the command.
constexpr int kStopGraceSeconds = 15;

int failure(const std::string& message) {
  (void)std::fprintf(stderr, "sandbox: %s\n", message.c_str());
  return kSandboxFailure;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string currentDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("/");
}

// The source folder of a build, as CMake recorded it.
std::string sourceDirectoryOf(const std::string& build) {
  std::string cache;
  if (kavrel::posix::readFile(build + "/CMakeCache.txt", cache, 4 << 20)) return {};
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::size_t at = cache.find("\n" + key);
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return resolved(cache.substr(at, cache.find('\n', at) - at));
}

bool overlayAvailable() {
  std::string filesystems;
  if (kavrel::posix::readFile("/proc/filesystems", filesystems, 1 << 16)) return false;
  return filesystems.find("\toverlay\n") != std::string::npos;
}

// Variables that describe the caller's terminal, locale, sanitizers and tests pass into
// the sandbox; everything else is set afresh by launchd for the command's user.
bool passesThrough(const std::string& variable) {
  static const char* const kPrefixes[] = {"TERM=", "LANG=",  "LANGUAGE=", "LC_",
                                          "TZ=",   "GTEST_", "KAVREL_",   "CI="};
  for (const char* prefix : kPrefixes) {
    if (variable.rfind(prefix, 0) == 0) return true;
  }
  std::size_t equals = variable.find('=');
  std::string name = variable.substr(0, equals);
  return name.size() > 8 && name.compare(name.size() - 8, 8, "_OPTIONS") == 0 &&
         name.find("SAN") != std::string::npos;
}

#if KAVREL_COVERAGE
// The child's counts start at the fork, and are written before the exec, which drops them.
extern "C" void __gcov_reset();  // NOLINT(bugprone-reserved-identifier): gcc's own
extern "C" void __gcov_dump();   // NOLINT(bugprone-reserved-identifier): gcc's own
#endif

[[noreturn]] void runChild(const RootPlan& plan, const std::vector<std::string>& launchdArguments,
                           int parentAlive) {
  // The sandbox dies with the caller, whatever ends it; with its first process gone the
  // kernel ends every process and mount in its namespaces.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd parent{parentAlive, POLLIN, 0};
  if (::poll(&parent, 1, 0) != 0) _exit(kSandboxFailure);
  if (::unshare(CLONE_NEWNS) != 0) {
    _exit(failure(std::string("cannot create a mount namespace: ") +
                  kavrel::posix::errorText(errno)));
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    _exit(
        failure(std::string("cannot make the mounts private: ") + kavrel::posix::errorText(errno)));
  }
  // Descriptors the caller left open do not reach launchd and its jobs.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::string error = buildRoot(plan);
  if (!error.empty()) _exit(failure(error));
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (passesThrough(*variable)) environment.emplace_back(*variable);
  }
  std::vector<char*> argv;
  for (const std::string& argument : launchdArguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // The stop signals stay blocked: launchd takes them from its signalfd.
#if KAVREL_COVERAGE
  __gcov_dump();
#endif
  ::execve(kLaunchdPath, argv.data(), envp.data());
  _exit(failure(std::string("cannot start ") + kLaunchdPath + ": " +
                kavrel::posix::errorText(errno)));
}

int waitForSandbox(pid_t child, const sigset_t& signals) {
  bool stopping = false;
  timespec limit{kStopGraceSeconds, 0};
  for (;;) {
    siginfo_t info{};
    int signal =
        stopping ? ::sigtimedwait(&signals, &info, &limit) : ::sigwaitinfo(&signals, &info);
    if (signal < 0 && errno == EAGAIN) {
      ::kill(child, SIGKILL);
      stopping = false;
      continue;
    }
    if (signal < 0) continue;
    if (signal != SIGCHLD) {
      if (!stopping) ::kill(child, SIGTERM);
      stopping = true;
      continue;
    }
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

// What the caller asked for on the command line.
struct Arguments {
  std::string build, user = "root", output;
  std::vector<std::string> command;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments out;
  int i = 1;
  for (; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") break;
    if ((argument == "--build-dir" || argument == "--as" || argument == "--output") &&
        i + 1 < argc) {
      (argument == "--as" ? out.user : argument == "--output" ? out.output : out.build) = argv[++i];
      continue;
    }
    i = argc;
  }
  if (i + 1 >= argc) return std::nullopt;
  out.command.assign(argv + i + 1, argv + argc);
  return out;
}

// Why this machine cannot hold a sandbox, or empty.
std::string hostShortcoming() {
  if (::geteuid() != 0) return "must be run as root (for example with sudo)";
  if (!overlayAvailable()) return "overlayfs is not available (try: modprobe overlay)";
  for (const char* ns : {"/proc/self/ns/mnt", "/proc/self/ns/pid"}) {
    if (::access(ns, F_OK) != 0) return "this kernel has no mount and pid namespaces";
  }
  return {};
}

// The products of the build's manifest that exist; a missing one not marked optional is a
// failure.
bool readManifest(RootPlan& plan, std::string& failure) {
  const std::string manifestPath = plan.buildDirectory + "/sandbox/manifest";
  std::string text;
  if (std::error_code error = kavrel::posix::readFile(manifestPath, text, 1 << 20)) {
    failure = manifestPath + ": " + error.message() + " (build the project first)";
    return false;
  }
  auto manifest = parseManifest(text, manifestPath);
  if (auto* error = std::get_if<ManifestError>(&manifest)) {
    failure = error->message;
    return false;
  }
  for (const ManifestEntry& product : std::get<std::vector<ManifestEntry>>(manifest)) {
    struct stat st {};
    if (::stat((plan.buildDirectory + "/" + product.source).c_str(), &st) == 0) {
      plan.products.push_back(product);
    } else if (!product.optional) {
      failure = manifestPath + ":" + std::to_string(product.line) + ": " + plan.buildDirectory +
                "/" + product.source + " is missing (build it first)";
      return false;
    }
  }
  return true;
}

bool readSettings(RootPlan& plan, std::string& failure) {
  const std::string settingsPath = plan.buildDirectory + "/sandbox/settings";
  std::string text;
  if (std::error_code error = kavrel::posix::readFile(settingsPath, text, 1 << 20)) {
    failure = settingsPath + ": " + error.message();
    return false;
  }
  auto settings = parseSettings(text, settingsPath);
  if (auto* error = std::get_if<ManifestError>(&settings)) {
    failure = error->message;
    return false;
  }
  auto& values = std::get<std::map<std::string, std::string>>(settings);
  if (values["password"].empty()) {
    failure = settingsPath + ": no password for " + std::string(kUserName);
    return false;
  }
  plan.password = values["password"];
  return true;
}

// The root to build from the build folder, the output folder and the caller's folder.
std::optional<RootPlan> planRoot(const Arguments& arguments, const std::string& directory,
                                 std::string& failure) {
  if (arguments.build.empty()) {
    failure = "no build folder given (set KAVREL_BUILD_DIR)";
    return std::nullopt;
  }
  RootPlan plan;
  plan.buildDirectory = resolved(arguments.build);
  if (plan.buildDirectory.empty()) {
    failure = "no build folder at " + arguments.build;
    return std::nullopt;
  }
  if (!readManifest(plan, failure) || !readSettings(plan, failure)) return std::nullopt;
  if (!arguments.output.empty()) {
    plan.outputFolder = resolved(arguments.output);
    struct stat st {};
    if (plan.outputFolder.empty() || ::stat(plan.outputFolder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      failure = "no output folder at " + arguments.output;
      return std::nullopt;
    }
    if (plan.outputFolder == "/" || plan.outputFolder == "/run" ||
        plan.outputFolder.rfind("/run/", 0) == 0) {
      failure = "the output folder cannot be / or lie under /run";
      return std::nullopt;
    }
  }
  if (plan.buildDirectory == "/run" || plan.buildDirectory.rfind("/run/", 0) == 0) {
    failure = "the build folder cannot lie under /run";
    return std::nullopt;
  }
  plan.countsFolder = kavrel::build::coverageCounts;
  plan.hostFolders = {plan.buildDirectory, directory};
  if (std::string source = sourceDirectoryOf(plan.buildDirectory); !source.empty()) {
    plan.hostFolders.push_back(source);
  }
  return plan;
}

// Starts the sandbox's first process in new mount and pid namespaces and waits for it, the
// stop signals passed on; its exit status.
int runSandbox(const RootPlan& plan, const std::vector<std::string>& launchdArguments) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, signal);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return failure("sigprocmask");
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) return failure("pipe");
  UniqueFd aliveRead(alive[0]), aliveWrite(alive[1]);
  // Only the first child goes into the new pid namespace; the runner's later children
  // (a sanitizer's helper threads, say) stay in its own, which outlives the sandbox's.
  UniqueFd ownPidNamespace(::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (!ownPidNamespace || ::unshare(CLONE_NEWPID) != 0) {
    return failure(std::string("cannot create a pid namespace: ") +
                   kavrel::posix::errorText(errno));
  }
  (void)std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return failure(std::string("fork: ") + kavrel::posix::errorText(errno));
  if (child == 0) {
#if KAVREL_COVERAGE
    __gcov_reset();
#endif
    aliveWrite.reset();
    runChild(plan, launchdArguments, aliveRead.get());
  }
  aliveRead.reset();
  if (::setns(ownPidNamespace.get(), CLONE_NEWPID) != 0) {
    ::kill(child, SIGKILL);
    return failure(std::string("cannot return to the own pid namespace: ") +
                   kavrel::posix::errorText(errno));
  }
  return waitForSandbox(child, signals);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments) {
    (void)std::fprintf(stderr,
                       "usage: sandbox/run [--as USER] [--output FOLDER] -- COMMAND [ARGUMENT…]\n");
    return 2;
  }
  if (const std::string shortcoming = hostShortcoming(); !shortcoming.empty()) {
    return failure(shortcoming);
  }
  const std::string directory = currentDirectory();
  std::string why;
  const std::optional<RootPlan> plan = planRoot(*arguments, directory, why);
  if (!plan) return failure(why);
  std::vector<std::string>& command = arguments->command;
  if (!command.front().empty() && command.front().front() != '/' &&
      command.front().find('/') != std::string::npos) {
    command.front() = directory + "/" + command.front();  // relative to the caller's folder
  }
  const std::string& user = arguments->user;
  if (user != "root" && user != kUserName) {
    if (!kavrel::posix::accountForName(user)) return failure("no such user: " + user);
  }
  std::vector<std::string> launchdArguments = {kLaunchdPath,          "--session-user", user,
                                               "--session-directory", directory,        "--"};
  launchdArguments.insert(launchdArguments.end(), command.begin(), command.end());
  return runSandbox(*plan, launchdArguments);
}
