#pragma once

// What launchd runs as whom: the one starter's request for a job's process or for the
// session, made before fork so that the child only makes system calls. Pure, apart from the
// account lookups.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/daemon.h"
#include "platform/launchd/job_description.h"
#include "platform/posix/accounts.h"
#include "platform/posix/process.h"

namespace kavrel::launchd {

// An account with its groups, as a job or the session runs as it.
struct Account : posix::Account {
  std::vector<gid_t> groups;
};

// Nothing when there is no such account or its groups cannot be read.
std::optional<Account> accountForUid(uid_t uid);
std::optional<Account> accountForName(const std::string& name);

// A service socket handed to the job, by its Mach service name.
struct PassedSocket {
  std::string name;
  int fd = -1;
};

// Both run as their account (none: root) with umask 022 and an environment sorted by name.

// The job of `description`, as `account` (the GUI domain's user; none in the system
// domain), with `sockets` at 3, 4, … by the socket-activation convention. It runs in a new
// session in its WorkingDirectory, else "/"; its standard input is /dev/null, its output
// appended to StandardOutPath (else /dev/null) and its errors to StandardErrorPath (else
// launchd's own, where the sandbox's caller sees them). Its environment is a plain PATH,
// XPC_SERVICE_NAME, the user's login variables, the list's own variables, and LISTEN_FDS,
// LISTEN_FDNAMES and LISTEN_PID (the child's own pid) when there are sockets and never
// otherwise.
posix::ProcessRequest planJob(const JobDescription& description,
                              const std::optional<Account>& account,
                              const std::vector<PassedSocket>& sockets);

// The session's command at `program`, as `account`, in the session's folder, else the
// user's home, else "/", keeping launchd's streams and session; `inherited` (launchd's own
// environment) with the user's login variables and a plain PATH over it.
posix::ProcessRequest planSession(const Session& session, const std::string& program,
                                  const Account& account,
                                  const std::vector<std::string>& inherited);

// A bare command name is looked up in the jobs' PATH, as a shell would; a name with a '/'
// is returned as it is, and so is one that is found nowhere.
std::string findProgram(const std::string& name);

}  // namespace kavrel::launchd
