// The client check over real connections: signed clients connect to a listener, and the
// check runs on the serving side of each connection, at acceptance and again later.

#include "helper/client_authorization.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/ping_service.h"
#include "helper/helper_constants.h"
#include "platform/codesign/testing.h"
#include "platform/posix/io.h"
#include "platform/posix/system_calls.h"
#include "platform/xpc/listener.h"

namespace kavrel::helper {
namespace {

using codesign::testing::ChildProcess;
using codesign::testing::Signer;

// Accepts every connection, noting the verdict the check gave when it was offered.
class RecordingDelegate final : public xpc::ListenerDelegate {
 public:
  // The settings are kept as a constant copy, so each verdict given at acceptance rests on the
  // anchors that were named when the delegate was built.
  explicit RecordingDelegate(ClientAuthorizationSettings settings)
      : settings_(std::move(settings)) {}

  // Returns true whatever the verdict is: a client that the check refuses still has its ping
  // answered and keeps its connection, which a test needs to repeat the check on it later. The
  // verdict is taken before resume(), so it describes the peer as it was before this side served
  // it.
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    const bool verdict = isAuthorizedClient(*c, settings_);
    c->setExportedInterface(xpc::Interface::withProtocol<HelperPowerProtocol>());
    c->setExportedObject(std::make_shared<kavrel::testing::PingService>());
    c->resume();
    std::lock_guard lock(mutex_);
    // The stored pointer keeps the connection object, with the peer's pid and pidfd, usable for a
    // second check even after the client has exited. Entries are never removed.
    accepted_.push_back({std::move(c), verdict});
    return true;
  }

  struct Accepted {
    std::shared_ptr<xpc::Connection> connection;
    bool verdict = false;
  };
  // The connection of pid; the client has had its ping answered, so it was offered.
  std::optional<Accepted> connectionOf(pid_t pid) {
    // The lock covers the list, which the listener's callback appends to. The entry is returned as
    // a copy, so its shared pointer stays valid for the caller once the lock is released and the
    // vector grows. A connection without a known peer pid cannot be found this way; latest()
    // serves that case.
    std::lock_guard lock(mutex_);
    for (const Accepted& a : accepted_) {
      if (a.connection->processIdentifier() == pid) return a;
    }
    return std::nullopt;
  }
  // The connection offered last.
  std::optional<Accepted> latest() {
    std::lock_guard lock(mutex_);
    if (accepted_.empty()) return std::nullopt;
    return accepted_.back();
  }

 private:
  const ClientAuthorizationSettings settings_;
  std::mutex mutex_;
  std::vector<Accepted> accepted_;
};

// One listener, one set of identities and one delegate shared by the tests of this process, so the
// identities are made once. The listener holds a pointer to the delegate and its socket lies in
// the directory, so the member order matters: destruction runs backwards and ends the listener
// first, then the delegate, and the directory last.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  codesign::testing::TemporaryFolder directory;
  codesign::testing::TestIdentities identities;
  ClientAuthorizationSettings settings;
  std::string serviceFolder;
  // Optional because it copies the settings, whose anchor path is not known until the constructor
  // body has made the identities.
  std::optional<RecordingDelegate> delegate;
  std::unique_ptr<xpc::Listener> listener;

  // The client, once its first ping was answered as expected (the start of its line).
  std::optional<ChildProcess> connect(const std::string& program,
                                      const std::vector<std::string>& environment = {},
                                      std::string_view answer = "reply pong") {
    auto client = ChildProcess::start(
        program, {"connect", serviceFolder, std::string(HelperPowerConstants::machServiceName)},
        environment);
    std::string line;
    // Three failures give nullopt: the client did not start, it printed no line, or its line
    // begins otherwise. As the match is on the beginning, "error " accepts an error with whatever
    // text follows.
    if (!client || !client->readLine(line) || !line.starts_with(answer)) return std::nullopt;
    return client;
  }

 private:
  // Aborts on failure, since the fatal assertions of GoogleTest return from the function and
  // cannot be used in a constructor, and no test here can run without the identities and the
  // socket.
  Fixture() {
    serviceFolder = directory.path("services");
    if (!codesign::testing::makeTestIdentities(directory.path(), std::string(allowedTeamIdentifier),
                                               identities) ||
        !std::filesystem::create_directory(serviceFolder)) {
      std::abort();
    }
    // Must precede the emplace below: the delegate takes a copy, and a path set afterwards would
    // not reach it.
    settings.anchorPath = identities.anchor;
    delegate.emplace(settings);
    // The listener is returned by value and built directly in the new object; make_unique would
    // have to move it.
    listener.reset(new xpc::Listener(xpc::Listener::forSocketPath(
        serviceFolder + "/" + std::string(HelperPowerConstants::machServiceName))));
    if (!listener->isValid()) std::abort();
    // Set before resume(), so that the first connection already finds a delegate to ask.
    listener->setDelegate(&*delegate);
    listener->resume();
  }
};

enum class Change { none, oneByteAfterSigning };
// What happens to the client after its connection was accepted and before the next check.
enum class Then { nothing, exits, execsUnsignedProgram, isTraced };

// The rows of the table fill these fields by position, so their order is part of the table. The
// defaults describe a client signed with the hardened runtime that is refused both times; a row
// that expects acceptance has to say so.
struct Case {
  const char* name;
  Signer signer;
  const char* identifier;
  Change change = Change::none;
  bool injectFromUserFolder = false;
  Then then = Then::nothing;
  bool atAcceptance = false;
  bool onTheNextCheck = false;
  std::uint32_t flags = codesign::kSecCodeSignatureRuntime;
  // GoogleTest finds this through the argument's type and prints the case's name in a failure;
  // otherwise it would print the bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

// Makes the program of a case under a path that contains the case's name, so cases do not
// overwrite each other's files. An empty string reports failure, which the test asserts on.
std::string prepare(const Case& c) {
  std::string path = Fixture::get().directory.path(std::string("client-") + c.name);
  if (c.signer == Signer::none) {
    return codesign::testing::copyFile(KAVREL_AUTHORIZATION_TEST_CLIENT, path) ? path : "";
  }
  if (!codesign::testing::signedCopy(
          KAVREL_AUTHORIZATION_TEST_CLIENT, path,
          codesign::testing::identityFor(Fixture::get().identities, c.signer), c.identifier,
          c.flags)) {
    return "";
  }
  // The change has to come after the signing, or the signature would cover it. It falls in a
  // message text, not in code, so the program still runs and answers its ping while its file no
  // longer matches what was signed.
  if (c.change == Change::oneByteAfterSigning &&
      !codesign::testing::flipByteOf(path, "usage: authorization_test_client")) {
    return "";
  }
  return path;
}

std::vector<std::string> injectionEnvironment() {
  const std::string library = Fixture::get().directory.path("libinjected.so");
  if (!std::filesystem::exists(library)) {
    codesign::testing::copyFile(KAVREL_AUTHORIZATION_TEST_PRELOAD, library);
  }
  // The caller's options are kept and one is appended: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0". The address sanitizer otherwise stops a program in
  // which a preloaded library comes before its runtime, and the client would never connect. An
  // unset variable gives a null pointer, hence the test for it.
  const char* asan = std::getenv("ASAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe): no setenv
  return {"LD_PRELOAD=" + library, std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                       ":verify_asan_link_order=0"};
}

class ClientAuthorizationTest : public ::testing::TestWithParam<Case> {};

// Checks one connection twice: the delegate does so when it is offered, the test after whatever
// c.then names has happened to the client. For "traced_after_acceptance" the verdicts are true,
// then false, which a remembered first answer would not give.
TEST_P(ClientAuthorizationTest, JudgesThePeerEachTime) {
  const Case& c = GetParam();
  Fixture& fixture = Fixture::get();
  const std::string program = prepare(c);
  ASSERT_FALSE(program.empty());
  auto client = fixture.connect(
      program, c.injectFromUserFolder ? injectionEnvironment() : std::vector<std::string>{});
  ASSERT_TRUE(client);
  auto accepted = fixture.delegate->connectionOf(client->pid());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->verdict, c.atAcceptance);

  switch (c.then) {
    case Then::nothing:
      break;
    case Then::exits:
      client->kill();
      break;
    // The exec keeps the pid and the pidfd but replaces the program, so both still name the peer
    // while its code is another. Waiting for "ready" keeps the check from running while the signed
    // program is still in place.
    case Then::execsUnsignedProgram: {
      const std::string unsignedProgram = fixture.directory.path("unsigned-after-exec");
      ASSERT_TRUE(codesign::testing::copyFile(KAVREL_AUTHORIZATION_TEST_CLIENT, unsignedProgram));
      ASSERT_TRUE(client->writeLine("exec " + unsignedProgram));
      std::string line;
      ASSERT_TRUE(client->readLine(line));
      ASSERT_EQ(line, "ready");
      // The connection is still open: the new program holds it.
      EXPECT_EQ(posix::pidfdSendSignal(accepted->connection->peerPidfd(), 0), 0);
      break;
    }
    case Then::isTraced:
      // PTRACE_SEIZE attaches without stopping the client, so it is judged as a running process
      // that has a tracer.
      ASSERT_EQ(::ptrace(PTRACE_SEIZE, client->pid(), nullptr, nullptr), 0);
      break;
  }
  EXPECT_EQ(isAuthorizedClient(*accepted->connection, fixture.settings), c.onTheNextCheck);
}

// Rows that end early take the defaults: "unsigned" names no verdicts and so expects false twice.
// The last function turns each name into part of a test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Clients, ClientAuthorizationTest,
    ::testing::Values(
        // name, signer, identifier, change, injected, then, at acceptance, next check
        Case{"main_app", Signer::team, "com.tamsel.kavrel", Change::none, false, Then::nothing,
             true, true},
        Case{"installer_app", Signer::team, "com.tamsel.kavrel.wakelatch", Change::none, false,
             Then::nothing, true, true},
        Case{"without_the_hardened_runtime", Signer::team, "com.tamsel.kavrel.wakelatch",
             Change::none, false, Then::nothing, false, false, 0},
        Case{"allowed_identifier_other_team", Signer::otherTeam, "com.tamsel.kavrel"},
        Case{"helper_identifier_right_team", Signer::team, "com.kavrel.app.helper"},
        Case{"signed_without_team", Signer::noTeam, "com.tamsel.kavrel.wakelatch"},
        Case{"unsigned", Signer::none, ""},
        Case{"one_byte_changed_after_signing", Signer::team, "com.tamsel.kavrel.wakelatch",
             Change::oneByteAfterSigning},
        Case{"chain_to_another_root", Signer::otherRoot, "com.tamsel.kavrel.wakelatch"},
        Case{"identifier_differs_in_case", Signer::team, "com.tamsel.Kavrel"},
        Case{"identifier_differs_in_case_upper", Signer::team, "COM.TAMSEL.KAVREL.WAKELATCH"},
        Case{"library_injected_from_user_folder", Signer::team, "com.tamsel.kavrel.wakelatch",
             Change::none, true},
        Case{"exited_before_the_check", Signer::team, "com.tamsel.kavrel.wakelatch", Change::none,
             false, Then::exits, true, false},
        Case{"execs_unsigned_program_after_acceptance", Signer::team, "com.tamsel.kavrel.wakelatch",
             Change::none, false, Then::execsUnsignedProgram, true, false},
        Case{"traced_after_acceptance", Signer::team, "com.tamsel.kavrel", Change::none, false,
             Then::isTraced, true, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ClientAuthorization, ManyChecksAtOnceAgreeAndAnchorsAreRequired) {
  Fixture& fixture = Fixture::get();
  const std::string program = fixture.directory.path("client-concurrent");
  ASSERT_TRUE(codesign::testing::signedCopy(KAVREL_AUTHORIZATION_TEST_CLIENT, program,
                                            fixture.identities.team, "com.tamsel.kavrel",
                                            codesign::kSecCodeSignatureRuntime));
  auto client = fixture.connect(program);
  ASSERT_TRUE(client);
  auto accepted = fixture.delegate->connectionOf(client->pid());
  ASSERT_TRUE(accepted);

  // Eight threads make ten checks each on the same connection object, so 80 must pass; a single
  // wrong refusal lowers the count. The checks run outside the lock, which guards the counter
  // alone.
  std::vector<std::thread> threads;
  std::mutex mutex;
  int authorized = 0;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (isAuthorizedClient(*accepted->connection, fixture.settings)) {
          std::lock_guard lock(mutex);
          ++authorized;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(authorized, 80);

  // Anchors are kept by path, so those already loaded for the fixture's path do not help here:
  // this file does not exist, loading fails and the check refuses a client it has just passed.
  ClientAuthorizationSettings noAnchors;
  noAnchors.anchorPath = fixture.directory.path("missing-anchors.pem");
  EXPECT_FALSE(isAuthorizedClient(*accepted->connection, noAnchors));
  // The platform's anchors are not the test identities' root.
  EXPECT_FALSE(isAuthorizedClient(*accepted->connection));
}

// A client the check would pass is refused when the kernel cannot say who it is: no peer
// credentials, or no pidfd to tell the process that connected from a later one of its pid.
TEST(ClientAuthorization, APeerTheKernelCannotNameIsRefused) {
  Fixture& fixture = Fixture::get();
  const std::string program = fixture.directory.path("client-unnamed");
  ASSERT_TRUE(codesign::testing::signedCopy(KAVREL_AUTHORIZATION_TEST_CLIENT, program,
                                            fixture.identities.team, "com.tamsel.kavrel",
                                            codesign::kSecCodeSignatureRuntime));
  for (const posix::Call call : {posix::Call::peerCredentials, posix::Call::peerPidfd}) {
    SCOPED_TRACE(static_cast<int>(call));
    // In force before the client connects and until the end of the round, so the connection is set
    // up without the answer of this one call. The count of 1 below shows that the failure was
    // really met.
    const posix::InjectedFailure failure(call, ENOBUFS);
    // Without the peer's pid the runtime binds no frame to it and answers none.
    auto client = fixture.connect(program, {},
                                  call == posix::Call::peerCredentials ? "error " : "reply pong");
    ASSERT_TRUE(client);
    EXPECT_EQ(failure.failed(), 1);
    // Not looked up by pid, since one of the two rounds leaves the connection without one.
    auto accepted = fixture.delegate->latest();
    ASSERT_TRUE(accepted);
    if (call == posix::Call::peerCredentials) {
      EXPECT_LE(accepted->connection->processIdentifier(), 0);
    } else {
      EXPECT_EQ(accepted->connection->processIdentifier(), client->pid());
      EXPECT_LT(accepted->connection->peerPidfd(), 0);
    }
    EXPECT_FALSE(accepted->verdict);
    EXPECT_FALSE(isAuthorizedClient(*accepted->connection, fixture.settings));
  }
  // The same program, named by the kernel, passes.
  auto client = fixture.connect(program);
  ASSERT_TRUE(client);
  auto accepted = fixture.delegate->connectionOf(client->pid());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->verdict);
}

TEST(ClientAuthorization, RequirementNamesTheTeamThisBuildSignsWith) {
  // The team is read from this test's own signature, which the build made with its
  // identity, not from the constant the requirement is made of.
  codesign::StaticCode self;
  ASSERT_EQ(codesign::StaticCode::createWithPath(std::filesystem::read_symlink("/proc/self/exe"),
                                                 codesign::kSecCSDefaultFlags, self),
            codesign::Status::success);
  codesign::SigningInformation information;
  ASSERT_EQ(codesign::copySigningInformation(self, codesign::kSecCSSigningInformation, information),
            codesign::Status::success);
  // Fatal, because the value is dereferenced below.
  ASSERT_TRUE(information.teamIdentifier);
  EXPECT_EQ(clientSignatureRequirementText(),
            "anchor apple generic and certificate leaf[subject.OU] = \"" +
                *information.teamIdentifier + "\"");
  codesign::Requirement requirement;
  ASSERT_EQ(codesign::Requirement::create(clientSignatureRequirementText(), requirement),
            codesign::Status::success);
  // These are the build's anchors and not the fixture's, as this program was signed with the
  // build's identity. Passing shows that the requirement text not only compiles but is met by what
  // the build signs.
  codesign::Anchors anchors;
  ASSERT_EQ(codesign::Anchors::load(KAVREL_ANCHOR_FILE, anchors), codesign::Status::success);
  EXPECT_EQ(codesign::checkValidity(self, codesign::kSecCSDefaultFlags, &requirement, anchors),
            codesign::Status::success);
}

}  // namespace
}  // namespace kavrel::helper
