/*
 * Drives Commands with a real supervisor and temporary folder, and a host that only records what
 * it is told to start or signal. No job's program runs: a test plays the exit of a child by
 * calling supervisor.exited. The lists are real files owned by whoever runs the tests, so the
 * fixture offers that user's GUI domain, and cases that depend on root branch on the uid. Beyond
 * the replies, the tests look at what is left in the job table, in the socket folder and with the
 * host.
 */
#include "platform/launchd/commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/posix/temporary_folder.h"

namespace kavrel::launchd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A uid no user database here has.
constexpr uid_t kNobodyKnows = 2147480000;

// Takes the place of real processes for the supervisor. Pids are handed out from 100 up, so the
// first job started in a test is pid 100, which the tests rely on.
class RecordingHost : public Supervisor::Host {
 public:
  SpawnOutcome start(const std::string& key, const posix::ProcessRequest&) override {
    started.push_back(key);
    return {nextPid++, false, {}};
  }
  void signal(pid_t target, int signal) override { signals.emplace_back(target, signal); }
  // Demand is not watched for, so a job without RunAtLoad stays idle here.
  void waitForDemand(Job&, bool) override {}
  void log(const std::string&) override {}

  std::vector<std::string> started;
  std::vector<std::pair<pid_t, int>> signals;
  pid_t nextPid = 100;
};

// extra goes inside the dict, after Label and Program, and so must be whole pairs of key and
// value. The program is never run, as the host only records.
std::string jobList(const std::string& label, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>" +
         label + "</string>\n<key>Program</key><string>/bin/true</string>\n" + extra +
         "</dict></plist>\n";
}

// The service name the tests share, so that loading it under two labels makes a collision.
const std::string kServices =
    "<key>MachServices</key><dict><key>com.kavrel.test.service</key><true/></dict>\n";

class CommandsTest : public ::testing::Test {
 protected:
  // The GUI domain of whoever runs the tests: its lists are theirs, as launchd wants.
  const uid_t me = ::getuid();
  const Domain mine{Domain::Kind::gui, me};

  // The descriptor is closed on return, so a bootstrap has to have read the list by then. A folder
  // can be opened read-only too, which lets its refusal be tested.
  Reply bootstrap(uid_t caller, const Domain& domain, const std::string& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return commands.bootstrap(caller, domain, path, fd.get());
  }
  std::string list(const std::string& name, const std::string& content, mode_t mode = 0644) {
    return folder.file(name, content, mode);
  }
  // The answer to `request`, when one came.
  std::optional<Reply> run(uid_t caller, const Request& request, int fd = -1) {
    // The callback refers to this local, so it must not run after this helper returns. A bootout
    // that waits for a job's exit therefore has to call commands.bootout with a variable of the
    // test's own.
    std::optional<Reply> answer;
    commands.run(caller, request, fd, [&](const Reply& reply) { answer = reply; });
    return answer;
  }
  std::string socketOf(const std::string& name) const {
    return folder.path("gui/" + std::to_string(me) + "/" + name);
  }

  // The order matters: supervisor holds host, and commands holds supervisor and loop, so those
  // must be built before and destroyed after what refers to them.
  posix::testing::TemporaryFolder folder;
  EventLoop loop;
  RecordingHost host;
  Clock::time_point now{std::chrono::seconds(1000)};
  Supervisor supervisor{host, [this] { return now; }, std::chrono::seconds(10)};
  Commands commands{supervisor, loop, folder.path("system"), folder.path("gui")};
};

// The job starts within the bootstrap itself, with no turn of the event loop, and shows up both
// when printed by service and when its domain is printed.
TEST_F(CommandsTest, ABootstrappedJobRunsAtLoadWithItsSocketsAndPrints) {
  const std::string path =
      list("job.plist", jobList("com.kavrel.test", "<key>RunAtLoad</key><true/>\n" + kServices));
  Reply reply = bootstrap(me, mine, path);
  ASSERT_EQ(reply.status, 0) << reply.err;
  const std::string key = mine.text() + "/com.kavrel.test";
  EXPECT_THAT(host.started, ElementsAre(key));
  struct stat st {};
  ASSERT_EQ(::stat(socketOf("com.kavrel.test.service").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  std::optional<Reply> printed = run(me, {{"print", key}});
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->status, 0);
  EXPECT_THAT(printed->out, HasSubstr("\tpid = 100\n"));
  EXPECT_THAT(printed->out, HasSubstr("\tpath = " + path + "\n"));
  EXPECT_THAT(run(me, {{"print", mine.text()}})->out, HasSubstr("com.kavrel.test"));
}

TEST_F(CommandsTest, BootstrapRefusesWhatTheCallerMayNotDoAndListsItCannotTrust) {
  // Gives the duplicate case below something to collide with, and is the one job that may be left
  // at the end.
  ASSERT_EQ(bootstrap(me, mine, list("loaded.plist", jobList("loaded"))).status, 0);
  const std::string good = list("good.plist", jobList("good"));
  struct Case {
    const char* what;
    uid_t caller;
    Domain domain;
    std::string path;
    int status;
    std::string err;
  };
  // Each case passes the checks that come before the one it is about. In the domain cases the list
  // itself is good; the unknown user is asked for by root, since another caller would get 1 before
  // the account is looked up. The modes fail by one bit each: 0664 & 0022 is 0020, 0646 & 0022 is
  // 0002.
  std::vector<Case> cases = {
      {"another user's domain",
       me == 0 ? 501 : me,
       {Domain::Kind::gui, me == 0 ? 502U : 0U},
       good,
       1,
       "Bootstrap failed: 1: Operation not permitted\n"},
      {"a user who does not exist",
       0,
       {Domain::Kind::gui, kNobodyKnows},
       good,
       125,
       "Bootstrap failed: 125: Domain does not support specified action\n"},
      {"a folder", me, mine, folder.path(), 5,
       folder.path() + ": not a regular file\nBootstrap failed: 5: Input/output error\n"},
      {"group-writable", me, mine, list("group.plist", jobList("group"), 0664), 5,
       folder.path("group.plist") +
           ": Path had bad ownership/permissions\nBootstrap failed: 5: Input/output error\n"},
      {"writable by others", me, mine, list("others.plist", jobList("others"), 0646), 5,
       folder.path("others.plist") +
           ": Path had bad ownership/permissions\nBootstrap failed: 5: Input/output error\n"},
      {"loaded already", me, mine, list("again.plist", jobList("loaded")), 5,
       "loaded: service already loaded\nBootstrap failed: 5: Input/output error\n"},
  };
  for (const Case& test : cases) {
    Reply reply = bootstrap(test.caller, test.domain, test.path);
    EXPECT_EQ(reply.status, test.status) << test.what;
    EXPECT_EQ(reply.err, test.err) << test.what;
    EXPECT_EQ(reply.out, "") << test.what;
  }
  // Kept out of the table because the parser's own words follow the prefix, and only the prefix is
  // compared.
  Reply invalid = bootstrap(me, mine, list("invalid.plist", "<plist><dict>"));
  EXPECT_EQ(invalid.status, 5);
  EXPECT_THAT(invalid.err, StartsWith(folder.path("invalid.plist") + ": Invalid property list: "));
  EXPECT_EQ(supervisor.jobs().size(), 1U);
}

// The caller is root, so the refusal comes from the file's owner and not from the caller's rights.
// The system domain has no account, which leaves uid 0 as the one owner accepted.
TEST_F(CommandsTest, AListOwnedByNeitherRootNorTheDomainsUserIsNotTrusted) {
  const std::string path = list("foreign.plist", jobList("foreign"));
  // Whoever runs the tests, the list belongs to someone other than root.
  if (me == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  Reply reply = bootstrap(0, Domain{}, path);
  EXPECT_EQ(reply.status, 5);
  EXPECT_EQ(reply.err, path +
                           ": Path had bad ownership/permissions\n"
                           "Bootstrap failed: 5: Input/output error\n");
}

TEST_F(CommandsTest, AServiceNameInUseFailsTheBootstrapAndLeavesNothingBehind) {
  ASSERT_EQ(bootstrap(me, mine, list("first.plist", jobList("first", kServices))).status, 0);
  // The free name is listed before the taken one, so that its socket may already exist when the
  // second name fails; it must be gone afterwards, while the first job keeps its own.
  const std::string both =
      "<key>MachServices</key><dict><key>com.kavrel.test.other</key><true/>"
      "<key>com.kavrel.test.service</key><true/></dict>\n";
  Reply reply = bootstrap(me, mine, list("second.plist", jobList("second", both)));
  EXPECT_EQ(reply.status, 5);
  EXPECT_EQ(reply.err,
            "com.kavrel.test.service: Mach service name already in use\n"
            "Bootstrap failed: 5: Input/output error\n");
  EXPECT_NE(::access(socketOf("com.kavrel.test.other").c_str(), F_OK), 0);
  EXPECT_EQ(::access(socketOf("com.kavrel.test.service").c_str(), F_OK), 0);
  EXPECT_EQ(supervisor.find(mine.text() + "/second"), nullptr);
}

TEST_F(CommandsTest, NothingIsBootstrappedWhileLaunchdStops) {
  // Nothing is loaded, and the list and caller below are good, so the stopping state alone refuses
  // the bootstrap.
  supervisor.shutDown();
  Reply reply = bootstrap(me, mine, list("late.plist", jobList("late")));
  EXPECT_EQ(reply.status, ESHUTDOWN);
  EXPECT_THAT(reply.err, StartsWith("Bootstrap failed: " + std::to_string(ESHUTDOWN) + ": "));
}

TEST_F(CommandsTest, BootoutAnswersOnceTheJobIsGoneAndRemovesItsSockets) {
  ASSERT_EQ(
      bootstrap(me, mine,
                list("run.plist", jobList("run", "<key>RunAtLoad</key><true/>\n" + kServices)))
          .status,
      0);
  const std::string key = mine.text() + "/run";
  // These belong to the test because the answers come later, from within supervisor.exited.
  std::optional<Reply> first, second;
  commands.bootout(me, key, [&](const Reply& reply) { first = reply; });
  EXPECT_FALSE(first);  // SIGTERM sent; the answer waits for the exit
  EXPECT_THAT(host.signals, ElementsAre(std::pair<pid_t, int>{100, SIGTERM}));
  commands.bootout(me, key, [&](const Reply& reply) { second = reply; });  // waits as well
  supervisor.exited(100, SIGTERM);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->status, 0);
  EXPECT_EQ(second->status, 0);
  EXPECT_NE(::access(socketOf("com.kavrel.test.service").c_str(), F_OK), 0);

  std::optional<Reply> answer;
  // Without RunAtLoad it was never started, so there is no exit to wait for and the helper run can
  // be used.
  ASSERT_EQ(bootstrap(me, mine, list("idle.plist", jobList("idle"))).status, 0);
  answer = run(me, {{"bootout", mine.text() + "/idle"}});
  ASSERT_TRUE(answer);  // not running: gone at once
  EXPECT_EQ(answer->status, 0);
  EXPECT_TRUE(supervisor.jobs().empty());
}

TEST_F(CommandsTest, RefusalsAndUnknownsAreAnsweredAsTheRealToolDoes) {
  ASSERT_EQ(bootstrap(me, mine, list("job.plist", jobList("job"))).status, 0);
  const uid_t stranger = me == 0 ? 501 : me + 1;
  const std::string missing = mine.text() + "/missing";
  struct Case {
    const char* what;
    uid_t caller;
    Request request;
    int status;
    std::string err;
  };
  // The bootstrap case is well formed but for its missing descriptor, as the helper passes -1.
  // "system" is a domain without a label, so bootout finds no service target in it. The unknown
  // uid does parse as a domain and fails at the account instead, with 113 rather than 64.
  for (const Case& test : {
           Case{"bootout by a stranger",
                stranger,
                {{"bootout", mine.text() + "/job"}},
                1,
                "Boot-out failed: 1: Operation not permitted\n"},
           Case{"bootout of nothing",
                me,
                {{"bootout", missing}},
                3,
                "Boot-out failed: 3: No such process\n"},
           Case{"bootout of a domain",
                me,
                {{"bootout", "system"}},
                64,
                "Unrecognized target specifier.\n"},
           Case{"print of nothing",
                me,
                {{"print", missing}},
                113,
                "Could not find service \"missing\" in domain for " + domainDescription(mine) +
                    "\n"},
           Case{"print of a domain nobody has",
                me,
                {{"print", "gui/2147480000"}},
                113,
                "Could not find domain for user gui: 2147480000\n"},
           Case{"print of nonsense",
                me,
                {{"print", "user/501"}},
                64,
                "Unrecognized target specifier.\n"},
           Case{"bootstrap without a file",
                me,
                {{"bootstrap", "system", "/x.plist"}},
                64,
                "launchd: unknown request\n"},
           Case{"an unknown verb",
                me,
                {{"kickstart", "system/job"}},
                64,
                "launchd: unknown request\n"},
       }) {
    std::optional<Reply> reply = run(test.caller, test.request);
    ASSERT_TRUE(reply) << test.what;
    EXPECT_EQ(reply->status, test.status) << test.what;
    EXPECT_EQ(reply->err, test.err) << test.what;
  }
  // No refusal may unload the job or send it a signal.
  EXPECT_EQ(supervisor.jobs().size(), 1U);
  EXPECT_THAT(host.signals, IsEmpty());
}

TEST_F(CommandsTest, BootstrapNamesTheDomainItCannotParse) {
  // A real file is passed so that the request gets as far as its target; without one the reply
  // would be the unknown-request one, which has status 64 too.
  posix::UniqueFd fd(::open(list("job.plist", jobList("job")).c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<Reply> reply = run(0, {{"bootstrap", "gui/alice", "job.plist"}}, fd.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 64);
  EXPECT_EQ(reply->err, "Unrecognized target specifier.\n");
}

TEST_F(CommandsTest, AtBootEveryListOfTheFoldersIsLoadedInNameOrder) {
  if (me != 0) {
    GTEST_SKIP() << "the system domain takes only root's lists";
  }
  const std::string boot = folder.folder("boot");
  // b is written before a, so the order seen below comes from the names. c has the right suffix
  // but does not parse; d is a good list with the wrong suffix and is not even reported.
  folder.file("boot/b.plist", jobList("b", "<key>RunAtLoad</key><true/>\n"));
  folder.file("boot/a.plist", jobList("a", "<key>RunAtLoad</key><true/>\n"));
  folder.file("boot/c.plist", "not a list");
  folder.file("boot/d.txt", jobList("d"));
  std::vector<std::string> failures = commands.bootSystemDomain({folder.path("absent"), boot});
  EXPECT_THAT(host.started, ElementsAre("system/a", "system/b"));
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_THAT(failures[0], StartsWith(boot + "/c.plist: Invalid property list: "));
}

}  // namespace
}  // namespace kavrel::launchd
