// logd: the log daemon, started by launchd at boot (RunAtLoad, KeepAlive).

#include <grp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "platform/oslog/daemon.h"

int main() {
  using namespace kavrel::oslog;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "logd: must be run as root\n");
    return 1;
  }
  // The signals must be blocked before signalfd can deliver them, or their default action would
  // end the process. Threads started later inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("logd: signalfd");
    return 1;
  }
  DaemonSettings settings;
  // Without a group "admin", the readers' group falls back to group 0.
  if (const group* admin = ::getgrnam("admin")) {
    settings.readers = admin->gr_gid;
  } else {
    settings.readers = 0;
  }
  std::error_code error;
  const auto daemon = Daemon::create(settings, error);
  if (!daemon) {
    std::fprintf(stderr, "logd: cannot start: %s\n", error.message().c_str());
    return 1;
  }
  // Runs until it returns, with stopFd becoming readable on SIGTERM or SIGINT.
  daemon->run(stopFd);
  return 0;
}
