#pragma once

// What launchd runs as whom: the plan of a job's process or of the session, made before
// fork so that the child only makes system calls. Pure, apart from the account lookups.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/daemon.h"
#include "platform/launchd/job_description.h"
#include "platform/posix/accounts.h"

namespace kavrel::launchd {

// An account with its groups, as a job or the session runs as it.
struct Account : posix::Account {
  std::vector<gid_t> groups;
};

// Nothing when there is no such account or its groups cannot be read.
std::optional<Account> accountForUid(uid_t uid);
std::optional<Account> accountForName(const std::string& name);

struct SpawnPlan {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=value, sorted by name
  std::optional<Account> credentials;    // none: keep root
  bool newSession = true;
  bool nullStdio = true;
  std::optional<std::string> standardOutPath, standardErrorPath;
  std::string directory = "/";
  std::string fallbackDirectory = "/";
  std::vector<int> socketFds;  // become 3, 4, …
  std::string label;           // for the message when exec fails
};

// A service socket handed to the job, by its Mach service name.
struct PassedSocket {
  std::string name;
  int fd = -1;
};

// The job `key` (domain/label) of `description`, as `account` (the GUI domain's user; none
// in the system domain), with `sockets` passed by the socket-activation convention. Its
// environment is a plain PATH, XPC_SERVICE_NAME, the user's login variables, the list's
// own variables, and LISTEN_FDS, LISTEN_FDNAMES and LISTEN_PID (filled in by the child)
// when there are sockets and never otherwise.
SpawnPlan planJob(const JobDescription& description, const std::string& key,
                  const std::optional<Account>& account, const std::vector<PassedSocket>& sockets);

// The session's command at `program`, as `account`, with `inherited` (launchd's own
// environment) and the user's login variables and a plain PATH over it.
SpawnPlan planSession(const Session& session, const std::string& program, const Account& account,
                      const std::vector<std::string>& inherited);

// A bare command name is looked up in the jobs' PATH, as a shell would; a name with a '/'
// is returned as it is, and so is one that is found nowhere.
std::string findProgram(const std::string& name);

}  // namespace kavrel::launchd
