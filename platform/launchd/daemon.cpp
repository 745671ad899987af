#include "platform/launchd/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "platform/launchd/control_protocol.h"
#include "platform/launchd/job_description.h"
#include "platform/launchd/job_format.h"
#include "platform/launchd/job_plan.h"
#include "platform/launchd/target.h"
#include "platform/launchd/throttle.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::launchd {
namespace {

using posix::errorText;
using posix::UniqueFd;

constexpr auto kClientTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxClients = 64;
constexpr auto kSessionStopTimeout = std::chrono::seconds(5);
constexpr int kExitConfigurationError = 78;  // EX_CONFIG, as launchd reports a job it cannot run

void log(const std::string& message) {
  std::string line = "launchd: " + message + "\n";
  (void)posix::writeAll(STDERR_FILENO, line);
}

[[noreturn]] void childFail(const SpawnPlan& plan, const char* step) {
  std::string message = "launchd: " + plan.label + ": " + step + ": " + errorText(errno) + "\n";
  (void)::write(STDERR_FILENO, message.data(), message.size());
  _exit(kExitConfigurationError);
}

void redirect(const SpawnPlan& plan, int target, const std::optional<std::string>& path,
              int flags) {
  int fd = ::open(path ? path->c_str() : "/dev/null", flags | O_CLOEXEC, 0644);
  if (fd < 0) childFail(plan, "cannot open standard stream");
  if (fd != target) {
    if (::dup2(fd, target) < 0) childFail(plan, "dup2");
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

// Runs in the child after fork. launchd is single-threaded, so the child may allocate.
[[noreturn]] void runChild(SpawnPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (plan.newSession) ::setsid();
  if (plan.credentials) {
    const Account& account = *plan.credentials;
    if (::setgroups(account.groups.size(), account.groups.data()) != 0) {
      childFail(plan, "setgroups");
    }
    if (::setresgid(account.gid, account.gid, account.gid) != 0) childFail(plan, "setresgid");
    if (::setresuid(account.uid, account.uid, account.uid) != 0) childFail(plan, "setresuid");
  }
  if (plan.nullStdio) {
    redirect(plan, STDIN_FILENO, std::nullopt, O_RDONLY);
    redirect(plan, STDOUT_FILENO, plan.standardOutPath, O_WRONLY | O_CREAT | O_APPEND);
    // Without a path the job's errors go to launchd's own standard error, where the
    // sandbox's caller sees them.
    if (plan.standardErrorPath) {
      redirect(plan, STDERR_FILENO, plan.standardErrorPath, O_WRONLY | O_CREAT | O_APPEND);
    }
  }
  int count = static_cast<int>(plan.socketFds.size());
  std::vector<int> moved;
  for (int fd : plan.socketFds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + count);
    if (copy < 0) childFail(plan, "fcntl");
    moved.push_back(copy);
  }
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[static_cast<std::size_t>(i)], 3 + i) < 0) childFail(plan, "dup2");
  }
  // Nothing else crosses into the job, whatever launchd itself was given.
  ::close_range(static_cast<unsigned>(3 + count), ~0U, 0);
  std::string pid = "LISTEN_PID=" + std::to_string(::getpid());
  std::vector<char*> environment;
  for (std::string& variable : plan.environment) {
    environment.push_back(variable.rfind("LISTEN_PID=", 0) == 0 ? pid.data() : variable.data());
  }
  environment.push_back(nullptr);
  std::vector<char*> arguments;
  for (std::string& argument : plan.arguments) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  if (::chdir(plan.directory.c_str()) != 0 && ::chdir(plan.fallbackDirectory.c_str()) != 0 &&
      ::chdir("/") != 0) {
    childFail(plan, "chdir");
  }
  ::umask(022);
  ::execve(plan.program.c_str(), arguments.data(), environment.data());
  childFail(plan, ("cannot run " + plan.program).c_str());
}

pid_t spawn(SpawnPlan plan) {
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  return pid;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + kavrel::posix::signalText(WTERMSIG(status));
  return "stopped";
}

struct Endpoint {
  std::string name;
  std::string path;
  UniqueFd fd;
  std::uint64_t token = 0;  // epoll token while watched, else 0
};

struct Job {
  JobDescription description;
  Domain domain;
  std::string path;
  std::optional<Account> account;  // the GUI domain's user; none in the system domain
  std::vector<Endpoint> endpoints;
  pid_t pid = 0;
  int runs = 0;
  std::optional<int> lastStatus;
  std::optional<Clock::time_point> lastStart;
  std::optional<Clock::time_point> scheduledStart;
  std::optional<Clock::time_point> killAt;
  bool removing = false;
  std::vector<std::uint64_t> waitingClients;

  std::string key() const { return domain.text() + "/" + description.label; }
};

struct Client {
  UniqueFd fd;
  uid_t uid = 0;
  Clock::time_point deadline;
  bool waiting = false;  // the reply comes when a job has stopped
};

enum Kind : std::uint64_t { kSignal = 1, kControl = 2, kClient = 3, kEndpoint = 4 };
constexpr std::uint64_t token(Kind kind, std::uint64_t id) {
  return (id << 8) | kind;
}

class Daemon {
 public:
  explicit Daemon(DaemonOptions options) : options_(std::move(options)) {}

  bool start() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
      sigaddset(&signals, signal);
    }
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return fail("sigprocmask");
    sigdelset(&signals, SIGPIPE);  // stays blocked: writes to a closed pipe fail with EPIPE
    signalFd_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!signalFd_ || !epoll_) return fail("signalfd/epoll");
    if (!watch(signalFd_.get(), token(kSignal, 0))) return fail("epoll_ctl");
    for (const std::string* folder : {&options_.runDirectory, &options_.systemServiceDirectory,
                                      &options_.guiServiceDirectory}) {
      if (std::error_code error = posix::makeDirectories(*folder, 0755)) {
        log("cannot create " + *folder + ": " + error.message());
        return false;
      }
      ::chmod(folder->c_str(), 0755);
    }
    // Only launchd accepts on the control socket, so it may be non-blocking; the service
    // sockets are shared with their jobs and stay blocking.
    control_ = listenOn(options_.controlSocketPath, SOCK_SEQPACKET | SOCK_NONBLOCK);
    if (!control_) return fail("cannot listen on " + options_.controlSocketPath);
    if (!watch(control_.get(), token(kControl, 0))) return fail("epoll_ctl");
    bootSystemDomain();
    return true;
  }

  int run(std::optional<Session> session) {
    if (session) {
      startSession(*session);
    } else {
      sessionDone_ = true;
    }
    while (!(stopping_ && nothingRunning())) {
      std::array<epoll_event, 32> events{};
      int count =
          ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), nextTimeout());
      if (count < 0 && errno != EINTR) {
        log("epoll_wait: " + errorText(errno));
        break;
      }
      for (int i = 0; i < count; ++i) dispatch(events[static_cast<std::size_t>(i)]);
      runDeadlines();
    }
    for (auto& [key, job] : jobs_) closeEndpoints(*job);
    ::unlink(options_.controlSocketPath.c_str());
    return exitStatus_;
  }

 private:
  bool fail(const std::string& what) {
    log(what + ": " + errorText(errno));
    return false;
  }

  bool watch(int fd, std::uint64_t id) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void unwatch(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  UniqueFd listenOn(const std::string& path, int type) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    // Connecting needs write permission on the socket file; who may do what is decided
    // by the service (or, for the control socket, by the caller's credentials).
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      int error = errno;
      ::unlink(path.c_str());
      errno = error;
      return {};
    }
    return fd;
  }

  // --- jobs -------------------------------------------------------------------------

  void bootSystemDomain() {
    for (const std::string& folder : options_.bootDirectories) {
      DIR* directory = ::opendir(folder.c_str());
      if (directory == nullptr) continue;
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe): own stream
        std::string name = entry->d_name;
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0) {
          names.push_back(name);
        }
      }
      ::closedir(directory);
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        Reply reply = fd ? bootstrap(0, Domain{}, path, fd.get())
                         : Reply{5, "", path + ": " + errorText(errno) + "\n"};
        if (reply.status != 0) log("not loaded at boot: " + reply.err);
      }
    }
  }

  static Reply bootstrapFailure(int status, const std::string& detail) {
    std::string description = status == 5 ? "Input/output error" : errorText(status);
    if (status == 125) description = "Domain does not support specified action";
    return {status, "",
            (detail.empty() ? "" : detail + "\n") + "Bootstrap failed: " + std::to_string(status) +
                ": " + description + "\n"};
  }

  Reply bootstrap(uid_t caller, const Domain& domain, const std::string& path, int fd) {
    if (!mayChangeDomain(caller, domain)) return bootstrapFailure(EPERM, "");
    if (stopping_) return bootstrapFailure(ESHUTDOWN, "");
    std::optional<Account> account;
    if (domain.kind == Domain::Kind::gui) {
      account = accountForUid(domain.uid);
      if (!account) return bootstrapFailure(125, "");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return bootstrapFailure(5, path + ": not a regular file");
    }
    // As launchd does: a list that someone else could rewrite is not trusted.
    bool ownerOk = st.st_uid == 0 || (account && st.st_uid == account->uid);
    if (!ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return bootstrapFailure(5, path + ": Path had bad ownership/permissions");
    }
    std::string content;
    if (::lseek(fd, 0, SEEK_SET) < 0) return bootstrapFailure(5, path + ": " + errorText(errno));
    if (std::error_code error = posix::readAll(fd, content, kMaxPropertyListSize)) {
      return bootstrapFailure(5, path + ": " + error.message());
    }
    ParsedJobDescription parsed = parseJobDescription(content);
    if (auto* error = std::get_if<JobDescriptionError>(&parsed)) {
      return bootstrapFailure(5, path + ": Invalid property list: " + error->message);
    }
    auto job = std::make_unique<Job>();
    job->description = std::get<JobDescription>(std::move(parsed));
    job->domain = domain;
    job->path = path;
    job->account = account;
    if (jobs_.count(job->key()) != 0) {
      return bootstrapFailure(5, job->description.label + ": service already loaded");
    }
    std::string folder = domain.kind == Domain::Kind::system
                             ? options_.systemServiceDirectory
                             : options_.guiServiceDirectory + "/" + std::to_string(domain.uid);
    if (!job->description.machServices.empty()) {
      if (std::error_code error = posix::makeDirectories(folder, 0755)) {
        return bootstrapFailure(5, folder + ": " + error.message());
      }
    }
    for (const std::string& name : job->description.machServices) {
      Endpoint endpoint{name, folder + "/" + name, {}, 0};
      endpoint.fd = listenOn(endpoint.path, SOCK_STREAM);
      if (!endpoint.fd) {
        std::string detail =
            errno == EADDRINUSE ? "Mach service name already in use" : errorText(errno);
        closeEndpoints(*job);
        return bootstrapFailure(5, name + ": " + detail);
      }
      job->endpoints.push_back(std::move(endpoint));
    }
    Job& added = *job;
    jobs_.emplace(added.key(), std::move(job));
    if (added.description.runAtLoad || added.description.keepAlive) {
      startJob(added);
    } else {
      watchEndpoints(added);
    }
    return {};
  }

  void closeEndpoints(Job& job) {
    for (Endpoint& endpoint : job.endpoints) {
      if (endpoint.token != 0) unwatch(endpoint.fd.get());
      endpoint.token = 0;
      if (endpoint.fd) ::unlink(endpoint.path.c_str());
      endpoint.fd.reset();
    }
    job.endpoints.clear();
  }

  void watchEndpoints(Job& job) {
    for (Endpoint& endpoint : job.endpoints) {
      if (endpoint.token != 0) continue;
      endpoint.token = token(kEndpoint, nextToken_++);
      endpointOwners_[endpoint.token] = job.key();
      if (!watch(endpoint.fd.get(), endpoint.token)) log(job.key() + ": cannot watch its socket");
    }
  }

  void unwatchEndpoints(Job& job) {
    for (Endpoint& endpoint : job.endpoints) {
      if (endpoint.token == 0) continue;
      unwatch(endpoint.fd.get());
      endpointOwners_.erase(endpoint.token);
      endpoint.token = 0;
    }
  }

  static SpawnPlan planFor(const Job& job) {
    std::vector<PassedSocket> sockets;
    for (const Endpoint& endpoint : job.endpoints)
      sockets.push_back({endpoint.name, endpoint.fd.get()});
    return planJob(job.description, job.key(), job.account, sockets);
  }

  void startJob(Job& job) {
    job.scheduledStart.reset();
    unwatchEndpoints(job);
    pid_t pid = spawn(planFor(job));
    job.lastStart = Clock::now();
    if (pid < 0) {
      log(job.key() + ": cannot start: " + errorText(errno));
      scheduleStart(job);
      return;
    }
    job.pid = pid;
    ++job.runs;
    pids_[pid] = job.key();
  }

  void scheduleStart(Job& job) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point when = nextStart(job.lastStart, now, options_.throttleInterval);
    if (when <= now) {
      startJob(job);
      return;
    }
    unwatchEndpoints(job);
    job.scheduledStart = when;
  }

  void stopJob(Job& job) {
    job.scheduledStart.reset();
    unwatchEndpoints(job);
    if (job.pid == 0 || job.killAt) return;
    ::kill(job.pid, SIGTERM);
    job.killAt = Clock::now() + job.description.exitTimeOut;
  }

  void jobExited(Job& job, int status) {
    pid_t pid = job.pid;
    pids_.erase(pid);
    job.pid = 0;
    job.killAt.reset();
    job.lastStatus = status;
    // What the job left behind in its process group goes with it.
    ::kill(-pid, SIGTERM);
    if (job.removing) {
      removeJob(job);
      return;
    }
    if (stopping_) return;
    log(job.key() + ": " + statusText(status));
    if (job.description.keepAlive) {
      scheduleStart(job);
    } else {
      watchEndpoints(job);
    }
  }

  void removeJob(Job& job) {
    closeEndpoints(job);
    for (std::uint64_t id : job.waitingClients) {
      auto client = clients_.find(id);
      if (client != clients_.end()) sendReply(id, Reply{});
    }
    jobs_.erase(job.key());
  }

  bool nothingRunning() const {
    return sessionDone_ && std::none_of(jobs_.begin(), jobs_.end(),
                                        [](const auto& entry) { return entry.second->pid != 0; });
  }

  void beginShutdown() {
    if (stopping_) return;
    stopping_ = true;
    for (auto& [key, job] : jobs_) stopJob(*job);
    if (!sessionDone_ && sessionPid_ > 0) {
      ::kill(sessionPid_, SIGTERM);
      sessionKillAt_ = Clock::now() + kSessionStopTimeout;
    }
  }

  // --- the session ------------------------------------------------------------------

  void startSession(const Session& session) {
    std::optional<Account> account = accountForName(session.user);
    std::string program = session.arguments.empty() ? "" : findProgram(session.arguments.front());
    if (!account || program.empty() || program.front() != '/') {
      log(!account ? "no such user " + session.user : "command not found: " + program);
      exitStatus_ = 127;
      sessionDone_ = true;
      beginShutdown();
      return;
    }
    SpawnPlan plan = planSession(session, program, *account, posix::currentEnvironment());
    sessionPid_ = spawn(std::move(plan));
    if (sessionPid_ < 0) {
      log("cannot start the session: " + errorText(errno));
      exitStatus_ = 125;
      sessionDone_ = true;
      beginShutdown();
    }
  }

  // --- events -----------------------------------------------------------------------

  void dispatch(const epoll_event& event) {
    std::uint64_t id = event.data.u64;
    switch (static_cast<Kind>(id & 0xff)) {
      case kSignal:
        readSignals();
        break;
      case kControl:
        acceptClient();
        break;
      case kClient:
        readRequest(id);
        break;
      case kEndpoint: {
        auto owner = endpointOwners_.find(id);
        if (owner == endpointOwners_.end()) break;
        auto job = jobs_.find(owner->second);
        if (job != jobs_.end() && job->second->pid == 0 && !stopping_) {
          scheduleStart(*job->second);  // a client is waiting in the backlog
        }
        break;
      }
    }
  }

  void readSignals() {
    signalfd_siginfo info{};
    while (::read(signalFd_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGCHLD) {
        reap();
      } else {
        beginShutdown();
      }
    }
  }

  void reap() {
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        if (pid < 0 && errno == EINTR) continue;
        return;
      }
      if (pid == sessionPid_) {
        sessionDone_ = true;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        beginShutdown();
        continue;
      }
      auto owner = pids_.find(pid);
      if (owner == pids_.end()) continue;  // an orphan launchd adopted
      auto job = jobs_.find(owner->second);
      if (job != jobs_.end()) jobExited(*job->second, status);
    }
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [key, job] : jobs_) {
      if (job->scheduledStart) next = std::min(next, *job->scheduledStart);
      if (job->killAt) next = std::min(next, *job->killAt);
    }
    for (const auto& [id, client] : clients_) {
      if (!client.waiting) next = std::min(next, client.deadline);
    }
    if (sessionKillAt_) next = std::min(next, *sessionKillAt_);
    return next;
  }

  int nextTimeout() const {
    Clock::time_point next = nextDeadline();
    if (next == Clock::time_point::max()) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
  }

  void runDeadlines() {
    Clock::time_point now = Clock::now();
    std::vector<std::string> due;
    for (auto& [key, job] : jobs_) {
      if (job->killAt && *job->killAt <= now) {
        log(key + ": did not stop in time; killing it");
        ::kill(-job->pid, SIGKILL);
        ::kill(job->pid, SIGKILL);
        job->killAt = Clock::time_point::max();  // killed; wait for the exit
      }
      if (job->scheduledStart && *job->scheduledStart <= now) due.push_back(key);
    }
    for (const std::string& key : due) {
      auto job = jobs_.find(key);
      if (job != jobs_.end() && !stopping_) startJob(*job->second);
    }
    std::vector<std::uint64_t> expired;
    for (const auto& [id, client] : clients_) {
      if (!client.waiting && client.deadline <= now) expired.push_back(id);
    }
    for (std::uint64_t id : expired) dropClient(id);
    if (sessionKillAt_ && *sessionKillAt_ <= now) {
      ::kill(sessionPid_, SIGKILL);
      sessionKillAt_.reset();
    }
  }

  // --- control requests -------------------------------------------------------------

  void acceptClient() {
    for (;;) {
      UniqueFd fd(::accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (clients_.size() >= kMaxClients ||
          ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        continue;
      }
      std::uint64_t id = token(kClient, nextToken_++);
      if (!watch(fd.get(), id)) continue;
      clients_[id] = Client{std::move(fd), credentials.uid, Clock::now() + kClientTimeout, false};
    }
  }

  void dropClient(std::uint64_t id) {
    auto client = clients_.find(id);
    if (client == clients_.end()) return;
    unwatch(client->second.fd.get());
    clients_.erase(client);
  }

  void sendReply(std::uint64_t id, const Reply& reply) {
    auto client = clients_.find(id);
    if (client == clients_.end()) return;
    std::string message = encodeReply(reply);
    if (message.size() > kMaxReplySize) {
      message = encodeReply(Reply{1, "", "launchd: reply too large\n"});
    }
    (void)::send(client->second.fd.get(), message.data(), message.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    dropClient(id);
  }

  void readRequest(std::uint64_t id) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    Client& client = found->second;
    if (client.waiting) {
      // One request per connection: a caller that hangs up or sends more while waiting
      // for a stop is dropped; the stop goes on.
      dropClient(id);
      return;
    }
    std::string buffer(kMaxRequestSize + 1, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t size = ::recvmsg(client.fd.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) return;
    std::vector<UniqueFd> fds;
    if (size > 0) {
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
          fds.emplace_back(fd);
        }
      }
    }
    if (size <= 0) {
      dropClient(id);
      return;
    }
    std::optional<Request> request;
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && fds.size() <= 1) {
      request = decodeRequest(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
    }
    if (!request) {
      sendReply(id, Reply{64, "", "launchd: malformed request\n"});
      return;
    }
    handle(id, client.uid, *request, fds.empty() ? -1 : fds.front().get());
  }

  void handle(std::uint64_t id, uid_t caller, const Request& request, int fd) {
    const std::vector<std::string>& fields = request.fields;
    const std::string& verb = fields.front();
    if (verb == "bootstrap" && fields.size() == 3 && fd >= 0) {
      std::optional<Domain> domain = parseDomainTarget(fields[1]);
      if (!domain) return sendReply(id, Reply{64, "", "Unrecognized target specifier.\n"});
      return sendReply(id, bootstrap(caller, *domain, fields[2], fd));
    }
    if (verb == "bootout" && fields.size() == 2) return bootout(id, caller, fields[1]);
    if (verb == "print" && fields.size() == 2) return sendReply(id, print(fields[1]));
    sendReply(id, Reply{64, "", "launchd: unknown request\n"});
  }

  void bootout(std::uint64_t id, uid_t caller, const std::string& text) {
    auto failure = [](int status) {
      return Reply{status, "",
                   "Boot-out failed: " + std::to_string(status) + ": " + errorText(status) + "\n"};
    };
    std::optional<ServiceTarget> target = parseServiceTarget(text);
    if (!target) return sendReply(id, Reply{64, "", "Unrecognized target specifier.\n"});
    if (!mayChangeDomain(caller, target->domain)) return sendReply(id, failure(EPERM));
    auto found = jobs_.find(target->domain.text() + "/" + target->label);
    if (found == jobs_.end()) return sendReply(id, failure(ESRCH));
    Job& job = *found->second;
    job.removing = true;
    if (job.pid == 0) {
      removeJob(job);
      return sendReply(id, Reply{});
    }
    clients_[id].waiting = true;
    job.waitingClients.push_back(id);
    stopJob(job);
  }

  Reply print(const std::string& text) const {
    if (std::optional<Domain> domain = parseDomainTarget(text)) return printDomain(*domain);
    std::optional<ServiceTarget> target = parseServiceTarget(text);
    if (!target) return {64, "", "Unrecognized target specifier.\n"};
    auto found = jobs_.find(target->domain.text() + "/" + target->label);
    if (found == jobs_.end()) {
      return {113, "",
              "Could not find service \"" + target->label + "\" in domain for " +
                  domainDescription(target->domain) + "\n"};
    }
    return {0, describeJob(viewOf(*found->second)), ""};
  }

  Reply printDomain(const Domain& domain) const {
    if (domain.kind == Domain::Kind::gui && !accountForUid(domain.uid)) {
      return {113, "", "Could not find domain for " + domainDescription(domain) + "\n"};
    }
    std::vector<JobView> views;
    for (const auto& [key, job] : jobs_) {
      if (job->domain == domain) views.push_back(viewOf(*job));
    }
    return {0, describeDomain(domain, views), ""};
  }

  static JobView viewOf(const Job& job) {
    JobView view;
    view.description = &job.description;
    view.domain = job.domain;
    view.path = job.path;
    if (job.account) view.userName = job.account->name;
    view.pid = job.pid;
    view.spawnScheduled = job.scheduledStart.has_value();
    view.runs = job.runs;
    view.lastStatus = job.lastStatus;
    for (const Endpoint& endpoint : job.endpoints)
      view.endpoints.push_back({endpoint.name, endpoint.path});
    return view;
  }

  DaemonOptions options_;
  UniqueFd epoll_, signalFd_, control_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  std::map<pid_t, std::string> pids_;
  std::map<std::uint64_t, std::string> endpointOwners_;
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t nextToken_ = 1;
  bool stopping_ = false;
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
