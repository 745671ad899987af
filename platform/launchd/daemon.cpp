/*
 * Runs launchd as one loop on one thread. start blocks the signals and reads them through a
 * descriptor, makes the folders, opens the control socket and loads the boot jobs; it must succeed
 * before run. run starts the optional session and turns the loop until a shutdown has begun and
 * neither a job nor the session is left. SIGCHLD leads to reap, which sorts exits between session
 * and supervisor; the other signals, the session's end and its failure to start lead to
 * beginShutdown.
 */
#include "platform/launchd/daemon.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/launchd/clock.h"
#include "platform/launchd/commands.h"
#include "platform/launchd/control_server.h"
#include "platform/launchd/event_loop.h"
#include "platform/launchd/job_plan.h"
#include "platform/launchd/job_spawn.h"
#include "platform/launchd/supervisor.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::launchd {
namespace {

using posix::errorText;

constexpr auto kSessionStopTimeout = std::chrono::seconds(5);

void log(const std::string& message) {
  std::string line = "launchd: " + message + "\n";
  (void)posix::writeAll(STDERR_FILENO, line);
}

// launchd's one thread: the event loop dispatches signals, launchctl's requests and the
// clients of idle jobs' sockets, and between rounds the timers of the supervisor, of the
// control server and of the session run.
class Daemon final : public Supervisor::Host {
 public:
  explicit Daemon(DaemonOptions options)
      : options_(std::move(options)),
        control_(loop_, Clock::now,
                 [this](ControlServer::ClientId id, uid_t caller, const Request& request, int fd) {
                   // commands_ is constructed after control_, which works because this runs only
                   // from the loop, once the Daemon is complete. The inner lambda keeps just the
                   // id, so a command can answer long after this call and a client that has gone
                   // by then does no harm.
                   commands_.run(caller, request, fd,
                                 [this, id](const Reply& reply) { control_.reply(id, reply); });
                 }),
        supervisor_(*this, Clock::now, options_.throttleInterval),
        commands_(supervisor_, loop_, options_.systemServiceDirectory,
                  options_.guiServiceDirectory) {}

  bool start() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
      sigaddset(&signals, signal);
    }
    // A signal must be blocked to be read from a signalfd; unblocked, SIGTERM would end the
    // process by its default action. It happens before the boot jobs are loaded, so an early
    // SIGCHLD stays pending until the loop reads it.
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return fail("sigprocmask");
    sigdelset(&signals, SIGPIPE);  // stays blocked: writes to a closed pipe fail with EPIPE
    signalFd_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd_ || !loop_.valid()) return fail("signalfd/epoll");
    if (loop_.watch(signalFd_.get(), [this] { readSignals(); }) == 0) return fail("epoll_ctl");
    for (const std::string* folder : {&options_.runDirectory, &options_.systemServiceDirectory,
                                      &options_.guiServiceDirectory}) {
      if (std::error_code error = posix::makeDirectories(*folder, 0755)) {
        log("cannot create " + *folder + ": " + error.message());
        return false;
      }
      ::chmod(folder->c_str(), 0755);
    }
    if (!control_.listen(options_.controlSocketPath)) {
      return fail("cannot listen on " + options_.controlSocketPath);
    }
    // A property list that fails to load is logged and does not keep launchd from starting.
    for (const std::string& failure : commands_.bootSystemDomain(options_.bootDirectories)) {
      log("not loaded at boot: " + failure);
    }
    return true;
  }

  int run(std::optional<Session> session) {
    if (session) {
      startSession(*session);
    } else {
      // With no session to wait for, only the jobs decide when the loop may end.
      sessionDone_ = true;
    }
    // A shutdown only asks for the stop. The loop must keep turning after it to reap the exits and
    // to run the timers that kill what does not end.
    while (!(supervisor_.stopping() && nothingRunning())) {
      // Waits no longer than the earliest timer; the control server gives time_point::max() when
      // it has none.
      Clock::time_point next = std::min(supervisor_.nextDeadline(), control_.nextDeadline());
      if (sessionKillAt_) next = std::min(next, *sessionKillAt_);
      if (!loop_.runOnce(timeoutUntil(next, Clock::now()))) {
        log("epoll_wait: " + errorText(errno));
        break;
      }
      supervisor_.runDeadlines();
      control_.runDeadlines();
      if (sessionKillAt_ && *sessionKillAt_ <= Clock::now()) {
        ::kill(sessionPid_, SIGKILL);
        // Cleared so that the kill is sent once and a deadline in the past does not keep the loop
        // from waiting.
        sessionKillAt_.reset();
      }
    }
    return exitStatus_;
  }

 private:
  SpawnOutcome start(const std::string&, const posix::ProcessRequest& request) override {
    return spawn(request);
  }
  void signal(pid_t target, int signal) override { ::kill(target, signal); }
  void log(const std::string& line) override { launchd::log(line); }
  void waitForDemand(Job& job, bool waiting) override {
    if (!waiting) return job.endpoints.stopWatching();
    // A client waits in the backlog until the job accepts it.
    if (!job.endpoints.watch([this, &job] { supervisor_.demand(job); })) {
      log(job.key() + ": cannot watch its socket");
    }
  }

  bool fail(const std::string& what) {
    log(what + ": " + errorText(errno));
    return false;
  }

  bool nothingRunning() const { return sessionDone_ && !supervisor_.anyRunning(); }

  void beginShutdown() {
    // A second signal, or the session ending during a shutdown, changes nothing, so the session's
    // 5 s are not started again.
    if (supervisor_.stopping()) return;
    supervisor_.shutDown();
    // sessionPid_ is -1 when no session was started, and kill with -1 would signal every process
    // launchd may signal.
    if (!sessionDone_ && sessionPid_ > 0) {
      ::kill(sessionPid_, SIGTERM);
      sessionKillAt_ = Clock::now() + kSessionStopTimeout;
    }
  }

  void startSession(const Session& session) {
    std::optional<Account> account = accountForName(session.user);
    std::string program = session.arguments.empty() ? "" : findProgram(session.arguments.front());
    // A result that does not begin with '/' counts as not found. An unknown user gives 127 too.
    if (!account || program.empty() || program.front() != '/') {
      log(!account ? "no such user " + session.user : "command not found: " + program);
      exitStatus_ = 127;
      sessionDone_ = true;
      beginShutdown();
      return;
    }
    const SpawnOutcome outcome =
        spawn(planSession(session, program, *account, posix::currentEnvironment()));
    sessionPid_ = outcome.pid;
    if (sessionPid_ < 0) {
      log((outcome.cannotRun ? "session: " : "cannot start the session: ") + outcome.failure);
      // 125 stands for a failure on launchd's side, the same status runDaemon returns when start
      // fails and a session was asked for.
      exitStatus_ = outcome.cannotRun ? kCannotRunStatus : 125;
      sessionDone_ = true;
      beginShutdown();
    }
  }

  void readSignals() {
    signalfd_siginfo info{};
    // Reads until the queue is empty, when the non-blocking read returns -1 and the sizes no
    // longer match.
    while (::read(signalFd_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGCHLD) {
        reap();
      } else {
        beginShutdown();
      }
    }
  }

  void reap() {
    // Pending SIGCHLDs merge into one, so a single signal can stand for several ended children.
    // waitpid is repeated until it has none to report.
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        if (pid < 0 && errno == EINTR) continue;
        return;
      }
      // pid is positive here, so it cannot match the -1 that stands for no session.
      if (pid == sessionPid_) {
        sessionDone_ = true;
        // A session that exits with 3 gives 3, and one ended by SIGKILL (9) gives 128 + 9 = 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        beginShutdown();
        continue;
      }
      supervisor_.exited(pid, status);  // false for an orphan launchd adopted
    }
  }

  // Declared in this order so that the jobs' sockets go before the control socket.
  DaemonOptions options_;
  EventLoop loop_;
  posix::UniqueFd signalFd_;
  ControlServer control_;
  Supervisor supervisor_;
  Commands commands_;
  bool sessionDone_ = false;
  pid_t sessionPid_ = -1;
  std::optional<Clock::time_point> sessionKillAt_;
  int exitStatus_ = 0;
};

}  // namespace

int runDaemon(const DaemonOptions& options, std::optional<Session> session) {
  Daemon daemon(options);
  if (!daemon.start()) return session ? 125 : 1;
  return daemon.run(std::move(session));
}

}  // namespace kavrel::launchd
