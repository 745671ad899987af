/*
 * Builds the posix::ProcessRequest for a job or for the session and starts nothing itself. planJob
 * and planSession both begin with requestFor, then gather variables in a map where a later write
 * replaces an earlier one, so the order of the writes decides whose value a process sees. entries
 * turns the finished map into NAME=value strings as the last step. The account lookups pair a user
 * with its groups, for the identity that requestFor fills in.
 */
#include "platform/launchd/job_plan.h"

#include <unistd.h>

#include <map>
#include <string_view>

namespace kavrel::launchd {
namespace {

using Environment = std::map<std::string, std::string>;

// A failed group lookup fails the whole account, so a caller can't mistake unreadable groups for
// an account that has none.
std::optional<Account> withGroups(std::optional<posix::Account> entry) {
  if (!entry) return std::nullopt;
  std::optional<std::vector<gid_t>> groups = posix::groupsOf(*entry);
  if (!groups) return std::nullopt;
  return Account{std::move(*entry), std::move(*groups)};
}

void addLoginVariables(const Account& account, Environment& environment) {
  environment["HOME"] = account.home;
  environment["USER"] = account.name;
  environment["LOGNAME"] = account.name;
  environment["SHELL"] = account.shell;
}

// A std::map iterates in key order, which is what sorts the result by name.
std::vector<std::string> entries(const Environment& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& [name, value] : environment) out.push_back(name + "=" + value);
  return out;
}

// What every process launchd starts has in common.
posix::ProcessRequest requestFor(const std::string& program, std::vector<std::string> arguments,
                                 const std::optional<Account>& account) {
  posix::ProcessRequest request;
  request.executable = program;
  request.arguments = std::move(arguments);
  if (account) request.identity = posix::Identity{account->uid, account->gid, account->groups};
  // Octal: takes write permission from group and others, so a file created with 0666 ends up 0644.
  request.fileCreationMask = 022;
  return request;
}

}  // namespace

std::optional<Account> accountForUid(uid_t uid) {
  return withGroups(posix::accountForUid(uid));
}

std::optional<Account> accountForName(const std::string& name) {
  return withGroups(posix::accountForName(name));
}

posix::ProcessRequest planJob(const JobDescription& description,
                              const std::optional<Account>& account,
                              const std::vector<PassedSocket>& sockets) {
  posix::ProcessRequest request = requestFor(description.program, description.arguments, account);
  request.newSession = true;
  request.standardInput = posix::Stream::null();
  request.standardOutput = description.standardOutPath
                               ? posix::Stream::appendedTo(*description.standardOutPath)
                               : posix::Stream::null();
  request.standardError = description.standardErrorPath
                              ? posix::Stream::appendedTo(*description.standardErrorPath)
                              : posix::Stream::inherited();
  request.workingDirectory = description.workingDirectory.value_or("/");
  request.fallbackDirectories = {"/"};
  Environment environment{{"PATH", std::string(kJobPath)}, {"XPC_SERVICE_NAME", description.label}};
  if (account) addLoginVariables(*account, environment);
  // Written after PATH, the label and the login variables, so the job's list can replace them. The
  // LISTEN_ names are settled further down, out of its reach.
  for (const auto& [name, value] : description.environmentVariables) environment[name] = value;
  if (!sockets.empty()) {
    std::string names;
    // Names and descriptors grow in the same pass, so the nth name belongs to the nth descriptor:
    // {"a.b", 7} and {"c", 9} give "a.b:c" and {7, 9}.
    for (const PassedSocket& socket : sockets) {
      if (!names.empty()) names += ':';
      names += socket.name;
      request.passedDescriptors.push_back(socket.fd);
    }
    environment["LISTEN_FDS"] = std::to_string(sockets.size());
    environment["LISTEN_FDNAMES"] = names;
    environment["LISTEN_PID"] = "";  // filled in by the child
    request.listenPidOfChild = true;
  } else {
    // Removes what the job's own list may have set; otherwise the job would look for descriptors
    // that were not passed to it.
    for (const char* name : {"LISTEN_FDS", "LISTEN_FDNAMES", "LISTEN_PID"}) {
      environment.erase(name);
    }
  }
  request.environment = entries(environment);
  return request;
}

posix::ProcessRequest planSession(const Session& session, const std::string& program,
                                  const Account& account,
                                  const std::vector<std::string>& inherited) {
  posix::ProcessRequest request = requestFor(program, session.arguments, account);
  request.standardInput = posix::Stream::inherited();
  request.standardOutput = posix::Stream::inherited();
  request.standardError = posix::Stream::inherited();
  request.workingDirectory = session.directory;
  request.fallbackDirectories = {account.home, "/"};
  Environment environment;
  for (const std::string& text : inherited) {
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
    // Text without one is dropped.
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Has to follow the inherited variables, or the user's process would keep launchd's own HOME.
  addLoginVariables(account, environment);
  environment["PATH"] = std::string(kJobPath);
  request.environment = entries(environment);
  return request;
}

std::string findProgram(const std::string& name) {
  // An empty name has to leave here: the loop would turn it into "/usr/bin/", a folder, for which
  // X_OK can succeed too.
  if (name.empty() || name.find('/') != std::string::npos) return name;
  std::string_view path = kJobPath;
  for (;;) {
    const std::size_t colon = path.find(':');
    // At the last folder colon is npos and substr takes the whole rest, so that folder is still
    // tried before the loop gives up.
    const std::string candidate = std::string(path.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return name;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace kavrel::launchd
