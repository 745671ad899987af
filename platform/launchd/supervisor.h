#pragma once

// The supervisor starts launchd's jobs, starts them again (no sooner than the throttle
// allows), stops them (SIGTERM, then SIGKILL once ExitTimeOut passes) and learns of their
// end. It keeps no timer of its own: the event loop asks for the next deadline and calls
// runDeadlines, and the time is read through a function that tests set by hand.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/launchd/clock.h"
#include "platform/launchd/job.h"
#include "platform/launchd/job_plan.h"
#include "platform/launchd/job_spawn.h"

namespace kavrel::launchd {

class Supervisor {
 public:
  // What the supervisor asks of the system and of the rest of launchd; launchd's starts
  // processes with the one starter (job_spawn.h), tests record.
  class Host {
   public:
    virtual ~Host() = default;
    // Starts the process of the job `key` (domain/label).
    virtual SpawnOutcome start(const std::string& key, const posix::ProcessRequest& request) = 0;
    // As kill(2): a negative target is a process group.
    virtual void signal(pid_t target, int signal) = 0;
    // Whether a client connecting to one of `job`'s sockets should start it: true while it
    // is loaded and neither running, nor due to start, nor being stopped.
    virtual void waitForDemand(Job& job, bool waiting) = 0;
    virtual void log(const std::string& line) = 0;
  };

  Supervisor(Host& host, Now now, Clock::duration throttleInterval);

  Job* find(const std::string& key);
  const std::map<std::string, std::unique_ptr<Job>>& jobs() const { return jobs_; }

  // Takes `job` (whose key is not loaded yet) and starts it when RunAtLoad or KeepAlive
  // says so; otherwise it waits for demand.
  Job& load(std::unique_ptr<Job> job);
  // Stops `job` and forgets it; `gone` runs once it has stopped (at once when it is not
  // running), after its sockets are removed.
  void remove(Job& job, std::function<void()> gone);
  // A client is waiting on one of the sockets of `job`: start it, as the throttle allows.
  void demand(Job& job);
  // `pid` ended with wait status `status`. False when it was none of the jobs.
  bool exited(pid_t pid, int status);
  // Stops every job and starts none from now on.
  void shutDown();
  bool stopping() const { return stopping_; }
  bool anyRunning() const;

  // The earliest time runDeadlines has something to do; time_point::max() for never.
  Clock::time_point nextDeadline() const;
  // Kills the jobs whose ExitTimeOut has passed and starts those whose time has come.
  void runDeadlines();

 private:
  void start(Job& job);
  // After a run: KeepAlive starts it again, otherwise it waits for a client.
  void runAgainOrWait(Job& job);
  void scheduleStart(Job& job);
  void stop(Job& job);
  void erase(Job& job);

  Host& host_;
  Now now_;
  Clock::duration throttleInterval_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  std::map<pid_t, std::string> pids_;
  bool stopping_ = false;
};

}  // namespace kavrel::launchd
