/*
 * Tests how running processes and program files are judged by their signatures, with real child
 * processes and with identities made for the run. A typical test signs a copy of the peer program,
 * starts it, waits for its "ready" line and compares the statuses of `copyGuestWithAttributes` and
 * `checkValidity` with the expected ones. One fixture holds the folder, identities, anchors and
 * team requirement for the whole run, so tests share a folder and keep their file names apart. The
 * checks also share process-wide memos of signatures and digests, and two tests look into these to
 * show that changed code is still refused after a success was remembered.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "build_settings.h"
#include "platform/codesign/code_internal.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/signing.h"
#include "platform/codesign/testing.h"
#include "platform/posix/system_calls.h"

namespace kavrel::codesign {
namespace {

using testing::ChildProcess;
using testing::IdentityFiles;
using testing::Signer;

const std::string teamIdentifier(build::teamIdentifier);

// Built once for all tests: making keys is the slow part.
class Fixture {
 public:
  // The static is built on the first call, which comes from a test body or a helper, so a run that
  // filters these tests out makes no keys.
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  // Declared first because the identities are written into it: members are destroyed in reverse
  // order, so the folder outlives everything that was made from its files.
  testing::TemporaryFolder directory;
  testing::TestIdentities identities;
  Anchors anchors;
  Requirement clientRequirement;

 private:
  // The steps depend on each other from left to right: the anchors are loaded from a file that the
  // first step writes. The requirement names the anchor and the leaf's OU but no identifier, which
  // is why a signature with a differently spelled identifier can still meet it. A failure ends the
  // whole program, since no test could say anything useful with half a fixture.
  Fixture() {
    if (!testing::makeTestIdentities(directory.path(), teamIdentifier, identities) ||
        Anchors::load(identities.anchor, anchors) != Status::success ||
        Requirement::create(
            "anchor apple generic and certificate leaf[subject.OU] = \"" + teamIdentifier + "\"",
            clientRequirement) != Status::success) {
      std::abort();
    }
  }
};

// A library folder that any user could write to: /tmp is world-writable.
std::string userWritableLibrary() {
  // The copy is made on the first call and reused afterwards. An empty result means that the copy
  // failed; `LD_PRELOAD` is then empty, the peer starts without the library, and the case that
  // expects `guestInvalid` fails.
  std::string path = Fixture::get().directory.path("libinjected.so");
  if (!std::filesystem::exists(path) && !testing::copyFile(KAVREL_TEST_PRELOAD, path)) {
    return {};
  }
  return path;
}

// Environment for a peer with an injected library. The sanitizers want to come first in
// the library list; here the injected library must.
std::vector<std::string> preloadEnvironment() {
  // Options already set for the run are kept and the link-order setting is added behind them. With
  // the variable unset the value becomes ":verify_asan_link_order=0".
  const char* asan = std::getenv("ASAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe): no setenv runs
  return {
      "LD_PRELOAD=" + userWritableLibrary(),
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
}

// How `prepare` makes the file on disk. `Launch` is the other half of a case: it varies the
// process and leaves the file as prepared.
enum class Program { signedCopy, unsignedCopy, modifiedAfterSigning, forgedTeam };
enum class Launch { normal, preloadFromUserFolder, traced, exited, anonymousCode };

// One row of the table. When `guest` is not success the test ends after comparing it, so the row's
// remaining expectations are not looked at; the "exited" row is such a case.
struct GuestCase {
  const char* name;
  Program program;
  Signer signer;
  const char* identifier;
  Launch launch;
  Status guest;     // copyGuestWithAttributes
  Status validity;  // checkValidity with the client requirement
  std::optional<std::string> infoIdentifier;
  std::optional<std::string> infoTeam;
};

// GoogleTest finds this function by the argument's type and uses it in failure messages; without
// it a case would be printed as raw bytes.
void PrintTo(const GuestCase& c, std::ostream* out) {
  *out << c.name;
}

class GuestTest : public ::testing::TestWithParam<GuestCase> {};

// Signs a copy the way the case says; the path of the program to run.
std::string prepare(const GuestCase& c) {
  Fixture& fixture = Fixture::get();
  const IdentityFiles& identity = testing::identityFor(Fixture::get().identities, c.signer);
  // The case's name is part of the file name, so two rows with the same name would write to the
  // same program.
  const std::string path = fixture.directory.path(std::string("peer-") + c.name);
  switch (c.program) {
    case Program::unsignedCopy:
      return testing::copyFile(KAVREL_TEST_PEER, path) ? path : "";
    case Program::signedCopy:
      return testing::signedCopy(KAVREL_TEST_PEER, path, identity, c.identifier) ? path : "";
    // The flipped byte is in the usage text and not in instructions, so the program still starts
    // and reports "ready" while its bytes no longer match the signed hash.
    case Program::modifiedAfterSigning:
      return testing::signedCopy(KAVREL_TEST_PEER, path, identity, c.identifier) &&
                     testing::flipByteOf(path, "usage: peer")
                 ? path
                 : "";
    case Program::forgedTeam: {
      // A certificate of another team, and a code directory that claims the right one.
      std::ifstream in(KAVREL_TEST_PEER, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      SigningIdentity signer;
      std::vector<std::uint8_t> block;
      // The block is made directly, because here the team is passed as an argument and can differ
      // from the one in the signer's certificate. The hash and signature are sound in themselves;
      // the disagreement between the two teams is what must give `signatureFailed`.
      if (SigningIdentity::load(identity.key, identity.chain, signer) != Status::success ||
          makeSignatureBlock(bytes, c.identifier, teamIdentifier, signer, block) !=
              Status::success) {
        return "";
      }
      bytes.insert(bytes.end(), block.begin(), block.end());
      // The temporary stream is closed at the end of this statement. That must happen before the
      // program is started, since Linux refuses to execute a file that is still open for writing.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      // A file created through a stream has no execute permission, so it has to be added before
      // the peer can be started.
      return ::chmod(path.c_str(), 0755) == 0 ? path : "";
    }
  }
  return "";
}

TEST_P(GuestTest, JudgesTheRunningProcess) {
  const GuestCase& c = GetParam();
  Fixture& fixture = Fixture::get();
  const std::string program = prepare(c);
  ASSERT_FALSE(program.empty());

  std::vector<std::string> environment;
  if (c.launch == Launch::preloadFromUserFolder) environment = preloadEnvironment();
  auto peer = ChildProcess::start(program, {c.launch == Launch::anonymousCode ? "jit" : "wait"},
                                  environment);
  ASSERT_TRUE(peer);
  std::string line;
  // The line shows that the child has got through its exec and startup. Without this wait the
  // checks could meet a process that still runs the test program's own image.
  ASSERT_TRUE(peer->readLine(line));
  ASSERT_EQ(line, "ready");
  if (c.launch == Launch::traced) {
    // Seizing attaches without stopping the peer, so the process is judged while it runs normally
    // and being traced is the only difference from the "right_team" row.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, peer->pid(), nullptr, nullptr), 0);
  }
  // Both are read while the peer is alive, so the "exited" case can still name the process after
  // `finish` has ended it.
  const pid_t pid = peer->pid();
  const int pidfd = peer->pidfd();
  if (c.launch == Launch::exited) peer->finish();

  Code code;
  ASSERT_EQ(copyGuestWithAttributes({pid, pidfd}, kSecCSDefaultFlags, code), c.guest);
  if (c.guest != Status::success) return;
  EXPECT_EQ(code.processIdentifier(), pid);
  EXPECT_EQ(checkValidity(code, kSecCSDefaultFlags, &fixture.clientRequirement, fixture.anchors),
            c.validity);

  StaticCode staticCode;
  // Reporting does not judge. Rows refused by `checkValidity` still succeed here and give their
  // identifier and team, and the unsigned program succeeds with neither.
  ASSERT_EQ(copyStaticCode(code, kSecCSDefaultFlags, staticCode), Status::success);
  SigningInformation information;
  ASSERT_EQ(copySigningInformation(staticCode, kSecCSSigningInformation, information),
            Status::success);
  EXPECT_EQ(information.identifier, c.infoIdentifier);
  EXPECT_EQ(information.teamIdentifier, c.infoTeam);
  // Both sides are resolved first, so a symbolic link in the temporary folder's path does not make
  // two names of one file look different.
  EXPECT_EQ(std::filesystem::canonical(information.mainExecutable),
            std::filesystem::canonical(program));
}

const std::string otherTeam(testing::otherTeamIdentifier);

// "right_team" is the baseline, and the other rows vary the file, the signer or the process. The
// statuses tell the stages apart: `requirementFailed` for a good signature by another team or
// none, `signatureUntrusted` for a chain or key usage that is not accepted, `signatureFailed` for
// bytes or a team claim that do not match, and `guestInvalid` for what the process does. Names
// become test name suffixes, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuestTest,
    ::testing::Values(
        GuestCase{"right_team", Program::signedCopy, Signer::team, "com.tamsel.kavrel",
                  Launch::normal, Status::success, Status::success, "com.tamsel.kavrel",
                  teamIdentifier},
        GuestCase{"other_team", Program::signedCopy, Signer::otherTeam, "com.tamsel.kavrel",
                  Launch::normal, Status::success, Status::requirementFailed, "com.tamsel.kavrel",
                  otherTeam},
        GuestCase{"no_team", Program::signedCopy, Signer::noTeam, "com.tamsel.kavrel",
                  Launch::normal, Status::success, Status::requirementFailed, "com.tamsel.kavrel",
                  std::nullopt},
        GuestCase{"unsigned", Program::unsignedCopy, Signer::none, "", Launch::normal,
                  Status::success, Status::notSigned, std::nullopt, std::nullopt},
        GuestCase{"one_byte_changed", Program::modifiedAfterSigning, Signer::team,
                  "com.tamsel.kavrel", Launch::normal, Status::success, Status::signatureFailed,
                  "com.tamsel.kavrel", teamIdentifier},
        GuestCase{"other_root", Program::signedCopy, Signer::otherRoot, "com.tamsel.kavrel",
                  Launch::normal, Status::success, Status::signatureUntrusted, "com.tamsel.kavrel",
                  teamIdentifier},
        // Chains to the anchor with the right team, but was not issued for signing code.
        GuestCase{"no_extended_key_usage", Program::signedCopy, Signer::noExtendedKeyUsage,
                  "com.tamsel.kavrel", Launch::normal, Status::success, Status::signatureUntrusted,
                  "com.tamsel.kavrel", teamIdentifier},
        GuestCase{"server_usage_only", Program::signedCopy, Signer::serverUsageOnly,
                  "com.tamsel.kavrel", Launch::normal, Status::success, Status::signatureUntrusted,
                  "com.tamsel.kavrel", teamIdentifier},
        GuestCase{"team_claimed_by_other_team", Program::forgedTeam, Signer::otherTeam,
                  "com.tamsel.kavrel", Launch::normal, Status::success, Status::signatureFailed,
                  "com.tamsel.kavrel", teamIdentifier},
        // The identifier is reported exactly as signed; judging it is the caller's business.
        GuestCase{"identifier_case", Program::signedCopy, Signer::team, "com.Tamsel.Kavrel",
                  Launch::normal, Status::success, Status::success, "com.Tamsel.Kavrel",
                  teamIdentifier},
        GuestCase{"library_from_user_folder", Program::signedCopy, Signer::team,
                  "com.tamsel.kavrel", Launch::preloadFromUserFolder, Status::success,
                  Status::guestInvalid, "com.tamsel.kavrel", teamIdentifier},
        GuestCase{"anonymous_executable_memory", Program::signedCopy, Signer::team,
                  "com.tamsel.kavrel", Launch::anonymousCode, Status::success, Status::guestInvalid,
                  "com.tamsel.kavrel", teamIdentifier},
        GuestCase{"traced", Program::signedCopy, Signer::team, "com.tamsel.kavrel", Launch::traced,
                  Status::success, Status::guestInvalid, "com.tamsel.kavrel", teamIdentifier},
        GuestCase{"exited", Program::signedCopy, Signer::team, "com.tamsel.kavrel", Launch::exited,
                  Status::noSuchCode, Status::noSuchCode, std::nullopt, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// `process` is empty when signing, starting or the "ready" line failed, so a test asserts it
// before using the peer.
struct RunningPeer {
  std::string program;
  std::optional<ChildProcess> process;
};

// Signs with the right team and identifier, so that a later refusal comes from what the test does
// to the process and not from its file.
RunningPeer startSigned(const std::string& name, const std::vector<std::string>& arguments) {
  RunningPeer peer;
  peer.program = Fixture::get().directory.path(name);
  if (testing::signedCopy(KAVREL_TEST_PEER, peer.program, Fixture::get().identities.team,
                          "com.tamsel.kavrel")) {
    peer.process = ChildProcess::start(peer.program, arguments);
    std::string line;
    if (peer.process && (!peer.process->readLine(line) || line != "ready")) peer.process.reset();
  }
  return peer;
}

// Pid and pidfd both survive an exec, so neither can show that the program was exchanged. The
// `Code` found earlier is tied to the old executable and must become invalid, while a new lookup
// with the very same attributes finds the unsigned program.
TEST(GuestCode, AProcessThatStartsAnotherProgramIsJudgedByTheNewOne) {
  Fixture& fixture = Fixture::get();
  const std::string unsignedProgram = fixture.directory.path("unsigned-exec-target");
  ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PEER, unsignedProgram));
  RunningPeer peer = startSigned("exec-peer", {"exec", unsignedProgram});
  ASSERT_TRUE(peer.process);
  const GuestAttributes attributes{peer.process->pid(), peer.process->pidfd()};

  Code before;
  ASSERT_EQ(copyGuestWithAttributes(attributes, 0, before), Status::success);
  // This success is the control: it shows that the refusal after the exec is caused by the exec.
  ASSERT_EQ(checkValidity(before, 0, &fixture.clientRequirement, fixture.anchors), Status::success);

  ASSERT_TRUE(peer.process->writeLine("go"));
  std::string line;
  ASSERT_TRUE(peer.process->readLine(line));  // the new program's "ready"
  // The code found before the exec no longer describes the process.
  EXPECT_EQ(checkValidity(before, 0, &fixture.clientRequirement, fixture.anchors),
            Status::guestInvalid);
  Code after;
  ASSERT_EQ(copyGuestWithAttributes(attributes, 0, after), Status::success);
  EXPECT_EQ(checkValidity(after, 0, &fixture.clientRequirement, fixture.anchors),
            Status::notSigned);
}

TEST(GuestCode, APidfdMustNameTheProcessWithThatPid) {
  RunningPeer first = startSigned("pidfd-first", {"wait"});
  RunningPeer second = startSigned("pidfd-second", {"wait"});
  ASSERT_TRUE(first.process && second.process);
  Code code;
  // Another live process's pidfd.
  EXPECT_EQ(copyGuestWithAttributes({first.process->pid(), second.process->pidfd()}, 0, code),
            Status::noSuchCode);
  // Without a pidfd the pid alone names the process, as on the platform.
  EXPECT_EQ(copyGuestWithAttributes({first.process->pid(), -1}, 0, code), Status::success);

  // Both ways of asking must agree. On a kernel without the binary query `automatic` falls back to
  // the text files, and the two rounds then take the same path.
  for (ProcessQueries how : {ProcessQueries::automatic, ProcessQueries::text}) {
    EXPECT_TRUE(pidfdNamesProcess(first.process->pidfd(), first.process->pid(), how));
    EXPECT_FALSE(pidfdNamesProcess(second.process->pidfd(), first.process->pid(), how));
  }

  // A pidfd of another of its threads names that thread, not the process, whichever way
  // it is asked (the kernel's query tells the thread's process too, which is not the point).
  RunningPeer threaded = startSigned("pidfd-threaded", {"thread"});
  std::string line;
  // `startSigned` has already consumed the "ready" line, so this reads the next one, which holds
  // the thread's id.
  ASSERT_TRUE(threaded.process && threaded.process->readLine(line));
  const pid_t thread = std::stoi(line);
  // The main thread's id equals the pid, and a pidfd for it would rightly name the process. The
  // rest of the test means something only for a different thread.
  ASSERT_NE(thread, threaded.process->pid());
  constexpr unsigned pidfdThread = O_EXCL;  // PIDFD_THREAD, Linux 6.9
  // Without the flag the kernel refuses the id of a thread that does not lead its process. Older
  // kernels do not know the flag and fail the call, which the else branch accepts.
  const int threadPidfd = static_cast<int>(::syscall(SYS_pidfd_open, thread, pidfdThread));
  if (threadPidfd >= 0) {
    EXPECT_EQ(copyGuestWithAttributes({threaded.process->pid(), threadPidfd}, 0, code),
              Status::noSuchCode);
    for (ProcessQueries how : {ProcessQueries::automatic, ProcessQueries::text}) {
      EXPECT_FALSE(pidfdNamesProcess(threadPidfd, threaded.process->pid(), how));
    }
    ::close(threadPidfd);
  } else {
    EXPECT_EQ(errno, EINVAL) << "only a kernel without thread pidfds may refuse one";
  }

  // The pid of a process that is gone and reaped, even though its pidfd is still open:
  // whatever has that pid next is not it.
  const pid_t pid = first.process->pid();
  // The duplicate belongs to the test, so it stays open whatever `kill` does with the peer's own
  // descriptor, and it keeps referring to the same dead process.
  const int pidfd = ::dup(first.process->pidfd());
  first.process->kill();
  EXPECT_EQ(copyGuestWithAttributes({pid, pidfd}, 0, code), Status::noSuchCode);
  for (ProcessQueries how : {ProcessQueries::automatic, ProcessQueries::text}) {
    EXPECT_FALSE(pidfdNamesProcess(pidfd, pid, how));
  }
  ::close(pidfd);
}

TEST(GuestCode, ADeadPeerAfterTheGuestWasFoundIsNoLongerValid) {
  Fixture& fixture = Fixture::get();
  RunningPeer peer = startSigned("dies-peer", {"wait"});
  ASSERT_TRUE(peer.process);
  Code code;
  ASSERT_EQ(copyGuestWithAttributes({peer.process->pid(), peer.process->pidfd()}, 0, code),
            Status::success);
  // The lookup succeeded while the peer was alive, so only `checkValidity` can notice the end. It
  // reports `noSuchCode`, unlike after an exec, where the process still exists and the answer is
  // `guestInvalid`.
  peer.process->kill();
  EXPECT_EQ(checkValidity(code, 0, &fixture.clientRequirement, fixture.anchors),
            Status::noSuchCode);
}

// A client that ends while it is being checked, after its executable was last looked at:
// only its pidfd can tell then, and whatever has its pid next is not it.
TEST(GuestCode, AClientThatEndsDuringTheCheckIsNotValid) {
  Fixture& fixture = Fixture::get();
  RunningPeer peer = startSigned("ends-during-check-peer", {"wait"});
  ASSERT_TRUE(peer.process);
  Code code;
  ASSERT_EQ(copyGuestWithAttributes({peer.process->pid(), peer.process->pidfd()}, 0, code),
            Status::success);
  // Before its file is judged, and after.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    // ESRCH is what signalling through a pidfd gives once the process is gone. The peer really
    // stays alive: failing the nth such call places its apparent end at an exact point of the
    // check, which a real kill could not do reliably.
    const posix::InjectedFailure ended(posix::Call::pidfdSignal, ESRCH, nth);
    EXPECT_EQ(checkValidity(code, 0, &fixture.clientRequirement, fixture.anchors),
              Status::noSuchCode);
    // One injected failure proves that the check reached its nth question to the pidfd. Without
    // this a refusal at an earlier step would pass the test unnoticed.
    EXPECT_EQ(ended.failed(), 1);
  }
  // With the injection out of scope the same `Code` is valid again, so the refusals came from the
  // failed calls alone and left nothing behind.
  EXPECT_EQ(checkValidity(code, 0, &fixture.clientRequirement, fixture.anchors), Status::success);
}

TEST(GuestCode, TheMappingQueryAndTheMapsTextAgree) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool injected;
    Status expected;
  };
  for (const Case& c : {Case{"clean", {"wait"}, false, Status::success},
                        Case{"injected library", {"wait"}, true, Status::guestInvalid},
                        Case{"anonymous code", {"jit"}, false, Status::guestInvalid}}) {
    const std::string program = Fixture::get().directory.path("mappings-peer");
    // The copy is left unsigned because `checkMappings` looks at mapped files and not at
    // signatures. The first row expects success on that ground.
    ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PEER, program));
    auto peer = ChildProcess::start(program, c.arguments,
                                    c.injected ? preloadEnvironment() : std::vector<std::string>{});
    std::string line;
    ASSERT_TRUE(peer && peer->readLine(line)) << c.name;
    const std::string directory = "/proc/" + std::to_string(peer->pid());
    // Opened while the peer lives, the descriptor stays bound to that process. After the kill,
    // reads through it fail even if the pid is given to another process, which the last two
    // expectations rely on.
    const int process = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat executable {};
    // `stat` follows the "exe" link and so describes the executable itself, which is what the
    // mappings are compared with.
    ASSERT_EQ(::stat((directory + "/exe").c_str(), &executable), 0);
    EXPECT_EQ(checkMappings(process, executable, ProcessQueries::automatic), c.expected) << c.name;
    EXPECT_EQ(checkMappings(process, executable, ProcessQueries::text), c.expected) << c.name;
    peer->kill();
    // A process that is gone has no mappings to judge.
    EXPECT_EQ(checkMappings(process, executable, ProcessQueries::automatic), Status::noSuchCode);
    EXPECT_EQ(checkMappings(process, executable, ProcessQueries::text), Status::noSuchCode);
    ::close(process);
  }
}

// Whether nobody but root can change the folder or any folder above it.
bool rootControlledUpToRoot(std::filesystem::path folder) {
  // For /opt/tests this examines /opt/tests, /opt and then /, and returns true only after / has
  // passed too. A relative path ends at an empty one, where `lstat` fails, so it gives false.
  for (;; folder = folder.parent_path()) {
    struct stat status {};
    // `lstat` does not follow links, so a symbolic link on the way fails the directory test. Write
    // permission for others counts even on a sticky folder such as /tmp.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (folder == folder.root_path()) return true;
  }
}

// Code mapped from a file other than the executable is trusted only as a system library: a
// regular file that nobody but root could have written, in folders likewise, and still the
// file that was mapped.
TEST(GuestCode, AMappedFileMustBeARootControlledLibraryThatIsStillInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a library that the check trusts";
  // Beside the test programs: the temporary folder's parent is writable by everyone.
  testing::TemporaryFolder folder(std::filesystem::path(KAVREL_TEST_PEER).parent_path());
  if (!rootControlledUpToRoot(folder.path())) {
    GTEST_SKIP() << folder.path() << " has a folder above it that others can change";
  }
  struct statvfs fileSystem {};
  ASSERT_EQ(::statvfs(folder.path().c_str(), &fileSystem), 0);
  // Its number is of no importance to the test beyond not being root's.
  constexpr uid_t someUser = 65534;
  // What the peer maps. `Then` is what happens to the path after it has been mapped, so those rows
  // check that a file which was acceptable when mapped is judged by its present state.
  enum class Mapped { library, libraryInUsersFolder, deviceNode, memoryFile };
  enum class Then {
    nothing,
    deleted,
    replaced,
    mountedOver,
    ownedByUser,
    writableByGroup,
    writableByOthers
  };
  struct Case {
    const char* name;
    Mapped mapped;
    Then then;
    Status expected;
  };
  // One unsigned copy serves every row, since only the other mapped file varies.
  const std::string program = Fixture::get().directory.path("mapped-file-peer");
  ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PEER, program));
  for (const Case& c : {
           Case{"library", Mapped::library, Then::nothing, Status::success},
           Case{"library_deleted", Mapped::library, Then::deleted, Status::guestInvalid},
           // Renamed over: the maps show the mapped file as deleted.
           Case{"library_replaced", Mapped::library, Then::replaced, Status::guestInvalid},
           // Another file at the path the maps still show.
           Case{"library_mounted_over", Mapped::library, Then::mountedOver, Status::guestInvalid},
           Case{"library_given_to_a_user", Mapped::library, Then::ownedByUser,
                Status::guestInvalid},
           Case{"library_writable_by_group", Mapped::library, Then::writableByGroup,
                Status::guestInvalid},
           Case{"library_writable_by_others", Mapped::library, Then::writableByOthers,
                Status::guestInvalid},
           Case{"library_in_a_users_folder", Mapped::libraryInUsersFolder, Then::nothing,
                Status::guestInvalid},
           // Root's, read-only and the mapped file itself: only not being a regular file
           // tells it from a library.
           Case{"device_node", Mapped::deviceNode, Then::nothing, Status::guestInvalid},
           Case{"memory_file", Mapped::memoryFile, Then::nothing, Status::guestInvalid},
       }) {
    SCOPED_TRACE(c.name);
    std::string path = folder.path(c.name);
    std::vector<std::string> arguments{"map", path};
    switch (c.mapped) {
      case Mapped::library:
        ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PRELOAD, path));
        break;
      case Mapped::libraryInUsersFolder:
        // The library inside is a plain copy made by root; the owner of the folder is what differs
        // from the "library" row. Root can still write there after the `chown`, so the copy may
        // follow it.
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(::chown(path.c_str(), someUser, someUser), 0);
        path += "/library.so";
        // The arguments were filled in before the path grew, so they still name the folder and
        // must be updated.
        arguments[1] = path;
        ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PRELOAD, path));
        break;
      case Mapped::deviceNode:
        if ((fileSystem.f_flag & ST_NODEV) != 0) continue;  // cannot be opened there
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0444, ::makedev(1, 5)), 0);  // /dev/zero's
        break;
      case Mapped::memoryFile:
        // A memory file has no name in the folder, so nothing is created at `path`. A row of this
        // kind has to use `Then::nothing`, as the other steps need a file there.
        arguments = {"memfd"};
        break;
    }
    auto peer = ChildProcess::start(program, arguments);
    std::string line;
    // The peer must have mapped the file before the next switch changes it; otherwise it would map
    // the changed file, or find none.
    ASSERT_TRUE(peer && peer->readLine(line) && line == "ready");
    // A failed assertion returns from the test at once, and a mount left behind would keep the
    // folder from being removed. The destructor runs on that path as well; an empty path means
    // that nothing was mounted. It runs before the peer is destroyed, and detaching works even
    // while the mount is in use.
    struct Unmount {
      std::string path;
      ~Unmount() {
        if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
      }
    } unmount;
    switch (c.then) {
      case Then::nothing:
        break;
      case Then::deleted:
        ASSERT_EQ(::unlink(path.c_str()), 0);
        break;
      case Then::replaced:
        // The new file is written beside the old one and renamed over it. Writing into the old
        // file would change the very file that is mapped, whereas the rename leaves that file to
        // the peer and gives its name to another.
        ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PRELOAD, path + ".new"));
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
        break;
      case Then::mountedOver:
        ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PRELOAD, path + ".other"));
        // The other file has the same content and is also root's, so its path and permissions give
        // nothing away. It differs from the mapped file by its inode.
        ASSERT_EQ(::mount((path + ".other").c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
        unmount.path = path;
        break;
      case Then::ownedByUser:
        ASSERT_EQ(::chown(path.c_str(), someUser, someUser), 0);
        break;
      case Then::writableByGroup:
        // This mode adds the group's write bit to 0755, and 0757 below adds that of others, so
        // each row tests one bit.
        ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
        break;
      case Then::writableByOthers:
        ASSERT_EQ(::chmod(path.c_str(), 0757), 0);
        break;
    }
    const std::string directory = "/proc/" + std::to_string(peer->pid());
    posix::UniqueFd process = posix::openAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat executable {};
    ASSERT_TRUE(process);
    ASSERT_EQ(::fstatat(process.get(), "exe", &executable, 0), 0);
    EXPECT_EQ(checkMappings(process.get(), executable, ProcessQueries::automatic), c.expected);
    EXPECT_EQ(checkMappings(process.get(), executable, ProcessQueries::text), c.expected);
  }
}

TEST(GuestCode, RefusesBadArguments) {
  Fixture& fixture = Fixture::get();
  Code code;
  EXPECT_EQ(copyGuestWithAttributes({0, -1}, 0, code), Status::invalidArgument);
  // A valid flag in the wrong place: it belongs to `copySigningInformation` and is refused here
  // instead of being ignored.
  EXPECT_EQ(copyGuestWithAttributes({::getpid(), -1}, kSecCSSigningInformation, code),
            Status::invalidArgument);
  // No lookup has succeeded yet, so this passes a `Code` that names no process.
  EXPECT_EQ(checkValidity(code, 0, nullptr, fixture.anchors), Status::invalidArgument);
  ASSERT_EQ(copyGuestWithAttributes({::getpid(), -1}, 0, code), Status::success);
  // The lookup has now succeeded, so what is missing here is the anchors.
  EXPECT_EQ(checkValidity(code, 0, nullptr, Anchors()), Status::invalidArgument);
  // A null requirement asks for nothing and is allowed, as other tests use it. One that was never
  // created is an error, so a failed `Requirement::create` cannot be taken for having no
  // requirement.
  Requirement empty;
  EXPECT_EQ(checkValidity(code, 0, &empty, fixture.anchors), Status::invalidArgument);
  StaticCode none;
  SigningInformation information;
  EXPECT_EQ(copySigningInformation(none, 0, information), Status::invalidArgument);
}

TEST(StaticCode, ABuildSignedProgramIsValidUnderTheDevelopmentIdentity) {
  Anchors anchors;
  ASSERT_EQ(Anchors::load(KAVREL_IDENTITY_DIR "/RootCertificates.pem", anchors), Status::success);
  StaticCode code;
  ASSERT_EQ(StaticCode::createWithPath(KAVREL_BUILD_SIGNED_PEER, 0, code), Status::success);
  Requirement requirement;
  // Unlike the fixture's requirement this one also names the identifier, so success shows that the
  // build signed the program under the expected name.
  ASSERT_EQ(Requirement::create("identifier \"com.kavrel.test.build-signed\" and anchor apple "
                                "generic and certificate leaf[subject.OU] = \"" +
                                    teamIdentifier + "\"",
                                requirement),
            Status::success);
  EXPECT_EQ(checkValidity(code, 0, &requirement, anchors), Status::success);
  // The test identities' root is not the build's.
  EXPECT_EQ(checkValidity(code, 0, nullptr, Fixture::get().anchors), Status::signatureUntrusted);
}

TEST(StaticCode, SigningInformationNeedsTheFlagForTheTeam) {
  const std::string path = Fixture::get().directory.path("flag-peer");
  ASSERT_TRUE(testing::signedCopy(KAVREL_TEST_PEER, path, Fixture::get().identities.team,
                                  "com.tamsel.kavrel"));
  StaticCode code;
  ASSERT_EQ(StaticCode::createWithPath(path, 0, code), Status::success);
  // The same file is read with and without the flag. The identifier and `unique` come back both
  // times, while the team and certificates appear only with the flag.
  SigningInformation plain, full;
  ASSERT_EQ(copySigningInformation(code, kSecCSDefaultFlags, plain), Status::success);
  ASSERT_EQ(copySigningInformation(code, kSecCSSigningInformation, full), Status::success);
  EXPECT_EQ(plain.identifier, "com.tamsel.kavrel");
  EXPECT_EQ(plain.teamIdentifier, std::nullopt);
  EXPECT_TRUE(plain.certificates.empty());
  EXPECT_EQ(full.teamIdentifier, teamIdentifier);
  // The order is compared as well as the names: the leaf comes first, then the CA above it.
  EXPECT_EQ(full.certificates, (std::vector<std::string>{"Test Developer (" + teamIdentifier + ")",
                                                         "Test Code Signing CA"}));
  EXPECT_EQ(plain.unique, full.unique);
  ASSERT_TRUE(full.unique);
  EXPECT_EQ(full.unique->size(), 64u);
  // A flag that the call does not know is an error, not something to pass over.
  EXPECT_EQ(copySigningInformation(code, 1u << 7, plain), Status::invalidArgument);
}

TEST(StaticCode, ABrokenSignatureBlockIsReportedAsSuch) {
  Fixture& fixture = Fixture::get();
  const std::string path = fixture.directory.path("broken-peer");
  ASSERT_TRUE(
      testing::signedCopy(KAVREL_TEST_PEER, path, fixture.identities.team, "com.tamsel.kavrel"));
  const auto size = static_cast<off_t>(std::filesystem::file_size(path));
  // Signing appends its block to the program, so the unsigned program's size is also the offset
  // where the block begins.
  const auto codeSize = static_cast<off_t>(std::filesystem::file_size(KAVREL_TEST_PEER));
  // The trailer's version byte, then the first byte of the code directory's magic.
  for (off_t offset : {size - static_cast<off_t>(format::trailerSize), codeSize}) {
    ASSERT_TRUE(testing::flipByte(path, offset));
    StaticCode code;
    // Opening succeeds although the block is broken: the file was found, and the state of its
    // signature is kept until something asks about it.
    ASSERT_EQ(StaticCode::createWithPath(path, 0, code), Status::success);
    SigningInformation information;
    EXPECT_EQ(copySigningInformation(code, kSecCSSigningInformation, information),
              Status::malformedSignature);
    EXPECT_EQ(checkValidity(code, 0, nullptr, fixture.anchors), Status::malformedSignature);
    // Flipping the same byte again restores the file, so the second offset is tested on an
    // otherwise intact block.
    ASSERT_TRUE(testing::flipByte(path, offset));
  }
  // A path that does not exist and one that names a folder give the same status, and both fail
  // when opened, unlike a file with a broken signature.
  StaticCode code;
  EXPECT_EQ(StaticCode::createWithPath(fixture.directory.path("missing"), 0, code),
            Status::staticCodeNotFound);
  EXPECT_EQ(StaticCode::createWithPath(fixture.directory.path(), 0, code),
            Status::staticCodeNotFound);
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// that.
std::vector<std::uint8_t> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

format::Sha256 sha256(std::span<const std::uint8_t> bytes) {
  format::Sha256 hash{};
  unsigned int length = 0;
  // An expectation and not an assertion, because GoogleTest's assertions return without a value
  // and cannot be used in a function that returns one.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr), 1);
  return hash;
}

// The signature is over the code directory's bytes: any change to what it says about the
// code, even one made consistent with the code, breaks it.
TEST(StaticCode, ACodeDirectoryChangedUnderItsSignatureIsRefused) {
  Fixture& fixture = Fixture::get();
  const std::string original = fixture.directory.path("edited-directory-original");
  ASSERT_TRUE(testing::signedCopy(KAVREL_TEST_PEER, original, fixture.identities.team,
                                  "com.tamsel.kavrel"));
  // The signed file is taken apart once, and each case edits its own copy of the parts. The
  // signature bytes are written back as they were, so they always cover the directory as first
  // signed.
  testing::SignedParts signedParts;
  ASSERT_TRUE(testing::readSignedParts(original, signedParts));
  const std::optional<format::CodeDirectory> signedDirectory =
      format::decodeCodeDirectory(signedParts.codeDirectory);
  ASSERT_TRUE(signedDirectory);

  using Edit = std::function<void(testing::SignedParts&, format::CodeDirectory&)>;
  struct Case {
    const char* name;
    Edit edit;
    Status validity;
  };
  for (const Case& c : {
           // This row also shows that decoding and encoding the directory gives back the signed
           // bytes. If it did not, the other rows could fail for the encoding and not for their
           // edit.
           Case{"unchanged", [](auto&, auto&) {}, Status::success},
           Case{"identifier swapped",
                [](auto&, auto&directory) { directory.identifier = "com.tamsel.kavrel.other"; },
                Status::signatureFailed},
           Case{"team swapped", [](auto&, auto&directory) { directory.teamIdentifier = otherTeam; },
                Status::signatureFailed},
           Case{"code changed and its hash with it",
                [](auto&parts, auto&directory) {
                  // The hash is recomputed over the changed code, so comparing the code with its
                  // directory finds nothing wrong, and only the signature over the directory can
                  // refuse it.
                  parts.code[parts.code.size() / 2] ^= 0x01;
                  directory.hash = sha256(parts.code);
                },
                Status::signatureFailed},
           Case{"code appended to, with its limit and hash",
                [](auto&parts, auto&directory) {
                  parts.code.push_back(0xcc);
                  // The limit grows with the added byte: for code of 1000 bytes it becomes 1001,
                  // and the new hash covers all of them.
                  directory.codeLimit = parts.code.size();
                  directory.hash = sha256(parts.code);
                },
                Status::signatureFailed},
       }) {
    SCOPED_TRACE(c.name);
    testing::SignedParts parts = signedParts;
    format::CodeDirectory directory = *signedDirectory;
    c.edit(parts, directory);
    parts.codeDirectory = format::encode(directory);
    const std::string path = fixture.directory.path("edited-directory");
    ASSERT_TRUE(testing::writeSignedParts(path, parts));
    StaticCode code;
    ASSERT_EQ(StaticCode::createWithPath(path, 0, code), Status::success);
    EXPECT_EQ(checkValidity(code, 0, nullptr, fixture.anchors), c.validity);
  }
}

// A leaf with several OUs, or one with a NUL in it, names no team: the signer will not use
// it, and a signature made with it anyway is trusted for no team, not even for what reads
// like one of them.
TEST(StaticCode, ALeafWhoseTeamIsAmbiguousVouchesForNoTeam) {
  Fixture& fixture = Fixture::get();
  const std::vector<std::uint8_t> program = bytesOf(KAVREL_TEST_PEER);
  ASSERT_FALSE(program.empty());
  struct Case {
    const char* name;
    Signer signer;
    std::optional<std::string> claimedTeam;
    Status validity;
  };
  for (const Case& c : {
           // The baseline: it shows that a signature made with `forgeSignature` is accepted when
           // the leaf names one team, so the other rows fail because of their leaf.
           Case{"one team", Signer::team, teamIdentifier, Status::success},
           Case{"two teams, the first claimed", Signer::twoTeams, teamIdentifier,
                Status::signatureFailed},
           Case{"two teams, the second claimed", Signer::twoTeams, otherTeam,
                Status::signatureFailed},
           Case{"two teams, none claimed", Signer::twoTeams, std::nullopt, Status::signatureFailed},
           Case{"a NUL in the team, what precedes it claimed", Signer::teamWithNul, teamIdentifier,
                Status::signatureFailed},
       }) {
    SCOPED_TRACE(c.name);
    const IdentityFiles& identity = testing::identityFor(fixture.identities, c.signer);
    SigningIdentity signer;
    // The expected load status follows from the row's validity: success for the leaf with one
    // team, `identityInvalid` for the others. Loading and checking must agree on which leaves name
    // a team.
    EXPECT_EQ(SigningIdentity::load(identity.key, identity.chain, signer),
              c.validity == Status::success ? Status::success : Status::identityInvalid);

    testing::SignedParts parts;
    parts.code = program;
    // The size and hash are the program's true ones, so the team is the only thing that can be
    // refused.
    parts.codeDirectory =
        format::encode({"com.tamsel.kavrel", c.claimedTeam, program.size(), sha256(program)});
    // `SigningIdentity` refuses these leaves, so the signature has to be made without it in order
    // to reach the check at all.
    ASSERT_TRUE(testing::forgeSignature(identity, parts.codeDirectory, parts.cms));
    const std::string path = fixture.directory.path("ambiguous-team-peer");
    ASSERT_TRUE(testing::writeSignedParts(path, parts));
    StaticCode code;
    ASSERT_EQ(StaticCode::createWithPath(path, 0, code), Status::success);
    EXPECT_EQ(checkValidity(code, 0, nullptr, fixture.anchors), c.validity);
  }
}

TEST(StaticCode, ResigningNeedsToBeAskedFor) {
  Fixture& fixture = Fixture::get();
  const std::string path = fixture.directory.path("resigned-peer");
  ASSERT_TRUE(testing::signedCopy(KAVREL_TEST_PEER, path, fixture.identities.otherTeam,
                                  "com.example.first"));
  const auto signedSize = std::filesystem::file_size(path);
  SigningIdentity identity;
  ASSERT_EQ(
      SigningIdentity::load(fixture.identities.team.key, fixture.identities.team.chain, identity),
      Status::success);
  // The refusal must leave the file as it was; the next call signs the same path again, this time
  // with replacement asked for in the second option.
  EXPECT_EQ(signFile(path, identity, {"com.tamsel.kavrel"}), Status::alreadySigned);
  ASSERT_EQ(signFile(path, identity, {"com.tamsel.kavrel", true}), Status::success);

  StaticCode code;
  SigningInformation information;
  ASSERT_EQ(StaticCode::createWithPath(path, 0, code), Status::success);
  EXPECT_EQ(checkValidity(code, 0, &fixture.clientRequirement, fixture.anchors), Status::success);
  ASSERT_EQ(copySigningInformation(code, kSecCSSigningInformation, information), Status::success);
  EXPECT_EQ(information.identifier, "com.tamsel.kavrel");
  EXPECT_EQ(information.teamIdentifier, teamIdentifier);
  // The old signature was replaced, not signed over.
  EXPECT_EQ(information.codeSize, std::filesystem::file_size(KAVREL_TEST_PEER));
  // A single block stays close to the first one's size, because the two identities differ by a few
  // bytes. A second block on top of the first would add its whole length, certificates included,
  // which is far more than 64 bytes.
  EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(path)),
              static_cast<double>(signedSize), 64.0);
  // Replacing the signature rewrites the file, and the program must still be executable
  // afterwards.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

// Once a signature block has verified, it is not parsed again; but every check still hashes
// the file and examines the process, so the same block on changed bytes or in a process
// that is traced or runs injected code is refused.
TEST(StaticCode, ARememberedSignatureLeavesTheFileAndTheProcessToBeJudgedAnew) {
  Fixture& fixture = Fixture::get();
  const std::string path = fixture.directory.path("remembered-peer");
  ASSERT_TRUE(
      testing::signedCopy(KAVREL_TEST_PEER, path, fixture.identities.team, "com.tamsel.kavrel"));
  StaticCode code;
  ASSERT_EQ(StaticCode::createWithPath(path, 0, code), Status::success);
  // The first successful check puts the block into the shared memo, which the rest of the test
  // depends on.
  ASSERT_EQ(checkValidity(code, 0, &fixture.clientRequirement, fixture.anchors), Status::success);
  // The key is made of the anchors' digest, the code directory and the signature bytes. Neither
  // the path nor the code is part of it, so a copy with changed code has the same key.
  const auto key = SignatureMemo::keyFor(fixture.anchors.state()->digest,
                                         code.state()->codeDirectoryBytes, code.state()->cmsBytes);
  ASSERT_TRUE(key);
  // Without this hit the refusals below would prove nothing, as they could come from verifying the
  // block in full.
  ASSERT_NE(SignatureMemo::shared().find(*key, std::time(nullptr)), nullptr);

  const std::string changed = fixture.directory.path("remembered-peer-changed");
  ASSERT_TRUE(testing::copyFile(path, changed));
  // The change is in the code and not in the block behind it, so the remembered entry still
  // applies and hashing the file has to find the difference.
  ASSERT_TRUE(testing::flipByteOf(changed, "usage: peer"));
  StaticCode changedCode;
  ASSERT_EQ(StaticCode::createWithPath(changed, 0, changedCode), Status::success);
  EXPECT_EQ(checkValidity(changedCode, 0, &fixture.clientRequirement, fixture.anchors),
            Status::signatureFailed);

  struct Case {
    const char* name;
    Launch launch;
    Status validity;
  };
  // The plain launch is the control for the other two: same file, same remembered signature, and
  // only the process differs.
  for (const Case& c : {Case{"plain", Launch::normal, Status::success},
                        Case{"preloaded", Launch::preloadFromUserFolder, Status::guestInvalid},
                        Case{"traced", Launch::traced, Status::guestInvalid}}) {
    SCOPED_TRACE(c.name);
    auto peer =
        ChildProcess::start(path, {"wait"},
                            c.launch == Launch::preloadFromUserFolder ? preloadEnvironment()
                                                                      : std::vector<std::string>{});
    ASSERT_TRUE(peer);
    std::string line;
    ASSERT_TRUE(peer->readLine(line));
    if (c.launch == Launch::traced) {
      ASSERT_EQ(::ptrace(PTRACE_SEIZE, peer->pid(), nullptr, nullptr), 0);
    }
    Code guest;
    ASSERT_EQ(copyGuestWithAttributes({peer->pid(), peer->pidfd()}, 0, guest), Status::success);
    EXPECT_EQ(checkValidity(guest, 0, &fixture.clientRequirement, fixture.anchors), c.validity);
  }
  // Under other anchors the same block is verified anew, and fails.
  Anchors build;
  // Other anchors have another digest and therefore another key, so the earlier success is not
  // found for them.
  ASSERT_EQ(Anchors::load(KAVREL_IDENTITY_DIR "/RootCertificates.pem", build), Status::success);
  EXPECT_EQ(checkValidity(code, 0, &fixture.clientRequirement, build), Status::signatureUntrusted);
}

// A file only root can write, once settled, is hashed once; a change of its bytes in place
// changes what the kernel records of it, so the changed code is hashed anew and refused.
TEST(StaticCode, ARememberedDigestNeverPassesChangedCode) {
  ASSERT_EQ(::geteuid(), 0u) << "the file must be root's";
  Fixture& fixture = Fixture::get();
  const std::string path = fixture.directory.path("settled-peer");
  ASSERT_TRUE(
      testing::signedCopy(KAVREL_TEST_PEER, path, fixture.identities.team, "com.tamsel.kavrel"));
  StaticCode code;
  ASSERT_EQ(StaticCode::createWithPath(path, 0, code), Status::success);
  const std::uint64_t codeLimit = code.state()->layout.codeLimit;
  // Nothing is returned when the file cannot be examined and also when it may not be remembered
  // yet, so the loop below treats the two alike and leaves it to the deadline to end a lasting
  // failure.
  const auto keyNow = [&]() -> std::optional<CodeDigestMemo::Key> {
    struct stat status {};
    timespec now{};
    if (::stat(path.c_str(), &status) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) {
      return std::nullopt;
    }
    return CodeDigestMemo::keyFor(status, codeLimit, now);
  };
  // Settling takes three seconds from the last status change: a file signed at 100 s gets its
  // first key at 103 s. The limit is generous, and it is measured on the steady clock so that
  // setting the system time does not move it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!keyNow()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file never settled";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Checked only after the wait, because a digest taken before the file had settled would not be
  // remembered.
  ASSERT_EQ(checkValidity(code, 0, &fixture.clientRequirement, fixture.anchors), Status::success);
  const auto key = keyNow();
  ASSERT_TRUE(key);
  // The remembered digest was computed from the file, and it equals the one in the signed
  // directory because the check has just succeeded.
  EXPECT_EQ(CodeDigestMemo::shared().find(*key), code.state()->codeDirectory.hash);

  // The byte is changed under the same path, and the write moves the file's times. The old key
  // then no longer describes the file, and no new one is given until it has settled again.
  ASSERT_TRUE(testing::flipByteOf(path, "usage: peer"));
  EXPECT_FALSE(keyNow()) << "a file just changed is not remembered";
  StaticCode changed;
  // This handle is opened after the change but carries the same signature block, so its refusal
  // comes from hashing the changed bytes.
  ASSERT_EQ(StaticCode::createWithPath(path, 0, changed), Status::success);
  EXPECT_EQ(checkValidity(changed, 0, &fixture.clientRequirement, fixture.anchors),
            Status::signatureFailed);
  // The handle opened before the change reads the same file, changed, and fails as well.
  EXPECT_EQ(checkValidity(code, 0, &fixture.clientRequirement, fixture.anchors),
            Status::signatureFailed);
}

TEST(Anchors, MustHoldACertificate) {
  testing::TemporaryFolder directory;
  Anchors anchors;
  EXPECT_EQ(Anchors::load(directory.path("missing.pem"), anchors), Status::anchorsUnavailable);
  // This file exists and can be read but holds no certificate, and the status is the same as for a
  // missing file.
  std::ofstream(directory.path("empty.pem")) << "no certificates here\n";
  EXPECT_EQ(Anchors::load(directory.path("empty.pem"), anchors), Status::anchorsUnavailable);
  // The failed loads have left the object empty, and it can still be filled by the load that
  // follows.
  EXPECT_TRUE(anchors.empty());
  EXPECT_EQ(Anchors::load(Fixture::get().identities.anchor, anchors), Status::success);
}

}  // namespace
}  // namespace kavrel::codesign
