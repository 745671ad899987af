/*
 * Carries out launchctl's requests against the supervisor's jobs and words the outcome as a Reply.
 * A request comes in through run, which picks the handler by verb and number of fields. Loading a
 * job checks caller, file, content, duplicates and sockets in that order and hands the job to the
 * supervisor last, so a refusal leaves the job table as it was. Removal may end later than the
 * request, so its answer goes through a callback. Loading at boot takes the same path, as uid 0.
 */
#include "platform/launchd/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/launchd/job.h"
#include "platform/launchd/job_description.h"
#include "platform/launchd/job_format.h"
#include "platform/launchd/job_plan.h"
#include "platform/launchd/launchd_constants.h"
#include "platform/launchd/launchd_log.h"
#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::launchd {
namespace {

using posix::errorText;

// A detail goes on a line of its own before the numbered one: 5 with "a.plist: not a regular file"
// gives that line, then "Bootstrap failed: 5: Input/output error". Only 5 and 125 have their
// wording fixed here.
Reply bootstrapFailure(int status, const std::string& detail) {
  std::string description = status == 5 ? "Input/output error" : errorText(status);
  if (status == 125) description = "Domain does not support specified action";
  return {status, "",
          (detail.empty() ? "" : detail + "\n") + "Bootstrap failed: " + std::to_string(status) +
              ": " + description + "\n"};
}

Reply bootoutFailure(int status) {
  return {status, "",
          "Boot-out failed: " + std::to_string(status) + ": " + errorText(status) + "\n"};
}

const Reply kUnrecognizedTarget{64, "", "Unrecognized target specifier.\n"};

}  // namespace

Commands::Commands(Supervisor& supervisor, EventLoop& loop, std::string systemServiceDirectory,
                   std::string guiServiceDirectory)
    : supervisor_(supervisor),
      loop_(loop),
      systemServiceDirectory_(std::move(systemServiceDirectory)),
      guiServiceDirectory_(std::move(guiServiceDirectory)) {}

// The fields are counted before they are indexed; a known verb with the wrong count, or a
// bootstrap without a file, ends in the unknown-request reply. front() needs at least one field,
// which decodeRequest ensures.
void Commands::run(uid_t caller, const Request& request, int fd, const Answer& answer) {
  const std::vector<std::string>& fields = request.fields;
  const std::string& verb = fields.front();
  if (verb == "bootstrap" && fields.size() == 3 && fd >= 0) {
    std::optional<Domain> domain = parseDomainTarget(fields[1]);
    Reply reply = domain ? bootstrap(caller, *domain, fields[2], fd) : kUnrecognizedTarget;
    if (reply.status == 0) {
      os_log(logs::commands(), "bootstrap %{public}s %{public}s by uid %u: loaded", fields[1],
             fields[2], caller);
    } else {
      // The reply's text, on one line: what launchctl prints.
      std::string why = reply.err;
      std::replace(why.begin(), why.end(), '\n', ' ');
      os_log_error(logs::commands(), "bootstrap %{public}s %{public}s by uid %u: %{public}s",
                   fields[1], fields[2], caller, why);
    }
    return answer(std::move(reply));
  }
  if (verb == "bootout" && fields.size() == 2) return bootout(caller, fields[1], answer);
  if (verb == "print" && fields.size() == 2) return answer(print(fields[1]));
  answer(Reply{64, "", "launchd: unknown request\n"});
}

// The descriptor stays the caller's: it is read here but not closed. path serves the messages and
// the job's record and is not opened.
Reply Commands::bootstrap(uid_t caller, const Domain& domain, const std::string& path, int fd) {
  if (!mayChangeDomain(caller, domain)) return bootstrapFailure(EPERM, "");
  if (supervisor_.stopping()) return bootstrapFailure(ESHUTDOWN, "");
  // Stays empty for the system domain, which leaves root as the only owner accepted below.
  std::optional<Account> account;
  if (domain.kind == Domain::Kind::gui) {
    account = accountForUid(domain.uid);
    if (!account) return bootstrapFailure(125, "");
  }
  struct stat st {};
  // The open file is examined, not the path, so the checks hold for the very file read below even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return bootstrapFailure(5, path + ": not a regular file");
  }
  // As launchd does: a list that someone else could rewrite is not trusted.
  const bool ownerOk = st.st_uid == 0 || (account && st.st_uid == account->uid);
  if (!ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return bootstrapFailure(5, path + ": Path had bad ownership/permissions");
  }
  std::string content;
  // The file position comes with the descriptor and may be past the start.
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
  // The key needs the label, so this has to wait for the parse. It comes before the sockets so
  // that loading a job twice reports the job, not a service name in use.
  if (supervisor_.find(job->key()) != nullptr) {
    return bootstrapFailure(5, job->description.label + ": service already loaded");
  }
  auto endpoints =
      Endpoints::open(serviceFolder(domain, systemServiceDirectory_, guiServiceDirectory_),
                      job->description.machServices, loop_);
  if (auto* error = std::get_if<std::string>(&endpoints)) return bootstrapFailure(5, *error);
  job->endpoints = std::get<Endpoints>(std::move(endpoints));
  // Comes last because a RunAtLoad job is started within this call, so its domain, account and
  // endpoints must be set by now.
  supervisor_.load(std::move(job));
  return {};
}

void Commands::bootout(uid_t caller, const std::string& text, const Answer& answer) {
  std::optional<ServiceTarget> target = parseServiceTarget(text);
  if (!target) return answer(kUnrecognizedTarget);
  // Checked before the lookup, so a caller without rights gets EPERM whether or not the job
  // exists.
  if (!mayChangeDomain(caller, target->domain)) {
    os_log_error(logs::commands(), "bootout %{public}s by uid %u: not permitted", text, caller);
    return answer(bootoutFailure(EPERM));
  }
  Job* job = supervisor_.find(target->domain.text() + "/" + target->label);
  if (job == nullptr) {
    os_log_error(logs::commands(), "bootout %{public}s by uid %u: no such service", text, caller);
    return answer(bootoutFailure(ESRCH));
  }
  os_log(logs::commands(), "bootout %{public}s by uid %u", text, caller);
  // The callback may run after this method has returned, so it holds copies of answer and text.
  // The job may be gone once remove returns and must not be used after it.
  supervisor_.remove(*job, [answer, text] {
    os_log(logs::commands(), "bootout %{public}s: done", text);
    answer(Reply{});
  });
}

// Takes no caller, as printing changes nothing and is not restricted here. The text is tried as a
// domain first, then as a service.
Reply Commands::print(const std::string& text) const {
  if (std::optional<Domain> domain = parseDomainTarget(text)) return printDomain(*domain);
  std::optional<ServiceTarget> target = parseServiceTarget(text);
  if (!target) return kUnrecognizedTarget;
  auto found = supervisor_.jobs().find(target->domain.text() + "/" + target->label);
  if (found == supervisor_.jobs().end()) {
    return {113, "",
            "Could not find service \"" + target->label + "\" in domain for " +
                domainDescription(target->domain) + "\n"};
  }
  return {0, describeJob(viewOf(*found->second)), ""};
}

Reply Commands::printDomain(const Domain& domain) const {
  // A user without jobs still has a domain, printed with no services; a uid without an account has
  // none.
  if (domain.kind == Domain::Kind::gui && !accountForUid(domain.uid)) {
    return {113, "", "Could not find domain for " + domainDescription(domain) + "\n"};
  }
  std::vector<JobView> views;
  for (const auto& [key, job] : supervisor_.jobs()) {
    if (job->domain == domain) views.push_back(viewOf(*job));
  }
  return {0, describeDomain(domain, views), ""};
}

std::vector<std::string> Commands::bootSystemDomain(const std::vector<std::string>& folders) {
  std::vector<std::string> failures;
  for (const std::string& folder : folders) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe): own stream
      std::string name = entry->d_name;
      // The name must be longer than the suffix: "a.plist" (7) counts, a bare ".plist" (6) does
      // not.
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0) {
        names.push_back(name);
      }
    }
    ::closedir(directory);
    // readdir promises no order. The sorting is within one folder; the folders keep the order
    // given.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = folder;
      path.append("/").append(name);
      // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps a FIFO
      // without a writer from blocking the open; bootstrap then refuses it as not a regular file.
      posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      Reply reply = fd ? bootstrap(0, Domain{}, path, fd.get())
                       : Reply{5, "", path + ": " + errorText(errno) + "\n"};
      if (reply.status != 0) failures.push_back(reply.err);
    }
  }
  return failures;
}

}  // namespace kavrel::launchd
