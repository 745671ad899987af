/*
 * Exercises a running launchd from outside, through /bin/launchctl called as root or as alice. A
 * test writes a property list, bootstraps it into a domain and then observes the job through files
 * its script leaves in /tmp, through /proc, through its socket or through the text of launchctl
 * print. Starts and exits that happen on their own are polled for with waitUntil, while the
 * effects of bootstrap and bootout are checked as soon as the command returns. Labels and /tmp
 * file names differ from test to test, because a job may stay loaded when its test ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::launchd {
namespace {

using sandbox::testing::CommandResult;
using sandbox::testing::readText;
using sandbox::testing::run;
using sandbox::testing::RunOptions;
using sandbox::testing::waitUntil;
using sandbox::testing::writeText;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr uid_t kAlice = 501;
constexpr gid_t kStaff = 20;
const std::string kAgents = "/Users/alice/Library/LaunchAgents/";

// Takes the arguments by value because the program path is put in front of them. Without a user
// the call is made as root, so a test of alice's rights has to name her.
CommandResult launchctl(std::vector<std::string> arguments, const std::string& user = "root") {
  arguments.insert(arguments.begin(), "/bin/launchctl");
  return run(arguments, sandbox::testing::asUser(user));
}

// `body` goes into the dict as it is, without escaping, so callers write XML text: a shell
// redirection has to be spelled "&gt;".
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n" +
         body + "</dict></plist>\n";
}

// The script is one argument of sh -c and follows the escaping rule of plist(). `more` lands in
// the same dict after ProgramArguments, so it must consist of whole key and value pairs.
std::string shellJob(const std::string& label, const std::string& script,
                     const std::string& more = "") {
  return plist("<key>Label</key><string>" + label +
               "</string>\n<key>ProgramArguments</key><array><string>/bin/sh</string>"
               "<string>-c</string><string>" +
               script + "</string></array>\n" + more);
}

// An agent list in alice's LaunchAgents folder, owned by her, as the installer writes it.
std::string writeAgent(const std::string& label, const std::string& content) {
  // The file is named after `label`, but launchd is given the Label inside the list; the two
  // differ for the "broken" and "writable" lists below.
  std::string path = kAgents + label + ".plist";
  writeText(path, content, 0644, kAlice, kStaff);
  return path;
}

// Gives nullopt both for a service that print does not know and for a loaded one without a pid
// line, so callers can poll it across a start or an exit.
std::optional<pid_t> runningPid(const std::string& target) {
  CommandResult printed = launchctl({"print", target});
  std::size_t at = printed.out.find("\tpid = ");
  if (printed.status != 0 || at == std::string::npos) return std::nullopt;
  // "\tpid = " is 7 characters long, so the number begins at at + 7; stol stops at the first
  // character that is not a digit.
  return static_cast<pid_t>(std::stol(printed.out.substr(at + 7)));
}

// A zombie counts as gone: it has ended and merely waits to be reaped, though /proc still lists
// it.
bool processExists(pid_t pid) {
  std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

TEST(LaunchdAgent, RunsAtLoadAsItsUserWithTheLoginEnvironment) {
  // The exec turns the shell into sleep under the same pid, which keeps the job running for the
  // print checks at the end.
  std::string path = writeAgent("com.kavrel.test.env",
                                shellJob("com.kavrel.test.env",
                                         "/usr/bin/env &gt; /tmp/agent.env; /usr/bin/id &gt;&gt; "
                                         "/tmp/agent.env; exec /bin/sleep 100",
                                         "<key>RunAtLoad</key><true/>\n"));
  CommandResult bootstrapped = launchctl({"bootstrap", "gui/501", path}, "alice");
  ASSERT_EQ(bootstrapped.status, 0) << bootstrapped.err;
  // "uid=" comes from id, which the script runs after env has finished, so once it appears the
  // environment in the file is complete.
  ASSERT_TRUE(
      waitUntil([] { return readText("/tmp/agent.env").find("uid=") != std::string::npos; }, 5s));
  std::string environment = readText("/tmp/agent.env");
  for (const char* line :
       {"HOME=/Users/alice\n", "USER=alice\n", "LOGNAME=alice\n", "SHELL=/bin/zsh\n",
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n", "XPC_SERVICE_NAME=com.kavrel.test.env\n"}) {
    EXPECT_THAT(environment, HasSubstr(line));
  }
  EXPECT_THAT(environment, HasSubstr("uid=501(alice) gid=20(staff)"));
  // This agent declares no sockets, so it must not see the check-in variables that a job with a
  // Mach service receives.
  EXPECT_THAT(environment, ::testing::Not(HasSubstr("LISTEN_")));
  CommandResult printed = launchctl({"print", "gui/501/com.kavrel.test.env"}, "alice");
  EXPECT_THAT(printed.out, HasSubstr("state = running"));
  EXPECT_THAT(printed.out, HasSubstr("type = LaunchAgent"));
}

TEST(LaunchdAgent, KeptAliveIsRestartedNoSoonerThanTheThrottleAndIsGoneAfterBootout) {
  // Each run appends its start time with a fraction of a second, so the file holds one line per
  // start and the gap between two starts can be measured.
  std::string path =
      writeAgent("com.kavrel.test.keepalive",
                 shellJob("com.kavrel.test.keepalive",
                          "/bin/date +%s.%N &gt;&gt; /tmp/starts; exec /bin/sleep 100",
                          "<key>KeepAlive</key><true/>\n"));
  ASSERT_EQ(launchctl({"bootstrap", "gui/501", path}, "alice").status, 0);
  auto starts = [] {
    std::vector<double> times;
    std::istringstream lines(readText("/tmp/starts"));
    for (double time = 0; lines >> time;) times.push_back(time);
    return times;
  };
  // Waits for the pid as well as the time stamp, because the next line dereferences the result of
  // runningPid.
  ASSERT_TRUE(waitUntil(
      [&] { return starts().size() == 1 && runningPid("gui/501/com.kavrel.test.keepalive"); }, 5s));
  pid_t first = *runningPid("gui/501/com.kavrel.test.keepalive");
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The limit of 15 s has to exceed the throttle, or the restart would be missed; the gap itself
  // is checked from the recorded times.
  ASSERT_TRUE(waitUntil([&] { return starts().size() == 2; }, 15s));
  std::vector<double> times = starts();
  // The throttle counts from the previous start; allow for the clock steps of date.
  EXPECT_GE(times[1] - times[0], 9.5);
  // The status of the ended run stays visible while the next one is running, since a successful
  // start does not reset it.
  EXPECT_THAT(launchctl({"print", "gui/501/com.kavrel.test.keepalive"}).out,
              HasSubstr("last terminating signal = Killed"));
  std::optional<pid_t> second = runningPid("gui/501/com.kavrel.test.keepalive");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);

  CommandResult bootout = launchctl({"bootout", "gui/501/com.kavrel.test.keepalive"}, "alice");
  EXPECT_EQ(bootout.status, 0) << bootout.err;
  // There is no polling here: bootout has to return only after the process has ended, even though
  // the job is kept alive.
  EXPECT_FALSE(processExists(*second));
  CommandResult printed = launchctl({"print", "gui/501/com.kavrel.test.keepalive"});
  EXPECT_EQ(printed.status, 113);
  EXPECT_EQ(printed.err,
            "Could not find service \"com.kavrel.test.keepalive\" in domain for user gui: 501\n");
}

TEST(LaunchdAgent, BootoutKillsAJobThatIgnoresSigtermOnceItsExitTimeOutPasses) {
  // The empty trap makes the shell ignore SIGTERM, and the sleep commands it starts inherit that,
  // so nothing short of SIGKILL ends the loop. The script writes its own pid with $$ once the trap
  // is in place, so a pid in the file means the job is ready to be tested.
  std::string path = writeAgent(
      "com.kavrel.test.stubborn",
      shellJob("com.kavrel.test.stubborn",
               "trap '' TERM; echo $$ &gt; /tmp/stubborn; while :; do /bin/sleep 0.05; done",
               "<key>RunAtLoad</key><true/>\n<key>ExitTimeOut</key><integer>1</integer>\n"));
  ASSERT_EQ(launchctl({"bootstrap", "gui/501", path}, "alice").status, 0);
  ASSERT_TRUE(waitUntil([] { return !readText("/tmp/stubborn").empty(); }, 5s));
  pid_t pid = std::stoi(readText("/tmp/stubborn"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(launchctl({"bootout", "gui/501/com.kavrel.test.stubborn"}).status, 0);
  // Bootout blocks until the job is gone, so its duration shows the wait for ExitTimeOut. With a
  // time-out of 1 s, the bound of 900 ms leaves some slack and still rules out an immediate kill.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_FALSE(processExists(pid));
}

// A job that cannot be set up has run and failed with 78, as launchctl print shows; it is not
// started again without KeepAlive, and an output FIFO nobody reads does not hold launchd.
TEST(LaunchdAgent, AnAgentThatCannotRunEndsWith78AndLaunchdGoesOn) {
  // Opening a FIFO for writing normally blocks until somebody reads it, and nobody ever opens this
  // one for reading.
  ASSERT_EQ(run({"/usr/bin/mkfifo", "/tmp/unread"}, sandbox::testing::asUser("alice")).status, 0);
  // Made by root with mode 700, so an agent running as alice cannot create its error file inside.
  ASSERT_EQ(run({"/bin/mkdir", "-m", "700", "/tmp/rootonly"}).status, 0);
  // The first case fails on the program. The other two name /bin/true, which can run, so their
  // failure must come from the output path.
  const struct {
    std::string label, more;
  } agents[] = {
      {"com.kavrel.test.missing", "<key>Program</key><string>/Users/alice/missing</string>\n"},
      {"com.kavrel.test.unreadfifo",
       "<key>Program</key><string>/bin/true</string>\n"
       "<key>StandardOutPath</key><string>/tmp/unread</string>\n"},
      {"com.kavrel.test.notherfile",
       "<key>Program</key><string>/bin/true</string>\n"
       "<key>StandardErrorPath</key><string>/tmp/rootonly/agent.err</string>\n"},
  };
  for (const auto& agent : agents) {
    SCOPED_TRACE(agent.label);
    const std::string path =
        writeAgent(agent.label, plist("<key>Label</key><string>" + agent.label + "</string>\n" +
                                      agent.more + "<key>RunAtLoad</key><true/>\n"));
    const CommandResult bootstrapped = launchctl({"bootstrap", "gui/501", path}, "alice");
    ASSERT_EQ(bootstrapped.status, 0) << bootstrapped.err;
    // Print is read without polling, because the failed run is recorded while the job is being
    // loaded. "runs = 1" also shows that RunAtLoad alone brings no second attempt.
    const CommandResult printed = launchctl({"print", "gui/501/" + agent.label}, "alice");
    EXPECT_THAT(printed.out, HasSubstr("\tstate = not running\n"));
    EXPECT_THAT(printed.out, HasSubstr("\truns = 1\n"));
    EXPECT_THAT(printed.out, HasSubstr("\tlast exit code = 78\n"));
    // A successful bootout after each case shows that launchd still answers.
    EXPECT_EQ(launchctl({"bootout", "gui/501/" + agent.label}, "alice").status, 0);
  }
  EXPECT_EQ(readText("/tmp/rootonly/agent.err"), "");
}

// One launchctl call that has to fail, with the user who makes it and the exit status expected;
// `name` identifies the case in a failure message.
struct Refusal {
  const char* name;
  std::string user;
  std::vector<std::string> arguments;
  int status;
  // Compared as a prefix of the error output, so the parser's detail after "Invalid property list:
  // " is left open.
  std::string message;
};

TEST(Launchctl, RefusesWhatTheCallerMayNotDoAndWhatIsNotThere) {
  // Without RunAtLoad or KeepAlive this agent is loaded but not started, which is enough for the
  // cases that need an existing service.
  std::string agent =
      writeAgent("com.kavrel.test.idle", shellJob("com.kavrel.test.idle", "exec /bin/sleep 100"));
  ASSERT_EQ(launchctl({"bootstrap", "gui/501", agent}, "alice").status, 0);
  std::string daemon = "/Library/LaunchDaemons/com.kavrel.test.daemon.plist";
  writeText(daemon, shellJob("com.kavrel.test.daemon", "exec /bin/sleep 100"));
  // The last <key> is left open, so the document is not well-formed XML.
  std::string broken = writeAgent("broken", plist("<key>Label</key><string>x</string>\n<key>"));
  std::string writable = writeAgent("writable", shellJob("com.kavrel.test.writable", "true"));
  // The content is a valid list, so write permission for group and others is the sole ground for
  // refusing it.
  ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);

  // The "twice" case relies on the idle agent loaded above. The idle label is not loaded in system
  // or gui/502, yet alice gets 1 there and not 3: permission is decided before existence. The bad
  // target is tried as root, so that its status cannot stem from missing rights.
  const Refusal refusals[] = {
      {"twice",
       "alice",
       {"bootstrap", "gui/501", agent},
       5,
       "com.kavrel.test.idle: service already loaded\nBootstrap failed: 5: Input/output error\n"},
      {"unknown label",
       "alice",
       {"bootout", "gui/501/com.kavrel.test.none"},
       3,
       "Boot-out failed: 3: No such process\n"},
      {"system by alice",
       "alice",
       {"bootstrap", "system", daemon},
       1,
       "Bootstrap failed: 1: Operation not permitted\n"},
      {"other user's domain",
       "alice",
       {"bootstrap", "gui/502", agent},
       1,
       "Bootstrap failed: 1: Operation not permitted\n"},
      {"bootout in system by alice",
       "alice",
       {"bootout", "system/com.kavrel.test.idle"},
       1,
       "Boot-out failed: 1: Operation not permitted\n"},
      {"bootout in another user's domain",
       "alice",
       {"bootout", "gui/502/com.kavrel.test.idle"},
       1,
       "Boot-out failed: 1: Operation not permitted\n"},
      {"malformed list",
       "alice",
       {"bootstrap", "gui/501", broken},
       5,
       broken + ": Invalid property list: "},
      {"list others may write",
       "alice",
       {"bootstrap", "gui/501", writable},
       5,
       writable + ": Path had bad ownership/permissions\n"},
      {"missing file",
       "alice",
       {"bootstrap", "gui/501", kAgents + "none.plist"},
       5,
       kAgents + "none.plist: No such file or directory\n"},
      {"bad target",
       "root",
       {"bootstrap", "user/501", agent},
       64,
       "Unrecognized target specifier.\n"},
  };
  for (const Refusal& refusal : refusals) {
    CommandResult result = launchctl(refusal.arguments, refusal.user);
    EXPECT_EQ(result.status, refusal.status) << refusal.name << ": " << result.err;
    EXPECT_THAT(result.err, ::testing::StartsWith(refusal.message)) << refusal.name;
  }
  // Root may do what alice may not, and nothing she tried has changed anything.
  EXPECT_EQ(launchctl({"print", "system/com.kavrel.test.daemon"}).status, 113);
  // Root succeeds with the very list alice was refused, so the refusal was about the caller and
  // not about the file.
  CommandResult asRoot = launchctl({"bootstrap", "system", daemon});
  EXPECT_EQ(asRoot.status, 0) << asRoot.err;
  // Status 0 shows that the idle agent outlived the refused calls.
  EXPECT_EQ(launchctl({"bootout", "gui/501/com.kavrel.test.idle"}).status, 0);
}

TEST(LaunchdMachService, StartsItsJobWhenAClientConnectsAndPassesTheSocketByCheckIn) {
  const std::string name = "com.kavrel.test.echo";
  std::string program =
      sandbox::testing::buildDirectory() + "/platform/launchd/launchd_test_service";
  std::string path = "/Library/LaunchDaemons/" + name + ".plist";
  // The name serves as label, as the program's argument and as MachServices key; the program looks
  // for its argument among the names it is passed. Neither RunAtLoad nor KeepAlive is set, so a
  // client's connection is what starts it.
  writeText(path, plist("<key>Label</key><string>" + name +
                        "</string>\n<key>ProgramArguments</key><array><string>" + program +
                        "</string><string>" + name +
                        "</string></array>\n<key>MachServices</key><dict><key>" + name +
                        "</key><true/></dict>\n"));
  CommandResult bootstrapped = launchctl({"bootstrap", "system", path});
  ASSERT_EQ(bootstrapped.status, 0) << bootstrapped.err;

  std::string socketPath = "/var/run/launchd/system/" + name;
  // The variable `socket` hides the function of that name, which is why the lambda below calls
  // ::socket.
  struct stat folder {
  }, socket{};
  ASSERT_EQ(::stat("/var/run/launchd/system", &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  // Only the owner may write to the folder, so other users cannot remove or replace a service's
  // socket. The mask 07777 covers the set-id and sticky bits too.
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(socketPath.c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  // Connecting to a Unix socket takes write permission on it, so 0666 opens the service to every
  // user.
  EXPECT_EQ(socket.st_mode & 0777, 0666u);
  // Gives a job started by mistake time to show up before the state is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(launchctl({"print", "system/" + name}).out, HasSubstr("state = not running"));

  // Connects as a client and reads until end of file, which comes when the service closes the
  // connection after its answer.
  auto ask = [&] {
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is 24 + 20 = 44 characters plus the NUL, well within the 108 bytes of sun_path.
    std::strcpy(address.sun_path, socketPath.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::string("connect failed");
    }
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    return answer;
  };
  // The connection succeeds before the job exists, as the socket is already listening; the read
  // then blocks until the started job accepts it. An answer therefore implies a running process,
  // and the pid needs no polling.
  std::string first = ask();
  std::optional<pid_t> pid = runningPid("system/" + name);
  ASSERT_TRUE(pid);
  // The pid in the answer ties it to the process launchd reports, and the service answers only if
  // LISTEN_PID matched its own pid.
  EXPECT_EQ(first, "checked in " + name + " as " + std::to_string(*pid) + "\n");
  EXPECT_EQ(ask(), first);  // the running job serves the next client too

  // A job that ends is not restarted without demand; bootout takes its socket away.
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return !runningPid("system/" + name); }, 5s));
  EXPECT_EQ(launchctl({"bootout", "system/" + name}).status, 0);
  // The socket file must be gone by the time bootout returns.
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kavrel::launchd
