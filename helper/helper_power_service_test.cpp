#include "helper/helper_power_service.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/fake_pmset.h"
#include "helper/sudoers_rule.h"
#include "helper/test_folder.h"
#include "platform/codesign/testing.h"
#include "platform/xpc/call_and_wait.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/wire.h"

// This test binary is signed as the main app, so its own connections pass the client
// authorization against the build's anchor; a different anchor refuses them.

namespace kavrel::helper {
namespace {

using testing::FakePmset;
using testing::TemporaryFolder;
using Journal = std::vector<std::string>;

constexpr auto patience = std::chrono::seconds(20);

// Forwards to the real delegate and keeps an eye on the connections it accepts: once one
// is gone, its invalidation handler has run and its service object has been destroyed.
class ObservingDelegate final : public xpc::ListenerDelegate {
 public:
  explicit ObservingDelegate(HelperPowerSettings settings) : real(std::move(settings)) {}

  bool shouldAcceptNewConnection(xpc::Listener& listener,
                                 std::shared_ptr<xpc::Connection> connection) override {
    const bool accepted = real.shouldAcceptNewConnection(listener, connection);
    const std::lock_guard guard(mutex);
    (accepted ? accepted_ : refused_).push_back(connection);
    return accepted;
  }

  std::shared_ptr<xpc::Connection> accepted(size_t index) {
    const std::lock_guard guard(mutex);
    return index < accepted_.size() ? accepted_[index].lock() : nullptr;
  }
  size_t refusedCount() {
    const std::lock_guard guard(mutex);
    return refused_.size();
  }
  bool waitUntilAccepted(size_t count) {
    return eventually([&] {
      const std::lock_guard guard(mutex);
      return accepted_.size() >= count;
    });
  }
  bool waitUntilGone(size_t index) {
    return eventually([&] {
      const std::lock_guard guard(mutex);
      return index < accepted_.size() && accepted_[index].expired();
    });
  }

  // Polls until the condition holds or patience runs out.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  HelperListenerDelegate real;
  std::mutex mutex;
  std::vector<std::weak_ptr<xpc::Connection>> accepted_;
  std::vector<std::weak_ptr<xpc::Connection>> refused_;
};

// One client connection with blocking calls, declaring the protocol as P does.
template <class P = HelperPowerProtocol>
class Client {
 public:
  explicit Client(const std::filesystem::path& services)
      : connection(xpc::Connection::create(HelperPowerConstants::machServiceName,
                                           {.privileged = true, .systemServiceFolder = services})) {
    connection->setRemoteObjectInterface(xpc::Interface::withProtocol<P>());
    connection->resume();
  }
  ~Client() { connection->invalidate(); }

  std::optional<StatusOutcome> setSleepLock(bool enabled) {
    return status(
        [&](P& proxy, StatusReply reply) { proxy.setSleepLockEnabled(enabled, std::move(reply)); });
  }
  std::optional<StatusOutcome> install(const std::string& name) {
    return status([&](P& proxy, StatusReply reply) {
      proxy.installWakelatchConfiguration(name, std::move(reply));
    });
  }
  std::optional<StatusOutcome> remove() {
    return status(
        [&](P& proxy, StatusReply reply) { proxy.removeWakelatchConfiguration(std::move(reply)); });
  }
  // The ping text, or nothing when the call failed.
  std::optional<std::string> ping() {
    return call<std::string>(
        [](P& proxy, const xpc::AwaitedReply<std::optional<std::string>>& answer) {
          proxy.ping([answer](std::string text) { answer(std::move(text)); });
        });
  }
  void end() { connection->invalidate(); }

 private:
  std::optional<StatusOutcome> status(const std::function<void(P&, StatusReply)>& request) {
    return call<StatusOutcome>(
        [&](P& proxy, const xpc::AwaitedReply<std::optional<StatusOutcome>>& answer) {
          request(proxy, [answer](bool succeeded, std::optional<std::string> message) {
            answer(StatusOutcome{succeeded, std::move(message)});
          });
        });
  }

  // The answer, or nothing when the call failed or none came in time.
  template <class T, class Send>
  std::optional<T> call(Send send) {
    return xpc::callAndWait<P, std::optional<T>>(
               *connection, patience, [](const xpc::Error&) { return std::optional<T>(); }, send)
        .value_or(std::nullopt);
  }

  const std::shared_ptr<xpc::Connection> connection;
};

class HelperPowerServiceTest : public ::testing::Test {
 protected:
  HelperPowerServiceTest() {
    settings.locations.pmset = pmset.path();
    settings.locations.temporaryDirectory = folder.folder("tmp");
    settings.locations.sudoersPath = folder.folder("sudoers.d") + "/kavrel_wakelatch";
    settings.locations.legacySudoersPath = folder.path("sudoers.d/com.kavrel.wakelatch");
    settings.locations.sleepRecordDirectory = folder.path("com.kavrel.app.helper");
    settings.authorization = authorizedByTheBuildAnchor();
  }

  static ClientAuthorizationSettings authorizedByTheBuildAnchor() {
    return {.anchorPath = KAVREL_ANCHOR_FILE};
  }
  // Trusts only a root of its own, under which this process is not signed.
  ClientAuthorizationSettings refusingThisProcess() {
    codesign::testing::TestIdentities identities;
    EXPECT_TRUE(codesign::testing::makeTestIdentities(folder.folder("identities"), "KAVRELTEAM",
                                                      identities));
    return {.anchorPath = identities.anchor};
  }

  // Starts the helper's listener with the settings as they are now.
  void start() {
    delegate = std::make_unique<ObservingDelegate>(settings);
    listener =
        std::make_unique<RunningListener>(folder.folder("services") + "/com.kavrel.app.helper");
    listener->listener.setDelegate(delegate.get());
    listener->listener.resume();
  }
  template <class P = HelperPowerProtocol>
  std::unique_ptr<Client<P>> connect() {
    return std::make_unique<Client<P>>(folder.path("services"));
  }

  TemporaryFolder folder;
  FakePmset pmset;
  HelperPowerSettings settings;
  std::unique_ptr<ObservingDelegate> delegate;
  struct RunningListener {
    explicit RunningListener(const std::string& path)
        : listener(xpc::Listener::forSocketPath(path)) {}
    xpc::Listener listener;
  };
  // Declared last, so that it stops before the delegate and the folders go.
  std::unique_ptr<RunningListener> listener;
};

const StatusOutcome succeeded{true, std::nullopt};
const StatusOutcome notAuthorized{false, std::string(replies::notAuthorized)};
const StatusOutcome installInvalid{false, std::string(replies::installInvalid)};

TEST_F(HelperPowerServiceTest, EveryRequestRoundTripsThroughTheSocket) {
  start();
  auto client = connect();
  EXPECT_EQ(client->ping(), "KavrelHelper 1.0");
  EXPECT_EQ(client->setSleepLock(true), succeeded);
  EXPECT_EQ(client->setSleepLock(false), succeeded);
  // The test process runs as root, so it may install the rule for root only.
  EXPECT_EQ(client->install("root"), succeeded);
  EXPECT_EQ(testing::contentOf(settings.locations.sudoersPath), sudoersRuleText("root"));
  EXPECT_EQ(client->install("daemon"), installInvalid);
  EXPECT_EQ(client->install(""), installInvalid);
  EXPECT_EQ(client->remove(), succeeded);
  EXPECT_FALSE(std::filesystem::exists(settings.locations.sudoersPath));
  EXPECT_EQ(pmset.journal(), (Journal{"1", "0"}));
}

// No proxy can send a nil user name, but a peer may: it arrives as the empty string and is
// answered like one.
TEST_F(HelperPowerServiceTest, NilUserNameIsAnsweredAsInvalid) {
  start();
  std::error_code error;
  const posix::UniqueFd raw =
      xpc::detail::connectTo(folder.path("services/com.kavrel.app.helper"), error);
  ASSERT_TRUE(raw) << error.message();
  std::string call;
  ASSERT_TRUE(xpc::wire::encode({xpc::wire::Kind::Call,
                                 3,
                                 std::string(selectors::installWakelatchConfiguration),
                                 {std::monostate{}}},
                                call));
  ASSERT_TRUE(xpc::detail::sendAll(raw.get(), call));
  // The reply comes when the request has had its turn; the connection stays open for it.
  std::string answer;
  std::byte chunk[512];
  ssize_t n;
  const auto complete = [&] {
    if (answer.size() < xpc::wire::kLengthPrefix) return false;
    std::uint32_t length = 0;
    std::memcpy(&length, answer.data(), sizeof length);
    return answer.size() >= xpc::wire::kLengthPrefix + le32toh(length);
  };
  while (!complete() && (n = xpc::detail::receiveSome(raw.get(), chunk)) > 0) {
    answer.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(complete());
  const auto reply = xpc::wire::decodeBody(std::as_bytes(std::span(answer)).subspan(4));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply,
            (xpc::wire::Frame{
                xpc::wire::Kind::Reply, 3, {}, {false, std::string(replies::installInvalid)}}));
  EXPECT_FALSE(std::filesystem::exists(settings.locations.sudoersPath));
}

TEST_F(HelperPowerServiceTest, InstallersDeclarationWorksWithTheHelpers) {
  start();
  auto client = connect<installer::HelperPowerProtocol>();
  EXPECT_EQ(client->ping(), "KavrelHelper 1.0");
  EXPECT_EQ(client->install("root"), succeeded);
  EXPECT_EQ(client->remove(), succeeded);
  EXPECT_TRUE(pmset.journal().empty());
}

TEST_F(HelperPowerServiceTest, PmsetFailureIsPassedOnUnchanged) {
  start();
  auto client = connect();
  pmset.setFailing(true);
  EXPECT_EQ(client->setSleepLock(true),
            (StatusOutcome{false, "pmset: cannot change disablesleep"}));
}

TEST_F(HelperPowerServiceTest, ConnectionEndReleasesOnlyALockItOwns) {
  start();
  const std::string record = settings.locations.sleepRecordDirectory + "/sleep-disabled";
  {
    SCOPED_TRACE("lock on, then end: exactly one release");
    auto client = connect();
    ASSERT_EQ(client->setSleepLock(true), succeeded);
    EXPECT_TRUE(std::filesystem::exists(record));
    client->end();
    ASSERT_TRUE(delegate->waitUntilGone(0));
    EXPECT_EQ(pmset.journal(), (Journal{"1", "0"}));
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  {
    SCOPED_TRACE("lock on, lock off, then end: nothing at the end");
    auto client = connect();
    ASSERT_EQ(client->setSleepLock(true), succeeded);
    ASSERT_EQ(client->setSleepLock(false), succeeded);
    client->end();
    ASSERT_TRUE(delegate->waitUntilGone(1));
    EXPECT_EQ(pmset.journal(), (Journal{"1", "0", "1", "0"}));
  }
  {
    SCOPED_TRACE("ping only, then end: nothing");
    auto client = connect();
    ASSERT_EQ(client->ping(), "KavrelHelper 1.0");
    client->end();
    ASSERT_TRUE(delegate->waitUntilGone(2));
    EXPECT_EQ(pmset.journal().size(), 4u);
  }
  {
    SCOPED_TRACE("failed lock on, then end: nothing");
    auto client = connect();
    pmset.setFailing(true);
    ASSERT_EQ(client->setSleepLock(true)->succeeded, false);
    pmset.setFailing(false);
    client->end();
    ASSERT_TRUE(delegate->waitUntilGone(3));
    EXPECT_EQ(pmset.journal(), (Journal{"1", "0", "1", "0", "1"}));
  }
}

TEST_F(HelperPowerServiceTest, TwoClientsHaveIndependentLocks) {
  start();
  // Each client is served before the next connects, so that they are accepted in order.
  auto a = connect();
  ASSERT_EQ(a->ping(), "KavrelHelper 1.0");
  auto b = connect();
  ASSERT_EQ(b->ping(), "KavrelHelper 1.0");
  ASSERT_EQ(a->setSleepLock(true), succeeded);
  ASSERT_EQ(b->setSleepLock(true), succeeded);
  a->end();
  ASSERT_TRUE(delegate->waitUntilGone(0));
  EXPECT_EQ(pmset.journal(), (Journal{"1", "1", "0"}));
  b->end();
  ASSERT_TRUE(delegate->waitUntilGone(1));
  EXPECT_EQ(pmset.journal(), (Journal{"1", "1", "0", "0"}));

  auto c = connect();
  ASSERT_EQ(c->setSleepLock(true), succeeded);
  auto d = connect();
  d->end();  // d never asked for the lock; c's flag is not d's
  c->end();
  ASSERT_TRUE(delegate->waitUntilAccepted(4));
  ASSERT_TRUE(delegate->waitUntilGone(2));
  ASSERT_TRUE(delegate->waitUntilGone(3));
  EXPECT_EQ(pmset.journal(), (Journal{"1", "1", "0", "0", "1", "0"}));
}

// Stands in for the service once the test has made the connection drop it.
class Placeholder final : public HelperPowerProtocol {
 public:
  void setSleepLockEnabled(bool, StatusReply reply) override { reply(false, std::nullopt); }
  void ping(PingReply reply) override { reply("placeholder"); }
  void installWakelatchConfiguration(std::string, StatusReply reply) override {
    reply(false, std::nullopt);
  }
  void removeWakelatchConfiguration(StatusReply reply) override { reply(false, std::nullopt); }
};

TEST_F(HelperPowerServiceTest, HandlerDoesNothingOnceTheServiceIsGone) {
  settings.toolRuns = ToolRuns::create();
  start();
  auto client = connect();
  ASSERT_EQ(client->setSleepLock(true), succeeded);
  // The request's run holds the service until it has finished, a moment after its reply.
  ASSERT_TRUE(ObservingDelegate::eventually([&] { return settings.toolRuns->running() == 0; }));
  // Replacing the exported object destroys the service: only the connection held it.
  delegate->accepted(0)->setExportedObject<HelperPowerProtocol>(std::make_shared<Placeholder>());
  ASSERT_EQ(client->ping(), "placeholder");
  client->end();
  ASSERT_TRUE(delegate->waitUntilGone(0));
  EXPECT_EQ(pmset.journal(), (Journal{"1"}));
}

TEST_F(HelperPowerServiceTest, RefusedClientGetsNoService) {
  settings.authorization = refusingThisProcess();
  start();
  auto client = connect();
  EXPECT_EQ(client->ping(), std::nullopt);
  EXPECT_EQ(client->setSleepLock(true), std::nullopt);
  EXPECT_EQ(delegate->refusedCount(), 1u);
  EXPECT_EQ(delegate->accepted(0), nullptr);
  EXPECT_TRUE(pmset.journal().empty());
}

// Accepts every connection and serves it with a service whose own check refuses the
// client, as when a client no longer passes after it was accepted.
class AcceptingWithRefusingService final : public xpc::ListenerDelegate {
 public:
  explicit AcceptingWithRefusingService(HelperPowerSettings refusing)
      : settings(std::move(refusing)) {}
  bool shouldAcceptNewConnection(xpc::Listener&,
                                 std::shared_ptr<xpc::Connection> connection) override {
    connection->setExportedInterface(xpc::Interface::withProtocol<HelperPowerProtocol>());
    connection->setExportedObject(std::make_shared<HelperPowerService>(connection, settings));
    connection->resume();
    return true;
  }

 private:
  const HelperPowerSettings settings;
};

TEST_F(HelperPowerServiceTest, StateChangingRequestsCheckTheClientAgain) {
  settings.authorization = refusingThisProcess();
  AcceptingWithRefusingService accepting(settings);
  RunningListener running(folder.folder("services") + "/com.kavrel.app.helper");
  running.listener.setDelegate(&accepting);
  running.listener.resume();
  folder.file("sudoers.d/kavrel_wakelatch", "rule");
  auto client = connect();
  EXPECT_EQ(client->ping(), "KavrelHelper 1.0");
  EXPECT_EQ(client->setSleepLock(true), notAuthorized);
  EXPECT_EQ(client->install("root"), installInvalid);
  EXPECT_EQ(client->remove(), notAuthorized);
  EXPECT_TRUE(pmset.journal().empty());
  EXPECT_EQ(testing::contentOf(settings.locations.sudoersPath), "rule");
  EXPECT_TRUE(testing::entriesOf(settings.locations.temporaryDirectory).empty());
}

}  // namespace
}  // namespace kavrel::helper
