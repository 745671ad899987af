#pragma once

// What `launchctl print` shows of a domain and of a job, in the real tool's layout.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/job_description.h"
#include "platform/launchd/target.h"

namespace kavrel::launchd {

// The state of one job, as printed.
struct JobView {
  const JobDescription* description = nullptr;
  Domain domain;
  std::string path;                     // the property list it was loaded from
  std::optional<std::string> userName;  // the GUI domain's user
  pid_t pid = 0;                        // 0: not running
  bool spawnScheduled = false;
  int runs = 0;
  std::optional<int> lastStatus;  // a wait status
  struct Endpoint {
    std::string name, path;
  };
  std::vector<Endpoint> endpoints;
};

// "system" or "user gui: 501", as the tool's messages name a domain.
std::string domainDescription(const Domain& domain);

// `print <domain>/<label>`.
std::string describeJob(const JobView& job);

// `print <domain>`: the domain and a line for each of `jobs` (those of the domain).
std::string describeDomain(const Domain& domain, const std::vector<JobView>& jobs);

}  // namespace kavrel::launchd
