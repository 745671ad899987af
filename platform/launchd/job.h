#pragma once

// A loaded job: what its property list says, where it runs, and its state as the supervisor
// keeps it.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/clock.h"
#include "platform/launchd/endpoints.h"
#include "platform/launchd/job_description.h"
#include "platform/launchd/job_format.h"
#include "platform/launchd/job_plan.h"
#include "platform/launchd/target.h"

namespace kavrel::launchd {

struct Job {
  JobDescription description;
  Domain domain;
  std::string path;                // the property list it was loaded from
  std::optional<Account> account;  // the GUI domain's user; none in the system domain
  Endpoints endpoints;

  pid_t pid = 0;  // 0: not running
  int runs = 0;
  std::optional<int> lastStatus;  // a wait status
  std::optional<Clock::time_point> lastStart;
  std::optional<Clock::time_point> scheduledStart;
  std::optional<Clock::time_point> killAt;  // time_point::max() once killed
  bool removing = false;
  std::vector<std::function<void()>> whenGone;  // run once a removed job has stopped

  // "<domain>/<label>", by which launchctl names it.
  std::string key() const { return domain.text() + "/" + description.label; }
};

// The job as `launchctl print` shows it; valid while the job is.
inline JobView viewOf(const Job& job) {
  JobView view;
  view.description = &job.description;
  view.domain = job.domain;
  view.path = job.path;
  if (job.account) view.userName = job.account->name;
  view.pid = job.pid;
  view.spawnScheduled = job.scheduledStart.has_value();
  view.runs = job.runs;
  view.lastStatus = job.lastStatus;
  view.endpoints = job.endpoints.views();
  return view;
}

}  // namespace kavrel::launchd
