#include "platform/posix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::posix {
namespace {

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, std::string& failure) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure = errorText(errno);
    return false;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    initialised = posix_spawn_file_actions_init(&actions);
    if (initialised == 0) initialised = posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int initialised = 0;  // 0, or the error of the first set-up that failed
};

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads both streams until each reaches its end, so that neither pipe fills up and blocks
// the child.
void drain(UniqueFd& output, UniqueFd& error, ProcessResult& result) {
  std::array<char, 16384> buffer;
  while (output.get() >= 0 || error.get() >= 0) {
    std::array<pollfd, 2> fds{{{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& stream = i == 0 ? output : error;
      std::string& sink = i == 0 ? result.standardOutput : result.standardError;
      const ssize_t n = ::read(stream.get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        stream.reset();
      }
    }
  }
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  const std::string prefix = name + "=";
  for (std::string& entry : currentEnvironment()) {
    if (!entry.starts_with(prefix)) out.push_back(std::move(entry));
  }
  out.push_back(prefix + value);
  return out;
}

std::optional<ProcessResult> runProcess(const ProcessRequest& request, std::string& failure) {
  UniqueFd outputRead, outputWrite, errorRead, errorWrite;
  if (!makePipe(outputRead, outputWrite, failure) || !makePipe(errorRead, errorWrite, failure)) {
    return std::nullopt;
  }

  SpawnSetup setup;
  int error = setup.initialised;
  auto step = [&error](int result) {
    if (error == 0) error = result;
  };
  if (request.standardInput >= 0) {
    step(posix_spawn_file_actions_adddup2(&setup.actions, request.standardInput, STDIN_FILENO));
  } else {
    step(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  step(posix_spawn_file_actions_adddup2(&setup.actions, outputWrite.get(), STDOUT_FILENO));
  step(posix_spawn_file_actions_adddup2(&setup.actions, errorWrite.get(), STDERR_FILENO));
  // Nothing else the caller has open reaches the child, close-on-exec or not.
  step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
  if (!request.workingDirectory.empty()) {
    step(posix_spawn_file_actions_addchdir_np(&setup.actions, request.workingDirectory.c_str()));
  }

  // The child starts with no blocked signals and default handlers, whatever the caller set
  // up for itself (an ignored SIGPIPE would change how pipelines end).
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  step(posix_spawnattr_setsigmask(&setup.attributes, &noSignals));
  step(posix_spawnattr_setsigdefault(&setup.attributes, &allSignals));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.newSession) flags |= POSIX_SPAWN_SETSID;
  step(posix_spawnattr_setflags(&setup.attributes, flags));
  if (error != 0) {
    failure = errorText(error);
    return std::nullopt;
  }

  std::vector<char*> argv = pointers(request.arguments);
  std::vector<char*> envp = pointers(request.environment);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, request.executable.c_str(), &setup.actions,
                                    &setup.attributes, argv.data(), envp.data());
  outputWrite.reset();
  errorWrite.reset();
  if (spawned != 0) {
    failure = errorText(spawned);
    return std::nullopt;
  }

  ProcessResult result;
  drain(outputRead, errorRead, result);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      failure = errorText(errno);
      return std::nullopt;
    }
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kavrel::posix
