/*
 * Builds the printed text by appending to one string from top to bottom, so the order of the
 * statements is the order of the output. Both describe functions read JobView, whose description
 * is only a pointer: it must be set and must outlive the call. A raw wait status is taken apart
 * with the W macros, and an empty one means that the job has not ended yet. Lines and blocks with
 * nothing to show are left out, except for the argument and service lists.
 */
#include "platform/launchd/job_format.h"

#include <sys/wait.h>

#include <cstdio>

#include "platform/posix/io.h"

namespace kavrel::launchd {

std::string domainDescription(const Domain& domain) {
  return domain.kind == Domain::Kind::system ? "system" : "user gui: " + std::to_string(domain.uid);
}

std::string describeDomain(const Domain& domain, const std::vector<JobView>& jobs) {
  std::string out = domain.text() +
                    " = {\n\ttype = " + (domain.kind == Domain::Kind::system ? "system" : "gui") +
                    "\n\n\tservices = {\n";
  for (const JobView& job : jobs) {
    // Holds just the two number columns, about 22 characters even for the longest int. The label
    // can be much longer, so it is appended outside the buffer.
    char line[64];
    std::string status = "-";
    // An exit with code 3 shows as "3", death by signal 15 as "-15", and "-" stands for no status
    // yet.
    if (job.lastStatus) {
      status = WIFEXITED(*job.lastStatus) ? std::to_string(WEXITSTATUS(*job.lastStatus))
                                          : "-" + std::to_string(WTERMSIG(*job.lastStatus));
    }
    (void)std::snprintf(line, sizeof line, "\t\t%8d %6s \t", static_cast<int>(job.pid),
                        status.c_str());
    out += line + job.description->label + "\n";
  }
  out += "\t}\n}\n";
  return out;
}

std::string describeJob(const JobView& job) {
  const JobDescription& description = *job.description;
  // A process that is running takes precedence over a start that is scheduled.
  std::string state = job.pid != 0         ? "running"
                      : job.spawnScheduled ? "spawn scheduled"
                                           : "not running";
  std::string out = job.domain.text() + "/" + description.label + " = {\n";
  out += "\tactive count = " + std::to_string(job.pid != 0 ? 1 : 0) + "\n";
  out += "\tpath = " + job.path + "\n";
  out += std::string("\ttype = ") +
         (job.domain.kind == Domain::Kind::system ? "LaunchDaemon" : "LaunchAgent") + "\n";
  out += "\tstate = " + state + "\n\n";
  out += "\tprogram = " + description.program + "\n\targuments = {\n";
  for (const std::string& argument : description.arguments) out += "\t\t" + argument + "\n";
  out += "\t}\n\n";
  if (job.userName) out += "\tusername = " + *job.userName + "\n";
  out += "\tdomain = " + job.domain.text() + "\n";
  out += "\truns = " + std::to_string(job.runs) + "\n";
  if (job.pid != 0) out += "\tpid = " + std::to_string(job.pid) + "\n";
  out += "\texit timeout = " + std::to_string(description.exitTimeOut.count()) + "\n";
  if (!job.lastStatus) {
    out += "\tlast exit code = (never exited)\n";
  } else if (WIFEXITED(*job.lastStatus)) {
    out += "\tlast exit code = " + std::to_string(WEXITSTATUS(*job.lastStatus)) + "\n";
  } else {
    out += std::string("\tlast terminating signal = ") +
           posix::signalText(WTERMSIG(*job.lastStatus)) + "\n";
  }
  if (!job.endpoints.empty()) {
    out += "\n\tendpoints = {\n";
    for (const JobView::Endpoint& endpoint : job.endpoints) {
      // The flag follows the job's process, so all endpoints of one job show the same value.
      out += "\t\t\"" + endpoint.name + "\" = {\n\t\t\tpath = " + endpoint.path +
             "\n\t\t\tactive = " + (job.pid != 0 ? "1" : "0") + "\n\t\t}\n";
    }
    out += "\t}\n";
  }
  // Collected first, so that the separator goes only between entries and the whole line is dropped
  // when there are none.
  std::vector<std::string> properties;
  if (description.runAtLoad) properties.push_back("runatload");
  if (description.keepAlive) properties.push_back("keepalive");
  if (description.processType) properties.push_back("process type = " + *description.processType);
  if (!properties.empty()) {
    out += "\n\tproperties = ";
    for (std::size_t i = 0; i < properties.size(); ++i) {
      out += (i == 0 ? "" : " | ") + properties[i];
    }
    out += "\n";
  }
  out += "}\n";
  return out;
}

}  // namespace kavrel::launchd
