/*
 * Checks the supervisor's timing and bookkeeping without real processes or real time.
 * RecordingHost notes what the supervisor asks for and hands out pids, and the fixture's `now` is
 * the clock. A test loads jobs, moves the clock, reports exits by hand and compares the records.
 * Pids count up from 100 in the order of successful starts, so tests can name them directly, and
 * the throttle is 10 s with the clock beginning at 1000 s.
 */
#include "platform/launchd/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kavrel::launchd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The wait status of a normal exit keeps the code in the second byte: exitedWith(1) is 256. A bare
// signal number such as SIGKILL, passed as a status, means killed by that signal.
constexpr int exitedWith(int code) {
  return code << 8;
}

// A recorded Host::signal call; a negative target is a process group. The equality lets
// ElementsAre compare whole sequences.
struct Signal {
  pid_t target;
  int signal;
  friend bool operator==(const Signal&, const Signal&) = default;
};

// Records what the supervisor does; processes get pids from 100 on, or fail to start while
// `failStarts` is set, or cannot run while `cannotRun` is.
class RecordingHost : public Supervisor::Host {
 public:
  SpawnOutcome start(const std::string& key, const posix::ProcessRequest&) override {
    // Recorded before the failure checks, so `started` counts attempts, including those that yield
    // no process.
    started.push_back(key);
    if (failStarts) return {-1, false, "fork: Resource temporarily unavailable"};
    if (cannotRun) return {-1, true, "cannot run /bin/true: Permission denied"};
    return {nextPid++, false, {}};
  }
  void signal(pid_t target, int signal) override { signals.push_back({target, signal}); }
  void waitForDemand(Job& job, bool waiting) override { waitingForDemand[job.key()] = waiting; }
  void log(const std::string& line) override { logged.push_back(line); }

  std::vector<std::string> started;
  std::vector<Signal> signals;
  std::map<std::string, bool> waitingForDemand;
  std::vector<std::string> logged;
  pid_t nextPid = 100;
  bool failStarts = false;
  bool cannotRun = false;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Sets no domain, and the keys come out as "system/" plus the label. The returned reference is
  // good until the supervisor forgets the job.
  Job& load(const std::string& label, bool keepAlive, bool runAtLoad = false,
            seconds exitTimeOut = seconds(5)) {
    auto job = std::make_unique<Job>();
    job->description.label = label;
    job->description.program = "/bin/true";
    job->description.arguments = {"/bin/true"};
    job->description.keepAlive = keepAlive;
    job->description.runAtLoad = runAtLoad;
    job->description.exitTimeOut = exitTimeOut;
    return supervisor.load(std::move(job));
  }
  // Moves the clock and lets the deadlines run, as the event loop would. Tests that assign `now`
  // directly let time pass without that.
  void advanceTo(Clock::time_point time) {
    now = time;
    supervisor.runDeadlines();
  }

  const Clock::time_point start{seconds(1000)};
  Clock::time_point now = start;
  RecordingHost host;
  // Declared last because it keeps a reference to `host` and reads `now` through the lambda at
  // each call; both must exist before it and outlive it.
  Supervisor supervisor{host, [this] { return now; }, seconds(10)};
};

TEST_F(SupervisorTest, AKeptAliveJobThatExitsIsStartedAgainTenSecondsAfterItsLastStart) {
  Job& job = load("keepalive", true);
  ASSERT_EQ(job.pid, 100);
  now = start + seconds(2);
  ASSERT_TRUE(supervisor.exited(100, exitedWith(1)));
  EXPECT_THAT(host.logged, ElementsAre("system/keepalive: exited with status 1"));
  EXPECT_EQ(job.pid, 0);
  // Counted from the start at 1000 s and not from the exit at 1002 s, so the job is due at 1010 s.
  EXPECT_EQ(supervisor.nextDeadline(), start + seconds(10));
  EXPECT_FALSE(host.waitingForDemand["system/keepalive"]);  // its start is due anyway

  advanceTo(start + seconds(10) - milliseconds(1));
  EXPECT_EQ(host.started.size(), 1U);
  advanceTo(start + seconds(10));
  EXPECT_EQ(host.started.size(), 2U);
  EXPECT_EQ(job.pid, 101);
  EXPECT_EQ(job.runs, 2);
  // Still the status of the first run, as the second has not ended.
  EXPECT_EQ(job.lastStatus, exitedWith(1));
  EXPECT_EQ(supervisor.nextDeadline(), Clock::time_point::max());
}

TEST_F(SupervisorTest, AKeptAliveJobThatRanLongerThanTheThrottleStartsAgainAtOnce) {
  Job& job = load("keepalive", true);
  // 60 s exceed the throttle, so the new start happens inside exited, without a call to
  // runDeadlines.
  now = start + seconds(60);
  supervisor.exited(100, SIGKILL);
  EXPECT_THAT(host.logged, ElementsAre("system/keepalive: killed by signal Killed"));
  EXPECT_EQ(job.pid, 101);
  // What it left in its process group is sent SIGTERM.
  EXPECT_THAT(host.signals, ElementsAre(Signal{-100, SIGTERM}));
}

TEST_F(SupervisorTest, AJobThatCannotBeStartedIsTriedAgainAfterTheThrottle) {
  host.failStarts = true;
  Job& job = load("broken", false, true);
  EXPECT_EQ(job.pid, 0);
  // A failed fork is no run, yet it is retried although the job has RunAtLoad alone.
  EXPECT_EQ(job.runs, 0);
  EXPECT_THAT(host.logged,
              ElementsAre("system/broken: cannot start: fork: Resource temporarily unavailable"));
  EXPECT_EQ(supervisor.nextDeadline(), start + seconds(10));
  host.failStarts = false;
  advanceTo(start + seconds(10));
  EXPECT_EQ(job.pid, 100);
  EXPECT_EQ(job.runs, 1);
}

// A job that cannot run as it is described is a run that ended with status 78: shown so,
// and not retried for ever unless it is kept alive.
TEST_F(SupervisorTest, AJobThatCannotRunEndsWithStatus78AndWhatFollowsAnExitFollows) {
  host.cannotRun = true;
  Job& onDemand = load("on-demand", false, true);
  EXPECT_EQ(onDemand.pid, 0);
  EXPECT_EQ(onDemand.runs, 1);
  EXPECT_EQ(onDemand.lastStatus, exitedWith(78));
  EXPECT_THAT(host.logged, ElementsAre("system/on-demand: cannot run /bin/true: Permission denied",
                                       "system/on-demand: exited with status 78"));
  EXPECT_TRUE(host.waitingForDemand["system/on-demand"]);
  // Nothing is scheduled: after its failed run the job waits for a client, as it would after an
  // ordinary exit.
  EXPECT_EQ(supervisor.nextDeadline(), Clock::time_point::max());

  Job& kept = load("kept", true);
  EXPECT_EQ(kept.runs, 1);
  EXPECT_FALSE(host.waitingForDemand["system/kept"]);
  // KeepAlive makes the difference: the same failure is retried, but not before the throttle has
  // passed.
  EXPECT_EQ(supervisor.nextDeadline(), start + seconds(10));
  host.cannotRun = false;
  advanceTo(start + seconds(10));
  EXPECT_EQ(kept.pid, 100);
  EXPECT_EQ(kept.runs, 2);
  // The failed start of each job and the successful second one of "kept".
  EXPECT_EQ(host.started.size(), 3U);

  // A client of the job that waits for demand starts it again, as after any exit.
  supervisor.demand(onDemand);
  // The failed start of "on-demand" was at 1000 s and the clock shows 1010 s, so demand has
  // already started it; this call finds nothing more to start.
  advanceTo(start + seconds(10));
  EXPECT_EQ(onDemand.pid, 101);
  EXPECT_EQ(onDemand.runs, 2);
}

TEST_F(SupervisorTest, AnOnDemandJobWaitsForAClientAndIsThrottledLikeAnyOther) {
  Job& job = load("ondemand", false);
  EXPECT_THAT(host.started, IsEmpty());
  EXPECT_TRUE(host.waitingForDemand["system/ondemand"]);
  // The job has not been started before, so there is no earlier start to throttle against.
  supervisor.demand(job);
  EXPECT_EQ(job.pid, 100);
  EXPECT_FALSE(host.waitingForDemand["system/ondemand"]);
  supervisor.demand(job);  // running: nothing to do
  EXPECT_EQ(host.started.size(), 1U);

  now = start + seconds(1);
  supervisor.exited(100, exitedWith(0));
  EXPECT_TRUE(host.waitingForDemand["system/ondemand"]);
  EXPECT_EQ(supervisor.nextDeadline(), Clock::time_point::max());
  now = start + seconds(3);
  // At 1003 s the last start is 3 s old, so the client has to wait until 1010 s. Meanwhile its
  // socket is no longer watched, since the start is already due.
  supervisor.demand(job);
  EXPECT_EQ(job.pid, 0);
  EXPECT_TRUE(job.scheduledStart);
  EXPECT_FALSE(host.waitingForDemand["system/ondemand"]);
  advanceTo(start + seconds(10));
  EXPECT_EQ(job.pid, 101);
}

TEST_F(SupervisorTest, RemovingAJobSendsSigtermThenSigkillOnceItsExitTimeOutPasses) {
  Job& job = load("stubborn", false, true, seconds(2));
  bool gone = false;
  now = start + seconds(1);
  supervisor.remove(job, [&] { gone = true; });
  EXPECT_THAT(host.signals, ElementsAre(Signal{100, SIGTERM}));
  // Removed at 1001 s with a time-out of 2 s, hence 1003 s.
  EXPECT_EQ(supervisor.nextDeadline(), start + seconds(3));
  advanceTo(start + seconds(3) - milliseconds(1));
  EXPECT_EQ(host.signals.size(), 1U);
  advanceTo(start + seconds(3));
  EXPECT_THAT(host.signals,
              ElementsAre(Signal{100, SIGTERM}, Signal{-100, SIGKILL}, Signal{100, SIGKILL}));
  EXPECT_THAT(host.logged, ElementsAre("system/stubborn: did not stop in time; killing it"));
  // The process has been killed but its exit is not yet reported, and no further deadline is
  // needed for that.
  EXPECT_EQ(supervisor.nextDeadline(), Clock::time_point::max());
  advanceTo(start + seconds(60));
  EXPECT_EQ(host.signals.size(), 3U);  // killed once
  EXPECT_FALSE(gone);

  // The callback runs on the reported exit, not on the kill, so whoever asked for the removal
  // learns of it when the process has really ended.
  supervisor.exited(100, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_EQ(supervisor.find("system/stubborn"), nullptr);
  EXPECT_THAT(host.started.size(), 1U);
}

TEST_F(SupervisorTest, AJobThatStopsInTimeIsNotKilled) {
  Job& job = load("polite", true);
  bool gone = false;
  supervisor.remove(job, [&] { gone = true; });
  now = start + seconds(1);
  supervisor.exited(100, SIGTERM);
  EXPECT_TRUE(gone);
  // Well past the 1005 s at which the default time-out of 5 s would have brought SIGKILL.
  advanceTo(start + seconds(60));
  // The first signal comes from remove, the second goes to the group once the job has ended.
  // KeepAlive does not bring the job back, because removal takes precedence.
  EXPECT_THAT(host.signals, ElementsAre(Signal{100, SIGTERM}, Signal{-100, SIGTERM}));
  EXPECT_EQ(host.started.size(), 1U);
}

TEST_F(SupervisorTest, AJobThatIsNotRunningIsGoneAtOnceWithItsScheduledStart) {
  Job& job = load("keepalive", true);
  // Ends at 1000 s, the moment of its start, so the next start is pending for 1010 s when the job
  // is removed.
  supervisor.exited(100, exitedWith(1));
  ASSERT_TRUE(job.scheduledStart);
  bool gone = false;
  supervisor.remove(job, [&] { gone = true; });
  EXPECT_TRUE(gone);
  EXPECT_EQ(supervisor.find("system/keepalive"), nullptr);
  EXPECT_EQ(supervisor.nextDeadline(), Clock::time_point::max());
  // This is the group signal of the earlier exit; the removal itself had no process to signal.
  EXPECT_THAT(host.signals, ElementsAre(Signal{-100, SIGTERM}));
}

TEST_F(SupervisorTest, ShuttingDownStopsEveryJobAndStartsNoneAgain) {
  Job& running = load("running", true);
  Job& throttled = load("throttled", true);
  Job& idle = load("idle", false);
  // "running" has pid 100 and "throttled" 101, while "idle" was not started, so the shutdown meets
  // a running, a scheduled and a waiting job.
  supervisor.exited(101, exitedWith(1));
  ASSERT_TRUE(throttled.scheduledStart);
  EXPECT_TRUE(supervisor.anyRunning());

  supervisor.shutDown();
  EXPECT_TRUE(supervisor.stopping());
  EXPECT_FALSE(throttled.scheduledStart);
  EXPECT_FALSE(host.waitingForDemand["system/idle"]);
  supervisor.demand(idle);
  supervisor.exited(100, SIGTERM);
  // Passes both the pending start at 1010 s and the time-out of the stopped job; neither may still
  // have an effect.
  advanceTo(start + seconds(60));
  EXPECT_EQ(host.started.size(), 2U);
  EXPECT_EQ(running.pid, 0);
  EXPECT_FALSE(supervisor.anyRunning());
  // Only the first exit is told; the one during the shutdown is not.
  EXPECT_THAT(host.logged, ElementsAre("system/throttled: exited with status 1"));
}

TEST_F(SupervisorTest, AnExitOfAProcessThatIsNoJobIsNotTheSupervisorsConcern) {
  load("running", false, true);
  // 4242 was not handed out by the host. The call must return before signalling, or SIGTERM would
  // go to a process group that is not a job's.
  EXPECT_FALSE(supervisor.exited(4242, exitedWith(0)));
  EXPECT_THAT(host.signals, IsEmpty());
  EXPECT_TRUE(supervisor.anyRunning());
}

}  // namespace
}  // namespace kavrel::launchd
