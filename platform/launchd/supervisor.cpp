/*
 * Moves each job between waiting for a client, being due to start, running and being stopped, in
 * response to load, demand, exited, remove and runDeadlines. `jobs_` owns the jobs by key, and
 * `pids_` leads from a running process back to its key. No call waits for a process: stop merely
 * sends a signal and sets a deadline, and the rest happens when exited reports the end. A job's
 * pid is 0 exactly while it has no process, and most decisions here rest on that.
 */
#include "platform/launchd/supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/launchd/launchd_log.h"
#include "platform/launchd/throttle.h"
#include "platform/posix/io.h"

namespace kavrel::launchd {
namespace {

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + posix::signalText(WTERMSIG(status));
  return "stopped";
}

}  // namespace

Supervisor::Supervisor(Host& host, Now now, Clock::duration throttleInterval)
    : host_(host), now_(std::move(now)), throttleInterval_(throttleInterval) {}

Job* Supervisor::find(const std::string& key) {
  auto found = jobs_.find(key);
  return found == jobs_.end() ? nullptr : found->second.get();
}

Job& Supervisor::load(std::unique_ptr<Job> job) {
  Job& added = *job;
  // The Job stays at its place on the heap when the pointer moves, so `added` remains good. The
  // key must be new, since emplace keeps an existing entry.
  jobs_.emplace(added.key(), std::move(job));
  if (added.description.runAtLoad || added.description.keepAlive) {
    start(added);
  } else {
    host_.waitForDemand(added, true);
  }
  return added;
}

void Supervisor::remove(Job& job, std::function<void()> gone) {
  // Set before anything else, so that exited erases the job instead of starting it again. A second
  // remove of a running job just adds its callback.
  job.removing = true;
  if (gone) job.whenGone.push_back(std::move(gone));
  if (job.pid == 0) {
    erase(job);
  } else {
    stop(job);
  }
}

void Supervisor::demand(Job& job) {
  if (job.pid == 0 && !stopping_) scheduleStart(job);
}

bool Supervisor::exited(pid_t pid, int status) {
  auto owner = pids_.find(pid);
  if (owner == pids_.end()) return false;
  Job* job = find(owner->second);
  // Dropped at once, because the system may give the same pid to a later process.
  pids_.erase(owner);
  if (job == nullptr) return true;
  job->pid = 0;
  job->killAt.reset();
  job->lastStatus = status;
  // What the job left behind in its process group goes with it.
  host_.signal(-pid, SIGTERM);
  // Tested before `stopping_`, so a bootout under way when the shutdown begins still gets its
  // callback.
  if (job->removing) {
    os_log(logs::jobs(), "%{public}s (pid %d) %{public}s on bootout", job->key(),
           static_cast<int>(pid), statusText(status));
    erase(*job);
    return true;
  }
  if (stopping_) return true;
  host_.log(job->key() + ": " + statusText(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    os_log(logs::jobs(), "%{public}s (pid %d) %{public}s", job->key(), static_cast<int>(pid),
           statusText(status));
  } else {
    os_log_error(logs::jobs(), "%{public}s (pid %d) %{public}s", job->key(), static_cast<int>(pid),
                 statusText(status));
  }
  runAgainOrWait(*job);
  return true;
}

void Supervisor::runAgainOrWait(Job& job) {
  if (job.description.keepAlive) {
    scheduleStart(job);
  } else {
    host_.waitForDemand(job, true);
  }
}

void Supervisor::shutDown() {
  if (stopping_) return;
  stopping_ = true;
  for (auto& [key, job] : jobs_) stop(*job);
}

bool Supervisor::anyRunning() const {
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [](const auto& entry) { return entry.second->pid != 0; });
}

Clock::time_point Supervisor::nextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [key, job] : jobs_) {
    if (job->scheduledStart) next = std::min(next, *job->scheduledStart);
    if (job->killAt) next = std::min(next, *job->killAt);
  }
  return next;
}

void Supervisor::runDeadlines() {
  const Clock::time_point now = now_();
  std::vector<Job*> due;
  for (auto& [key, job] : jobs_) {
    if (job->killAt && *job->killAt <= now) {
      host_.log(key + ": did not stop in time; killing it");
      os_log_error(logs::jobs(), "%{public}s (pid %d) did not stop in time: killed", key,
                   static_cast<int>(job->pid));
      // The group takes in the job's children; the second signal reaches the process itself even
      // if it leads no such group.
      host_.signal(-job->pid, SIGKILL);
      host_.signal(job->pid, SIGKILL);
      // max() keeps killAt set, so stop sends no new SIGTERM, while nextDeadline has nothing left
      // to report for it.
      job->killAt = Clock::time_point::max();  // killed; wait for the exit
    }
    if (job->scheduledStart && *job->scheduledStart <= now) due.push_back(job.get());
  }
  // Starting a job neither loads nor removes one, so the pointers stay good.
  for (Job* job : due) {
    if (!stopping_) start(*job);
  }
}

void Supervisor::start(Job& job) {
  job.scheduledStart.reset();
  host_.waitForDemand(job, false);
  const SpawnOutcome outcome =
      host_.start(job.key(), planJob(job.description, job.account, job.endpoints.passed()));
  // Recorded for failed starts too. Otherwise scheduleStart could find the job due at once and
  // call start again, over and over.
  job.lastStart = now_();
  if (outcome.cannotRun) {
    // A run that failed at once: shown as its exit, and what follows an exit follows.
    ++job.runs;
    // Built as a wait status, like one passed to exited, so statusText can read it: 78 becomes 78
    // * 256 = 19968.
    job.lastStatus = W_EXITCODE(kCannotRunStatus, 0);
    host_.log(job.key() + ": " + outcome.failure);
    host_.log(job.key() + ": " + statusText(*job.lastStatus));
    os_log_error(logs::jobs(), "%{public}s %{public}s: %{public}s", job.key(), outcome.failure,
                 statusText(*job.lastStatus));
    runAgainOrWait(job);
    return;
  }
  // The system could not make a process, which may pass. The attempt is not counted as a run and
  // is repeated even without KeepAlive.
  if (outcome.pid < 0) {
    host_.log(job.key() + ": cannot start: " + outcome.failure);
    os_log_error(logs::jobs(), "%{public}s cannot start: %{public}s", job.key(), outcome.failure);
    scheduleStart(job);
    return;
  }
  os_log(logs::jobs(), "%{public}s started, pid %d", job.key(), static_cast<int>(outcome.pid));
  job.pid = outcome.pid;
  ++job.runs;
  pids_[outcome.pid] = job.key();
}

void Supervisor::scheduleStart(Job& job) {
  const Clock::time_point now = now_();
  // With a last start at 1000 s, an interval of 10 s and now at 1002 s, the job is due at 1010 s
  // and 8000 ms are logged.
  const Clock::time_point when = nextStart(job.lastStart, now, throttleInterval_);
  if (when <= now) {
    start(job);
    return;
  }
  host_.waitForDemand(job, false);
  job.scheduledStart = when;
  os_log(logs::jobs(), "%{public}s throttled: starts again in %lld ms", job.key(),
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()));
}

void Supervisor::stop(Job& job) {
  // Comes before the pid check, so a throttled job without a process loses its pending start too.
  job.scheduledStart.reset();
  host_.waitForDemand(job, false);
  // A set killAt means SIGTERM was already sent; returning here keeps repeated calls from pushing
  // the kill back.
  if (job.pid == 0 || job.killAt) return;
  host_.signal(job.pid, SIGTERM);
  job.killAt = now_() + job.description.exitTimeOut;
}

void Supervisor::erase(Job& job) {
  // Moved out first, since erasing destroys the job. The callbacks run last and find the key free
  // again.
  std::vector<std::function<void()>> gone = std::move(job.whenGone);
  jobs_.erase(job.key());  // closes its sockets and removes their files
  for (const std::function<void()>& callback : gone) callback();
}

}  // namespace kavrel::launchd
