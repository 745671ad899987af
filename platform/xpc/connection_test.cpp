#include "platform/xpc/connection.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/system_calls.h"
#include "platform/posix/temporary_folder.h"
#include "platform/xpc/call_and_wait.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/test_support.h"

namespace kavrel::xpc {
namespace {

// Whether the process that connected still runs, so that processIdentifier() still names it.
bool peerStillRuns(const Connection& connection) {
  return connection.processIdentifier() > 0 && detail::pidfdIsRunning(connection.peerPidfd());
}

using testing::Counter;
using testing::eventually;
using testing::PingReply;
using testing::RecordingService;
using testing::StatusReply;

constexpr const char* kName = "com.kavrel.test.service";

// What one proxy saw: its replies (summarised as text) and its errors.
struct Outcome {
  void reply(std::string summary) {
    {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(summary));
    }
    finished.add();
  }
  void fail(const Error& e) {
    {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    }
    finished.add();
  }
  std::vector<std::string> replyList() {
    std::lock_guard lock(mutex);
    return replies;
  }
  std::vector<Error> errorList() {
    std::lock_guard lock(mutex);
    return errors;
  }

  std::mutex mutex;
  std::vector<std::string> replies;
  std::vector<Error> errors;
  Counter finished;
};

std::string status(bool ok, const std::optional<std::string>& message) {
  return std::string(ok ? "true" : "false") + " " + (message ? "'" + *message + "'" : "nil");
}

template <class P>
std::shared_ptr<P> proxyOf(const std::shared_ptr<Connection>& connection,
                           const std::shared_ptr<Outcome>& outcome) {
  return connection->remoteObjectProxyWithErrorHandler<P>(
      [outcome](const Error& e) { outcome->fail(e); });
}

template <class P>
void ping(P& proxy, const std::shared_ptr<Outcome>& outcome) {
  proxy.ping([outcome](std::string text) { outcome->reply(std::move(text)); });
}

class Delegate final : public ListenerDelegate {
 public:
  using Decision = std::function<bool(Listener&, std::shared_ptr<Connection>)>;
  // Tests change the decision while the listener runs.
  void decide(Decision decision) {
    std::lock_guard lock(mutex_);
    decision_ = std::move(decision);
  }
  bool shouldAcceptNewConnection(Listener& listener, std::shared_ptr<Connection> c) override {
    Decision decision;
    {
      std::lock_guard lock(mutex_);
      decision = decision_;
    }
    return decision(listener, std::move(c));
  }

 private:
  std::mutex mutex_;
  Decision decision_;
};

// A listener on a socket in a temporary folder whose delegate, unless a test changes it,
// accepts every connection with a RecordingService exported under the helper's declaration.
class Served : public ::testing::Test {
 protected:
  Served() {
    delegate.decide([this](Listener&, const std::shared_ptr<Connection>& c) { return accept(c); });
    listener.setDelegate(&delegate);
    listener.resume();
  }
  ~Served() override {
    // Serving threads call into this fixture until their connections are gone.
    listener.invalidate();
    std::vector<std::weak_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex);
      all = accepted;
    }
    for (auto& weak : all) {
      if (auto c = weak.lock()) c->invalidate();
    }
    EXPECT_TRUE(eventually(
        [&] { return std::ranges::all_of(all, [](const auto& weak) { return weak.expired(); }); }));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  bool accept(const std::shared_ptr<Connection>& c) {
    auto service = std::make_shared<RecordingService>();
    if (configure) configure(*service);
    service->connection = c;
    c->setExportedInterface(exportInstallerDeclaration
                                ? Interface::withProtocol<testing::ClientProtocol>()
                                : Interface::withProtocol<testing::ServiceProtocol>());
    c->setExportedObject(service);
    c->setInvalidationHandler([this, weak = std::weak_ptr(service)] {
      // The handler runs before the object is released.
      if (weak.lock() != nullptr) invalidationsWithObject.add();
      invalidations.add();
    });
    {
      std::lock_guard lock(mutex);
      services.push_back(service);
      accepted.push_back(c);
    }
    c->resume();
    acceptedCount.add();
    return true;
  }

  template <class P = testing::ClientProtocol>
  std::shared_ptr<Connection> connect(const std::string& name = kName) {
    auto c = Connection::create(name, {.privileged = true, .systemServiceFolder = folder});
    c->setRemoteObjectInterface(Interface::withProtocol<P>());
    c->resume();
    return c;
  }

  std::weak_ptr<RecordingService> service(std::size_t i) {
    std::lock_guard lock(mutex);
    return services.at(i);
  }
  std::shared_ptr<Connection> serverSide(std::size_t i) {
    std::lock_guard lock(mutex);
    return accepted.at(i).lock();
  }

  const posix::testing::TemporaryFolder temporary;

  std::filesystem::path folder{temporary.path()};
  std::filesystem::path socketPath = folder / kName;
  Delegate delegate;
  std::function<void(RecordingService&)> configure;
  std::atomic<bool> exportInstallerDeclaration = false;
  Counter acceptedCount;
  Counter invalidations;
  Counter invalidationsWithObject;
  std::mutex mutex;
  std::vector<std::weak_ptr<RecordingService>> services;
  std::vector<std::weak_ptr<Connection>> accepted;
  Listener listener = Listener::forSocketPath(socketPath);
};

TEST_F(Served, EveryOperationOfBothDeclarationsRoundTrips) {
  ASSERT_TRUE(listener.isValid()) << listener.error().message();
  auto outcome = std::make_shared<Outcome>();

  // The helper's own four-operation declaration.
  auto full = connect<testing::ServiceProtocol>();
  auto helperProxy = proxyOf<testing::ServiceProtocol>(full, outcome);
  ASSERT_NE(helperProxy, nullptr);
  helperProxy->setFlag(true, [outcome](bool ok, const std::optional<std::string>& m) {
    outcome->reply(status(ok, m));
  });
  ASSERT_TRUE(outcome->finished.waitFor(1));
  helperProxy->setFlag(false, [outcome](bool ok, const std::optional<std::string>& m) {
    outcome->reply(status(ok, m));
  });
  ASSERT_TRUE(outcome->finished.waitFor(2));

  // The installer's three-operation subset against the helper's four.
  auto subset = connect<testing::ClientProtocol>();
  auto installerProxy = proxyOf<testing::ClientProtocol>(subset, outcome);
  ASSERT_NE(installerProxy, nullptr);
  ping(*installerProxy, outcome);
  ASSERT_TRUE(outcome->finished.waitFor(3));
  int expected = 3;
  for (const char* name : {"alice", "b\xc3\xb6rje:"}) {
    installerProxy->store(name, [outcome](bool ok, const std::optional<std::string>& m) {
      outcome->reply(status(ok, m));
    });
    ASSERT_TRUE(outcome->finished.waitFor(++expected));
  }
  installerProxy->clear(
      [outcome](bool ok, const std::optional<std::string>& m) { outcome->reply(status(ok, m)); });
  ASSERT_TRUE(outcome->finished.waitFor(6));

  EXPECT_EQ(outcome->replyList(),
            (std::vector<std::string>{"true nil", "false ''", "KavrelHelper 1.0", "true nil",
                                      "false 'refused b\xc3\xb6rje:'", "true nil"}));
  EXPECT_TRUE(outcome->errorList().empty());
  EXPECT_EQ(service(0).lock()->calls(), (std::vector<std::string>{"setFlag 1", "setFlag 0"}));
  EXPECT_EQ(service(1).lock()->calls(),
            (std::vector<std::string>{"ping", "install alice", "install b\xc3\xb6rje:", "remove"}));
  full->invalidate();
  subset->invalidate();
}

TEST_F(Served, ProxyOnlyForTheRemoteObjectInterface) {
  auto c = connect<testing::ClientProtocol>();
  auto outcome = std::make_shared<Outcome>();
  EXPECT_EQ(proxyOf<testing::ServiceProtocol>(c, outcome), nullptr);
  auto bare = Connection::create(kName, {.privileged = true, .systemServiceFolder = folder});
  EXPECT_EQ(proxyOf<testing::ClientProtocol>(bare, outcome), nullptr);
  c->invalidate();
  bare->invalidate();
}

TEST_F(Served, DelegateSeesThePeerAsTheKernelRecordedIt) {
  std::atomic<pid_t> pid = 0;
  std::atomic<uid_t> uid = 0;
  std::atomic<bool> pidfd = false, alive = false;
  std::mutex nameMutex;
  std::string name;
  delegate.decide([&](Listener& l, const std::shared_ptr<Connection>& c) {
    EXPECT_EQ(&l, &listener);
    std::lock_guard lock(nameMutex);
    pid = c->processIdentifier();
    uid = c->effectiveUserIdentifier();
    pidfd = c->peerPidfd() >= 0;
    alive = peerStillRuns(*c);
    name = c->serviceName();
    return accept(c);
  });
  auto c = connect();
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(uid, ::geteuid());
  EXPECT_TRUE(pidfd);
  EXPECT_TRUE(alive);
  {
    std::lock_guard lock(nameMutex);
    EXPECT_EQ(name, kName);
  }
  EXPECT_EQ(c->processIdentifier(), ::getpid());  // the client knows its peer too
  c->invalidate();
}

TEST_F(Served, RefusedConnectionGetsItsErrorAndNoAnswer) {
  delegate.decide([&](Listener&, const std::shared_ptr<Connection>&) { return false; });
  auto c = connect();
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));
  EXPECT_TRUE(outcome->replyList().empty());
  ASSERT_EQ(outcome->errorList().size(), 1u);
  EXPECT_EQ(outcome->errorList()[0].code, ErrorCode::connectionInvalid);

  // A call already sent when the delegate refuses is never answered: the stream just ends.
  Counter sent;
  delegate.decide([&](Listener&, const std::shared_ptr<Connection>&) { return !sent.waitFor(1); });
  testing::RawClient raw(socketPath);
  ASSERT_TRUE(raw.send(testing::frameBytes(testing::callFrame(1, "pingWithReply:"))));
  sent.add();
  EXPECT_EQ(raw.readToEnd(), std::string());
  c->invalidate();
}

TEST_F(Served, NoDelegateRefusesEverything) {
  listener.setDelegate(nullptr);
  testing::RawClient raw(socketPath);
  (void)raw.send(
      testing::frameBytes(testing::callFrame(1, "pingWithReply:")));  // may be shut already
  EXPECT_EQ(raw.readToEnd(), std::string());
}

TEST_F(Served, MissingServiceFailsAtOnce) {
  struct Case {
    std::string name;
    bool privileged;
  };
  for (const Case& test :
       {Case{"com.kavrel.nobody", true}, Case{kName, false},
        Case{"../com.kavrel.test.service", true}, Case{"a/b", true}, Case{"", true}}) {
    SCOPED_TRACE(test.name);
    auto c = Connection::create(test.name,
                                {.privileged = test.privileged, .systemServiceFolder = folder});
    c->setRemoteObjectInterface(Interface::withProtocol<testing::ClientProtocol>());
    Counter invalidated;
    c->setInvalidationHandler([&] { invalidated.add(); });
    c->resume();
    auto outcome = std::make_shared<Outcome>();
    auto proxy = proxyOf<testing::ClientProtocol>(c, outcome);
    ping(*proxy, outcome);
    ping(*proxy, outcome);
    ASSERT_TRUE(outcome->finished.waitFor(2));
    EXPECT_TRUE(outcome->replyList().empty());
    EXPECT_EQ(outcome->errorList().size(), 2u);
    EXPECT_TRUE(invalidated.waitFor(1));
    c->invalidate();
  }
  EXPECT_EQ(acceptedCount.value(), 0);
}

TEST_F(Served, EachCallIsAnsweredExactlyOnce) {
  configure = [](RecordingService& s) {
    s.onPing = [](const PingReply& reply) {
      reply("first");
      reply("second");  // dropped
    };
  };
  auto c = connect();
  // From several threads at once on one connection: every call one answer, no more.
  constexpr std::size_t kThreads = 4, kCalls = 50;
  auto outcome = std::make_shared<Outcome>();
  auto proxy = proxyOf<testing::ClientProtocol>(c, outcome);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < kCalls; ++i) ping(*proxy, outcome);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(outcome->finished.waitFor(static_cast<int>(kThreads * kCalls)));
  c->invalidate();
  ASSERT_TRUE(invalidations.waitFor(1));
  EXPECT_EQ(outcome->replyList(), std::vector<std::string>(kThreads * kCalls, "first"));
  EXPECT_TRUE(outcome->errorList().empty());
}

TEST_F(Served, ReplyMaySendLaterFromAnotherThread) {
  std::vector<std::thread> repliers;
  std::mutex repliersMutex;
  configure = [&](RecordingService& s) {
    s.onPing = [&](PingReply reply) {
      std::lock_guard lock(repliersMutex);
      repliers.emplace_back([reply = std::move(reply)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply("later");
      });
    };
  };
  auto c = connect();
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));
  EXPECT_EQ(outcome->replyList(), std::vector<std::string>{"later"});
  c->invalidate();
  std::lock_guard lock(repliersMutex);
  for (auto& t : repliers) t.join();
}

// ... and on at most two threads, more calls than one turn takes included: the one that
// accepted the connection, and the one it moves to when it calls again after its first turn.
TEST_F(Served, CallsOfOneConnectionArriveInOrderOneAtATime) {
  std::atomic<int> inside = 0, overlaps = 0;
  std::mutex threadsMutex;
  std::set<std::thread::id> threads;
  configure = [&](RecordingService& s) {
    s.onInstall = [&](const std::string&, const StatusReply& reply) {
      {
        std::lock_guard lock(threadsMutex);
        threads.insert(std::this_thread::get_id());
      }
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      inside.fetch_sub(1);
      reply(true, std::nullopt);
    };
  };
  auto c = connect();
  auto outcome = std::make_shared<Outcome>();
  auto proxy = proxyOf<testing::ClientProtocol>(c, outcome);
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    proxy->store("u" + std::to_string(i), [outcome](bool ok, const std::optional<std::string>& m) {
      outcome->reply(status(ok, m));
    });
    expected.push_back("install u" + std::to_string(i));
  }
  ASSERT_TRUE(outcome->finished.waitFor(40));
  EXPECT_EQ(service(0).lock()->calls(), expected);
  EXPECT_EQ(overlaps, 0);
  std::lock_guard lock(threadsMutex);
  EXPECT_LE(threads.size(), 2u);
  c->invalidate();
}

TEST_F(Served, SlowCallDoesNotHoldUpAnotherConnection) {
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  Counter slowEntered;
  configure = [&](RecordingService& s) {
    s.onInstall = [&](const std::string&, const StatusReply& reply) {
      slowEntered.add();
      std::unique_lock lock(gate);
      opened.wait(lock, [&] { return open; });
      reply(true, std::nullopt);
    };
  };
  auto slow = connect();
  auto slowOutcome = std::make_shared<Outcome>();
  proxyOf<testing::ClientProtocol>(slow, slowOutcome)
      ->store("alice", [slowOutcome](bool ok, const std::optional<std::string>& m) {
        slowOutcome->reply(status(ok, m));
      });
  ASSERT_TRUE(slowEntered.waitFor(1));

  auto quick = connect();
  auto quickOutcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(quick, quickOutcome), quickOutcome);
  ASSERT_TRUE(quickOutcome->finished.waitFor(1));
  EXPECT_EQ(slowOutcome->finished.value(), 0);  // still inside the slow call

  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(slowOutcome->finished.waitFor(1));
  EXPECT_EQ(slowOutcome->replyList(), std::vector<std::string>{"true nil"});
  slow->invalidate();
  quick->invalidate();
}

// While nothing is slow one thread accepts every connection, so that a client's next
// connection waits for the thread tearing its last one down instead of waking another. A
// connection that stays and calls again leaves that thread, so that its calls never hold up
// accepting.
TEST_F(Served, OneThreadAcceptsWhileNothingIsSlowAndAConnectionThatStaysLeavesIt) {
  std::mutex threadsMutex;
  std::set<std::thread::id> checkedOn;
  std::vector<std::thread::id> pingedOn;
  delegate.decide([&](Listener&, const std::shared_ptr<Connection>& c) {
    auto service = std::make_shared<RecordingService>();
    service->onPing = [&](const PingReply& reply) {
      {
        std::lock_guard lock(threadsMutex);
        pingedOn.push_back(std::this_thread::get_id());
      }
      reply("KavrelHelper 1.0");
    };
    {
      std::lock_guard lock(threadsMutex);
      checkedOn.insert(std::this_thread::get_id());
    }
    // No invalidation handler: its end has nothing that could be slow.
    c->setExportedInterface(Interface::withProtocol<testing::ServiceProtocol>());
    c->setExportedObject(service);
    c->resume();
    return true;
  });
  const auto pingOn = [](const std::shared_ptr<Connection>& c) {
    auto outcome = std::make_shared<Outcome>();
    ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
    return outcome->finished.waitFor(1) && outcome->replyList().size() == 1;
  };
  for (int i = 0; i < 20; ++i) {
    auto c = connect();
    ASSERT_TRUE(pingOn(c));
    c->invalidate();
  }
  auto staying = connect();
  ASSERT_TRUE(pingOn(staying));
  ASSERT_TRUE(pingOn(staying));
  std::lock_guard lock(threadsMutex);
  EXPECT_EQ(checkedOn.size(), 1u);
  ASSERT_EQ(pingedOn.size(), 22u);
  EXPECT_NE(pingedOn[21], *checkedOn.begin());
  staying->invalidate();
}

// How a connection can end; each must run the handler once and then drop the object.
enum class Ending {
  clientInvalidates,
  clientInvalidatesAndLetsGo,
  serverInvalidates,
  serviceInvalidatesInCall
};

void PrintTo(Ending ending, std::ostream* out) {
  constexpr const char* names[] = {"clientInvalidates", "clientInvalidatesAndLetsGo",
                                   "serverInvalidates", "serviceInvalidatesInCall"};
  *out << names[static_cast<int>(ending)];
}

class EndsOnce : public Served, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndsOnce, InvalidationHandlerRunsOnceThenTheObjectGoes) {
  if (GetParam() == Ending::serviceInvalidatesInCall) {
    configure = [](RecordingService& s) {
      s.onPing = [&s](const PingReply& reply) {
        reply("bye");
        s.connection->invalidate();
      };
    };
  }
  auto c = connect();
  Counter clientInvalidated;
  c->setInvalidationHandler([&] { clientInvalidated.add(); });
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));
  std::weak_ptr<RecordingService> weak = service(0);
  if (GetParam() != Ending::serviceInvalidatesInCall) {
    ASSERT_NE(weak.lock(), nullptr);  // alive: it and its connection hold each other
  }

  switch (GetParam()) {
    case Ending::clientInvalidates:
      c->invalidate();
      break;
    case Ending::clientInvalidatesAndLetsGo:
      c->invalidate();
      c.reset();
      break;
    case Ending::serverInvalidates:
      serverSide(0)->invalidate();
      break;
    case Ending::serviceInvalidatesInCall:
      break;
  }
  ASSERT_TRUE(invalidations.waitFor(1));
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&] { return serverSide(0) == nullptr; }));
  EXPECT_EQ(invalidations.value(), 1);
  EXPECT_EQ(invalidationsWithObject.value(), 1);
  EXPECT_TRUE(clientInvalidated.waitFor(1));
  EXPECT_EQ(clientInvalidated.value(), 1);
  if (c) c->invalidate();  // a second invalidate changes nothing
  EXPECT_EQ(clientInvalidated.value(), 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndsOnce,
                         ::testing::Values(Ending::clientInvalidates,
                                           Ending::clientInvalidatesAndLetsGo,
                                           Ending::serverInvalidates,
                                           Ending::serviceInvalidatesInCall));

TEST_F(Served, KilledClientEndsItsConnectionOnce) {
  std::atomic<pid_t> peerPid = 0;  // written before a reply that only the other process sees
  delegate.decide([&](Listener&, const std::shared_ptr<Connection>& c) {
    peerPid = c->processIdentifier();
    return accept(c);
  });
  testing::Peer client({"ping", folder.string(), kName});
  ASSERT_EQ(client.readLine(), "KavrelHelper 1.0");
  EXPECT_EQ(peerPid, client.pid());
  auto server = serverSide(0);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(peerStillRuns(*server));

  client.killAndReap();
  ASSERT_TRUE(invalidations.waitFor(1));
  EXPECT_FALSE(peerStillRuns(*server));
  EXPECT_EQ(server->processIdentifier(), peerPid);  // kept, but no longer trusted
  std::weak_ptr<RecordingService> weak = service(0);
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(invalidations.value(), 1);
}

// The connection belongs to the process that opened it: a process that got hold of the
// socket (here a child that inherited it) cannot keep it, or what hangs on it, alive.
TEST_F(Served, ConnectionEndsWithItsClientProcessWhoeverHoldsTheSocket) {
  testing::Peer client({"share", folder.string(), kName});
  ASSERT_EQ(client.readLine(), "KavrelHelper 1.0");
  const std::optional<std::string> holderLine = client.readLine();
  ASSERT_TRUE(holderLine.has_value() && holderLine->starts_with("holder "));
  const pid_t holder = std::stoi(holderLine->substr(7));
  ASSERT_GT(holder, 0);
  auto server = serverSide(0);
  ASSERT_NE(server, nullptr);
  std::weak_ptr<RecordingService> weak = service(0);
  EXPECT_EQ(invalidations.value(), 0);

  client.killAndReap();
  EXPECT_TRUE(invalidations.waitFor(1));
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(invalidations.value(), 1);
  EXPECT_EQ(::kill(holder, 0), 0);  // the holder still runs, and still has the socket
  (void)::kill(holder, SIGKILL);
}

TEST_F(Served, LateReplyAfterInvalidateOrGivingUpIsHarmless) {
  std::mutex heldMutex;
  std::vector<PingReply> held;
  Counter holding;
  configure = [&](RecordingService& s) {
    s.onPing = [&](PingReply reply) {
      {
        std::lock_guard lock(heldMutex);
        held.push_back(std::move(reply));
      }
      holding.add();
    };
  };
  // One caller invalidates while waiting, the other gives up and drops everything.
  auto outcome = std::make_shared<Outcome>();
  auto first = connect();
  ping(*proxyOf<testing::ClientProtocol>(first, outcome), outcome);
  auto second = connect();
  ping(*proxyOf<testing::ClientProtocol>(second, outcome), outcome);
  ASSERT_TRUE(holding.waitFor(2));
  first->invalidate();
  ASSERT_TRUE(outcome->finished.waitFor(1));  // the waiting call's error
  second->invalidate();
  second.reset();
  ASSERT_TRUE(outcome->finished.waitFor(2));
  ASSERT_TRUE(invalidations.waitFor(2));

  std::lock_guard lock(heldMutex);
  for (PingReply& reply : held) reply("too late");
  EXPECT_TRUE(outcome->replyList().empty());
  EXPECT_EQ(outcome->errorList().size(), 2u);
}

// The one blocking call: the reply's answer, the error's at once, nothing after the
// deadline (and a reply later than that goes nowhere), nothing at once without a proxy.
TEST_F(Served, CallAndWaitEndsAtTheAnswerTheErrorOrTheDeadline) {
  using P = testing::ClientProtocol;
  const auto pinging = [](P& proxy, const AwaitedReply<std::string>& answer) {
    proxy.ping([answer](std::string text) { answer("reply " + text); });
  };
  const auto asText = [](const Error& e) { return "error " + e.description; };
  const auto ask = [&](Connection& c, std::chrono::duration<double> within = testing::kPatience) {
    return callAndWait<P, std::string>(c, within, asText, pinging);
  };

  auto answered = connect();
  EXPECT_EQ(ask(*answered), "reply KavrelHelper 1.0");

  auto refused = connect();
  refused->invalidate();
  // Waiting out this limit would time the test out: the error ends the wait.
  const std::optional<std::string> failed = ask(*refused, std::chrono::hours(24));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("error ")) << *failed;
  // The service still takes that connection, and reads the configuration as it does.
  ASSERT_TRUE(acceptedCount.waitFor(2));

  std::mutex heldMutex;
  std::vector<PingReply> held;
  configure = [&](RecordingService& s) {
    s.onPing = [&](PingReply reply) {
      std::lock_guard lock(heldMutex);
      held.push_back(std::move(reply));
    };
  };
  auto unanswered = connect();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(*unanswered, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  {
    std::lock_guard lock(heldMutex);
    ASSERT_EQ(held.size(), 1u);
    held[0]("too late");
  }
  // The connection still serves what comes next.
  configure = nullptr;
  EXPECT_EQ(ask(*connect()), "reply KavrelHelper 1.0");

  auto other = connect<testing::ServiceProtocol>();
  EXPECT_EQ(ask(*other), std::nullopt);
}

// Between blocking calls the client's socket is quiet in the loop; a call whose reply no
// caller reads, and the service's end, still reach the client.
TEST_F(Served, AfterABlockingCallTheLoopStillReadsRepliesAndTheEnd) {
  using P = testing::ClientProtocol;
  const auto ask = [](Connection& c) {
    return callAndWait<P, std::string>(
        c, testing::kPatience, [](const Error& e) { return "error " + e.description; },
        [](P& proxy, const AwaitedReply<std::string>& answer) {
          proxy.ping([answer](std::string text) { answer("reply " + text); });
        });
  };
  auto c = connect();
  Counter clientInvalidated;
  c->setInvalidationHandler([&] { clientInvalidated.add(); });
  EXPECT_EQ(ask(*c), "reply KavrelHelper 1.0");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto outcome = std::make_shared<Outcome>();
    ping(*proxyOf<P>(c, outcome), outcome);
    ASSERT_TRUE(outcome->finished.waitFor(1));
    EXPECT_EQ(outcome->replyList().size(), 1u);
    EXPECT_EQ(ask(*c), "reply KavrelHelper 1.0");
  }
  ASSERT_TRUE(acceptedCount.waitFor(1));
  serverSide(0)->invalidate();
  ASSERT_TRUE(clientInvalidated.waitFor(1));
  EXPECT_EQ(ask(*c).value_or("").substr(0, 6), "error ");
}

TEST_F(Served, ListenerInvalidateTurnsNewClientsAway) {
  auto before = connect();
  ASSERT_TRUE(acceptedCount.waitFor(1));
  listener.invalidate();
  auto after = connect();
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(after, outcome), outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));
  EXPECT_EQ(outcome->errorList().size(), 1u);

  // The connection accepted before goes on.
  auto still = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(before, still), still);
  ASSERT_TRUE(still->finished.waitFor(1));
  EXPECT_EQ(still->replyList(), std::vector<std::string>{"KavrelHelper 1.0"});
  before->invalidate();
  after->invalidate();
}

// Once invalidate() returns the delegate is never called again, so its owner may destroy it.
TEST_F(Served, ListenerInvalidateWaitsForTheDelegateCallInProgress) {
  // Shared with the delegate, which a faulty invalidate() would leave running past the test.
  struct Progress {
    Counter asked, released, invalidateReturned;
    std::atomic<bool> delegateReturnedFirst = false;
  };
  auto progress = std::make_shared<Progress>();
  delegate.decide([progress](Listener&, const std::shared_ptr<Connection>&) {
    progress->asked.add();
    (void)progress->released.waitFor(1);
    progress->delegateReturnedFirst = progress->invalidateReturned.value() == 0;
    return false;
  });
  auto c = connect();
  ASSERT_TRUE(progress->asked.waitFor(1));
  std::thread invalidating([&] {
    listener.invalidate();
    progress->invalidateReturned.add();
  });
  // While the delegate is held, invalidate() must not return; one that does not wait
  // returns well within this second.
  EXPECT_FALSE(progress->invalidateReturned.waitFor(1, std::chrono::seconds(1)));
  progress->released.add();
  invalidating.join();
  EXPECT_TRUE(progress->delegateReturnedFirst);
  c->invalidate();
}

TEST_F(Served, ReplyThatCannotBeEncodedEndsTheConnectionInsteadOfBeingCut) {
  const std::string tooLarge(wire::kMaxFrameBody, 'x');
  const std::string notUtf8 = "caf\xc3(";
  int ended = 0;
  for (const std::string* text : {&tooLarge, &notUtf8}) {
    configure = [text](RecordingService& s) {
      s.onPing = [text](const PingReply& reply) { reply(*text); };
    };
    auto c = connect();
    auto outcome = std::make_shared<Outcome>();
    ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
    ASSERT_TRUE(outcome->finished.waitFor(1));
    EXPECT_TRUE(outcome->replyList().empty());
    EXPECT_EQ(outcome->errorList().size(), 1u);
    EXPECT_TRUE(invalidations.waitFor(++ended));
    c->invalidate();
  }
}

TEST(ListenerPath, IsFreeAgainOnceTheListenerGoesThoughConnectionsLive) {
  const posix::testing::TemporaryFolder temporary;
  const std::filesystem::path folder{temporary.path()};
  const auto path = folder / kName;
  class Keep final : public ListenerDelegate {
   public:
    bool shouldAcceptNewConnection(Listener&, std::shared_ptr<Connection> c) override {
      c->setExportedInterface(Interface::withProtocol<testing::ServiceProtocol>());
      c->setExportedObject(std::make_shared<RecordingService>());
      c->resume();
      accepted.add();
      return true;
    }
    Counter accepted;
  } delegate;
  auto client = [&] {
    auto c = Connection::create(kName, {.privileged = true, .systemServiceFolder = folder});
    c->setRemoteObjectInterface(Interface::withProtocol<testing::ClientProtocol>());
    c->resume();
    return c;
  };
  std::shared_ptr<Connection> first;
  {
    Listener listener = Listener::forSocketPath(path);
    listener.setDelegate(&delegate);
    listener.resume();
    first = client();
    ASSERT_TRUE(delegate.accepted.waitFor(1));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  Listener again = Listener::forSocketPath(path);
  ASSERT_TRUE(again.isValid()) << again.error().message();
  again.setDelegate(&delegate);
  again.resume();
  auto second = client();
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(second, outcome), outcome);
  ping(*proxyOf<testing::ClientProtocol>(first, outcome), outcome);  // still served
  ASSERT_TRUE(outcome->finished.waitFor(2));
  EXPECT_EQ(outcome->replyList().size(), 2u);
  first->invalidate();
  second->invalidate();
  std::filesystem::remove_all(folder);
}

// Frames a misbehaving client may send; each ends only its own connection.
struct BadInput {
  const char* what;
  std::string bytes;
  bool thenEndStream = false;
  bool installerExport = false;  // export the installer's declaration, not the helper's
};

std::string lengthPrefix(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

std::vector<BadInput> badInputs() {
  using testing::callFrame;
  using testing::frameBytes;
  const std::string goodPing = frameBytes(callFrame(1, "pingWithReply:"));
  return {
      {"unknown kind", lengthPrefix(10) + std::string("\x09", 1) + std::string(9, '\0')},
      {"truncated", goodPing.substr(0, goodPing.size() - 2), true},
      {"oversized", lengthPrefix(wire::kMaxFrameBody + 1)},
      {"unknown selector", frameBytes(callFrame(1, "pingWithReply"))},
      {"selector the exported interface lacks", frameBytes(callFrame(1, "setFlag:reply:", {true})),
       false, true},
      {"wrong argument type", frameBytes(callFrame(1, "storeName:reply:", {true}))},
      {"nil for a bool", frameBytes(callFrame(1, "setFlag:reply:", {std::monostate{}}))},
      {"extra argument", frameBytes(callFrame(1, "pingWithReply:", {std::string("x")}))},
      {"missing argument", frameBytes(callFrame(1, "setFlag:reply:"))},
      {"reply sent to a service",
       frameBytes(wire::Frame{wire::Kind::Reply, 1, {}, {std::string("x")}})},
  };
}

void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.what;
}

class BadFrames : public Served, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadFrames, EndOnlyTheirOwnConnection) {
  exportInstallerDeclaration = GetParam().installerExport;
  auto good = connect();
  auto outcome = std::make_shared<Outcome>();
  auto proxy = proxyOf<testing::ClientProtocol>(good, outcome);
  ping(*proxy, outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));

  testing::RawClient raw(socketPath);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(acceptedCount.waitFor(2));
  (void)raw.send(GetParam().bytes);
  if (GetParam().thenEndStream) raw.endWriting();
  EXPECT_EQ(raw.readToEnd(), std::string());  // no answer, just the end
  ASSERT_TRUE(invalidations.waitFor(1));
  EXPECT_TRUE(eventually([&] { return service(1).expired(); }));

  // The process and the other connection go on.
  ping(*proxy, outcome);
  ASSERT_TRUE(outcome->finished.waitFor(2));
  EXPECT_EQ(outcome->replyList(),
            (std::vector<std::string>{"KavrelHelper 1.0", "KavrelHelper 1.0"}));
  EXPECT_EQ(invalidations.value(), 1);
  good->invalidate();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFrames, ::testing::ValuesIn(badInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& param) {
                           std::string name = param.param.what;
                           std::ranges::replace(name, ' ', '_');
                           return name;
                         });

// A peer that sends calls and never reads the replies cannot make the service hold them:
// past one largest frame's worth, or once they have waited too long, its connection ends.
TEST_F(Served, PeerThatDoesNotReadItsRepliesIsEnded) {
  auto good = connect();
  auto outcome = std::make_shared<Outcome>();
  auto proxy = proxyOf<testing::ClientProtocol>(good, outcome);
  for (const std::size_t pings : {std::size_t{10'000}, std::size_t{60'000}}) {
    SCOPED_TRACE(pings);  // waiting too long, then too much
    const int before = invalidations.value();
    testing::RawClient raw(socketPath);
    std::string calls;
    for (std::size_t i = 0; i < pings; ++i) {
      calls += testing::frameBytes(testing::callFrame(i + 1, "pingWithReply:"));
    }
    (void)raw.send(calls);  // the service may end it before all is sent
    EXPECT_TRUE(invalidations.waitFor(before + 1));
    ping(*proxy, outcome);
    EXPECT_TRUE(outcome->finished.waitFor(before + 1));
  }
  EXPECT_EQ(outcome->replyList().size(), 2u);
  good->invalidate();
}

// A nil passed for a string argument is no fault of the peer: it arrives as the empty string
// and the call is answered.
TEST_F(Served, NilForAStringArgumentArrivesAsTheEmptyString) {
  testing::RawClient raw(socketPath);
  ASSERT_TRUE(
      raw.send(testing::frameBytes(testing::callFrame(7, "storeName:reply:", {std::monostate{}}))));
  raw.endWriting();
  const std::optional<std::string> answer = raw.readToEnd();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, testing::frameBytes(
                         wire::Frame{wire::Kind::Reply, 7, {}, {false, std::string("refused ")}}));
  EXPECT_EQ(service(0).lock() == nullptr ? std::vector<std::string>{"install "}
                                         : service(0).lock()->calls(),
            std::vector<std::string>{"install "});
}

// A raw service that answers the first call with the given bytes; the client must drop it.
TEST(BadReplies, EndTheClientConnectionWithAnError) {
  const std::string okReply =
      testing::frameBytes(wire::Frame{wire::Kind::Reply, 1, {}, {std::string("x")}});
  struct Case {
    const char* what;
    std::string bytes;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"wrong reply type", testing::frameBytes(wire::Frame{wire::Kind::Reply, 1, {}, {true}}),
       ErrorCode::replyInvalid},
      {"unknown call id",
       testing::frameBytes(wire::Frame{wire::Kind::Reply, 7, {}, {std::string("x")}}),
       ErrorCode::connectionInvalid},
      {"call sent to a client", testing::frameBytes(testing::callFrame(1, "pingWithReply:")),
       ErrorCode::connectionInvalid},
      {"garbage", std::string("\x05\x00\x00\x00\xff\xff\xff\xff\xff", 9),
       ErrorCode::connectionInvalid},
  };
  const posix::testing::TemporaryFolder temporary;
  const std::filesystem::path folder{temporary.path()};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const auto path = folder / "raw";
    std::error_code error;
    posix::UniqueFd listening = detail::listenAt(path, error);
    ASSERT_TRUE(listening) << error.message();
    std::thread server([&] {
      const posix::UniqueFd fd = detail::acceptFrom(listening.get());
      std::byte buffer[256];
      (void)detail::receiveSome(fd.get(), buffer);
      (void)detail::sendAll(fd.get(), test.bytes);
      // Never delivered: the connection is gone by then.
      (void)detail::sendAll(fd.get(), okReply);
      std::byte rest[64];
      while (detail::receiveSome(fd.get(), rest) > 0) {
      }
    });
    auto c = Connection::create("raw", {.privileged = true, .systemServiceFolder = folder});
    c->setRemoteObjectInterface(Interface::withProtocol<testing::ClientProtocol>());
    Counter invalidated;
    c->setInvalidationHandler([&] { invalidated.add(); });
    c->resume();
    auto outcome = std::make_shared<Outcome>();
    ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
    ASSERT_TRUE(invalidated.waitFor(1));
    ASSERT_TRUE(outcome->finished.waitFor(1));
    EXPECT_TRUE(outcome->replyList().empty());
    ASSERT_EQ(outcome->errorList().size(), 1u);
    EXPECT_EQ(outcome->errorList()[0].code, test.code);
    c->invalidate();
    server.join();
    listening.reset();
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(folder);
}

// --- the system failing under the runtime, through the injected failures of platform/posix ---

struct AcceptFailure {
  const char* name;
  int error;
  bool served;  // the client is served all the same; else accepting ends
  friend void PrintTo(const AcceptFailure& failure, std::ostream* out) { *out << failure.name; }
};

class AcceptFails : public Served, public ::testing::WithParamInterface<AcceptFailure> {};

TEST_P(AcceptFails, BacksOffRetriesOrEndsAccepting) {
  const posix::InjectedFailure failure(posix::Call::accept, GetParam().error);
  auto c = connect();
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));
  EXPECT_EQ(failure.failed(), 1);
  if (GetParam().served) {
    EXPECT_EQ(outcome->replyList(), std::vector<std::string>{"KavrelHelper 1.0"});
  } else {
    // The client that was waiting is turned away, and so is every later one, at once.
    EXPECT_TRUE(outcome->replyList().empty());
    EXPECT_EQ(acceptedCount.value(), 0);
    EXPECT_FALSE(testing::RawClient(socketPath).connected());
  }
  c->invalidate();
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptFails,
                         ::testing::Values(AcceptFailure{"out_of_descriptors", EMFILE, true},
                                           AcceptFailure{"system_out_of_descriptors", ENFILE, true},
                                           AcceptFailure{"client_gave_up", ECONNABORTED, true},
                                           AcceptFailure{"socket_unusable", EINVAL, false},
                                           AcceptFailure{"not_a_socket", ENOTSOCK, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// How a process other than the one that connected comes to speak on its socket.
enum class Taken { inheritedByAChild, takenWithPidfdGetfd };

void PrintTo(Taken taken, std::ostream* out) {
  *out << (taken == Taken::inheritedByAChild ? "inherited_by_a_child" : "taken_with_pidfd_getfd");
}

class ForeignSender : public Served, public ::testing::WithParamInterface<Taken> {};

// The peer is checked, not its socket: a frame written by any other process ends the
// connection unanswered, whatever the peer itself sent before.
TEST_P(ForeignSender, EndsTheConnectionUnanswered) {
  const std::string ping = testing::frameBytes(testing::callFrame(1, "pingWithReply:"));
  const std::string pong =
      testing::frameBytes(wire::Frame{wire::Kind::Reply, 1, {}, {std::string("KavrelHelper 1.0")}});
  const std::string foreign = testing::frameBytes(testing::callFrame(2, "pingWithReply:"));
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const posix::UniqueFd goRead(go[0]), goWrite(go[1]);
  // Started before the connection exists when it takes the socket, so it holds no copy of it.
  std::optional<testing::RawClient> raw;
  const auto sendFrom = [&](int fd) {
    char ready;
    if (::read(goRead.get(), &ready, 1) != 1) ::_exit(3);
    if (GetParam() == Taken::takenWithPidfdGetfd) {
      const int parent = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
      fd = parent < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, parent, fd, 0));
    }
    const bool sent = fd >= 0 && ::send(fd, foreign.data(), foreign.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(foreign.size());
    ::_exit(sent ? 0 : 4);
  };
  pid_t child = -1;
  if (GetParam() == Taken::takenWithPidfdGetfd) {
    child = ::fork();
    if (child == 0) sendFrom(100);  // the number it will have, passed through the pipe below
  }
  raw.emplace(socketPath);
  ASSERT_TRUE(raw->connected());
  if (GetParam() == Taken::takenWithPidfdGetfd) {
    ASSERT_EQ(::dup2(raw->fd(), 100), 100);  // a number the child knows
  } else {
    child = ::fork();
    if (child == 0) sendFrom(raw->fd());
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(raw->send(ping));
  std::string answered(pong.size(), '\0');
  ASSERT_EQ(::recv(raw->fd(), answered.data(), answered.size(), MSG_WAITALL),
            static_cast<ssize_t>(pong.size()));
  EXPECT_EQ(answered, pong);

  ASSERT_EQ(::write(goWrite.get(), "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (GetParam() == Taken::takenWithPidfdGetfd) ::close(100);
  EXPECT_EQ(raw->readToEnd(), "");
  EXPECT_TRUE(invalidations.waitFor(1));
  if (auto recorded = service(0).lock()) {
    EXPECT_EQ(recorded->calls(), std::vector<std::string>{"ping"});
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ForeignSender,
                         ::testing::Values(Taken::inheritedByAChild, Taken::takenWithPidfdGetfd));

// Without the kernel's word on who connected, the delegate sees no pid, user or pidfd, so a
// check that relies on them refuses; without the pid the runtime answers no frame either.
TEST_F(Served, DelegateSeesNoPeerWhenTheKernelCannotTell) {
  struct Seen {
    pid_t pid = 0;
    uid_t uid = 0;
    int pidfd = 0;
    bool alive = true;
  };
  std::mutex seenMutex;
  Seen seen;
  delegate.decide([&](Listener&, const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(seenMutex);
      seen = {c->processIdentifier(), c->effectiveUserIdentifier(), c->peerPidfd(),
              peerStillRuns(*c)};
    }
    return accept(c);
  });
  for (const posix::Call call : {posix::Call::peerCredentials, posix::Call::peerPidfd}) {
    SCOPED_TRACE(static_cast<int>(call));
    // A raw client asks the kernel nothing, so the first asking is the service's.
    const posix::InjectedFailure failure(call, ENOBUFS);
    testing::RawClient raw(socketPath);
    ASSERT_TRUE(raw.send(testing::frameBytes(testing::callFrame(1, "pingWithReply:"))));
    raw.endWriting();
    // A frame cannot be bound to a process nobody named: without the pid nothing is
    // answered.
    EXPECT_EQ(raw.readToEnd(),
              call == posix::Call::peerCredentials
                  ? ""
                  : testing::frameBytes(
                        wire::Frame{wire::Kind::Reply, 1, {}, {std::string("KavrelHelper 1.0")}}));
    EXPECT_EQ(failure.failed(), 1);
    std::lock_guard lock(seenMutex);
    if (call == posix::Call::peerCredentials) {
      EXPECT_LT(seen.pid, 0);
      EXPECT_EQ(seen.uid, static_cast<uid_t>(-1));
    } else {
      EXPECT_EQ(seen.pid, ::getpid());
      EXPECT_LT(seen.pidfd, 0);
    }
    EXPECT_FALSE(seen.alive);
  }
}

// A connection that cannot join the event loop is ended at once, its handler run and its
// place given back, and the runtime serves the next one.
TEST_F(Served, ConnectionThatCannotBeWatchedEndsCleanly) {
  auto good = connect();
  auto outcome = std::make_shared<Outcome>();
  auto proxy = proxyOf<testing::ClientProtocol>(good, outcome);
  ping(*proxy, outcome);  // the loop and its clocks are up before the failure is set
  ASSERT_TRUE(outcome->finished.waitFor(1));
  {
    const posix::InjectedFailure failure(posix::Call::watch, ENOSPC);
    testing::RawClient raw(socketPath);
    ASSERT_TRUE(raw.connected());
    // The service may have ended it already.
    (void)raw.send(testing::frameBytes(testing::callFrame(1, "pingWithReply:")));
    EXPECT_EQ(raw.readToEnd(), std::string());
    EXPECT_EQ(failure.failed(), 1);
  }
  ASSERT_TRUE(invalidations.waitFor(1));
  EXPECT_TRUE(eventually([&] { return service(1).expired(); }));
  ping(*proxy, outcome);
  ASSERT_TRUE(outcome->finished.waitFor(2));
  EXPECT_EQ(outcome->replyList(),
            (std::vector<std::string>{"KavrelHelper 1.0", "KavrelHelper 1.0"}));
  EXPECT_EQ(invalidations.value(), 1);
  good->invalidate();
}

// A connection that calls again after its first turn but cannot move off the accepting
// thread is served where it is.
TEST_F(Served, AConnectionThatCannotMoveIsServedWhereItIs) {
  Counter sent;
  delegate.decide([&](Listener&, const std::shared_ptr<Connection>& c) {
    // Its first call has come, so its first turn reads it.
    EXPECT_TRUE(sent.waitFor(1));
    return accept(c);
  });
  auto c = connect();
  auto outcome = std::make_shared<Outcome>();
  auto proxy = proxyOf<testing::ClientProtocol>(c, outcome);
  ping(*proxy, outcome);
  sent.add();
  ASSERT_TRUE(outcome->finished.waitFor(1));
  {
    const posix::InjectedFailure failure(posix::Call::watch, ENOSPC);
    ping(*proxy, outcome);
    ASSERT_TRUE(outcome->finished.waitFor(2));
    EXPECT_EQ(failure.failed(), 1);
  }
  ping(*proxy, outcome);
  ASSERT_TRUE(outcome->finished.waitFor(3));
  EXPECT_EQ(outcome->replyList(), std::vector<std::string>(3, "KavrelHelper 1.0"));
  EXPECT_EQ(invalidations.value(), 0);
  c->invalidate();
}

// When the pool can get no further thread, the threads it has do the work.
TEST_F(Served, NoNewThreadStillServesEveryConnection) {
  const posix::InjectedFailure failure(posix::Call::startThread, EAGAIN, 1, 1'000'000);
  std::vector<std::shared_ptr<Connection>> clients;
  auto outcome = std::make_shared<Outcome>();
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connect());
    ping(*proxyOf<testing::ClientProtocol>(clients.back(), outcome), outcome);
  }
  ASSERT_TRUE(outcome->finished.waitFor(8));
  EXPECT_EQ(outcome->replyList(), std::vector<std::string>(8, "KavrelHelper 1.0"));
  for (const auto& c : clients) c->invalidate();
  EXPECT_TRUE(invalidations.waitFor(8));
}

// A reply that cannot be sent (the client has gone, the socket is broken) ends the
// connection once, and the client learns of it.
TEST_F(Served, ReplyThatCannotBeSentEndsTheConnection) {
  auto c = connect();
  Counter clientInvalidated;
  c->setInvalidationHandler([&] { clientInvalidated.add(); });
  auto outcome = std::make_shared<Outcome>();
  {
    // The client's call is the first send, the service's reply the second.
    const posix::InjectedFailure failure(posix::Call::send, EPIPE, 2);
    ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
    ASSERT_TRUE(outcome->finished.waitFor(1));
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_TRUE(outcome->replyList().empty());
  ASSERT_EQ(outcome->errorList().size(), 1u);
  EXPECT_EQ(outcome->errorList()[0].code, ErrorCode::connectionInvalid);
  ASSERT_TRUE(invalidations.waitFor(1));
  EXPECT_TRUE(clientInvalidated.waitFor(1));
  EXPECT_TRUE(eventually([&] { return service(0).expired(); }));
  EXPECT_EQ(invalidations.value(), 1);
}

// A listener whose socket cannot join the event loop turns clients away at once instead of
// leaving them in its backlog.
TEST(ListenerLoop, SocketThatCannotBeWatchedRefusesClientsAtOnce) {
  const posix::testing::TemporaryFolder temporary;
  const std::filesystem::path path = std::filesystem::path(temporary.path()) / kName;
  Listener listener = Listener::forSocketPath(path);
  ASSERT_TRUE(listener.isValid());
  (void)detail::EventLoop::instance();  // its own descriptors join it before the failure is set
  {
    const posix::InjectedFailure failure(posix::Call::watch, ENOMEM);
    listener.resume();
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_TRUE(listener.error());
  auto c = Connection::create(kName, {.privileged = true, .systemServiceFolder = temporary.path()});
  c->setRemoteObjectInterface(Interface::withProtocol<testing::ClientProtocol>());
  c->resume();
  auto outcome = std::make_shared<Outcome>();
  ping(*proxyOf<testing::ClientProtocol>(c, outcome), outcome);
  ASSERT_TRUE(outcome->finished.waitFor(1));
  ASSERT_EQ(outcome->errorList().size(), 1u);
  EXPECT_NE(outcome->errorList()[0].description.find("no service is registered"), std::string::npos)
      << outcome->errorList()[0].description;
}

// A descriptor watched quiet is left to its watcher: bytes waiting wake no thread until it is
// armed, while a hang-up is still reported.
TEST(EventLoopWatch, QuietDescriptorWaitsForRearmButReportsAHangUp) {
  for (const bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "hang-up" : "bytes");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    posix::UniqueFd watched(ends[0]), peer(ends[1]);
    ASSERT_EQ(::write(peer.get(), "x", 1), 1);
    if (hangUp) peer.reset();
    auto reports = std::make_shared<Counter>();
    auto seen = std::make_shared<std::atomic<std::uint32_t>>(0);
    detail::EventLoop& loop = detail::EventLoop::instance();
    const detail::EventLoop::Token token =
        loop.watch(watched.get(), 0, detail::EventLoop::Arming::oneShot,
                   [reports, seen](std::uint32_t events) {
                     *seen = events;
                     reports->add();
                   });
    ASSERT_NE(token, 0u);
    if (hangUp) {
      ASSERT_TRUE(reports->waitFor(1));
      EXPECT_TRUE((seen->load() & EPOLLHUP) != 0);
    } else {
      EXPECT_FALSE(reports->waitFor(1, std::chrono::milliseconds(200)));
      ASSERT_TRUE(loop.rearm(token, watched.get(), EPOLLIN, detail::EventLoop::Arming::oneShot));
      ASSERT_TRUE(reports->waitFor(1));
      EXPECT_TRUE((seen->load() & EPOLLIN) != 0);
    }
    loop.unwatch(token, watched.get());
    EXPECT_EQ(reports->value(), 1);
  }
}

// A descriptor that is always ready does not keep its thread from another one in its set:
// each turn reports both, on that one thread.
TEST(EventLoopWatch, AnAlwaysReadyDescriptorLeavesItsThreadToTheOthers) {
  int busyEnds[2], quietEnds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, busyEnds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quietEnds), 0);
  posix::UniqueFd busy(busyEnds[0]), busyPeer(busyEnds[1]);
  posix::UniqueFd quiet(quietEnds[0]), quietPeer(quietEnds[1]);
  ASSERT_EQ(::write(busyPeer.get(), "x", 1), 1);  // never read: ready at every turn
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    Counter busy, quiet;
    void on(Counter& counter) {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      counter.add();
    }
  };
  auto seen = std::make_shared<Seen>();
  detail::EventLoop& loop = detail::EventLoop::instance();
  const detail::EventLoop::Token busyToken =
      loop.watch(busy.get(), EPOLLIN, detail::EventLoop::Arming::level,
                 [seen](std::uint32_t) { seen->on(seen->busy); });
  ASSERT_NE(busyToken, 0u);
  const detail::EventLoop::Token quietToken = loop.watch(
      quiet.get(), EPOLLIN, detail::EventLoop::Arming::oneShot,
      [seen](std::uint32_t) { seen->on(seen->quiet); }, detail::EventLoop::shardOf(busyToken));
  ASSERT_NE(quietToken, 0u);
  ASSERT_TRUE(seen->busy.waitFor(100));
  ASSERT_EQ(::write(quietPeer.get(), "y", 1), 1);
  EXPECT_TRUE(seen->quiet.waitFor(1));
  loop.unwatch(busyToken, busy.get());
  loop.unwatch(quietToken, quiet.get());
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->threads.size(), 1u);
}

// Timers run once their deadline has passed, earliest first, whatever order they were set
// in; a cancelled one never runs.
TEST(EventLoopTimers, RunInDeadlineOrderAndNotOnceCancelled) {
  detail::EventLoop& loop = detail::EventLoop::instance();
  struct Ran {
    std::mutex mutex;
    std::vector<int> order;
    Counter count;
  };
  auto ran = std::make_shared<Ran>();
  const auto mark = [ran](int which) {
    return [ran, which] {
      {
        std::lock_guard lock(ran->mutex);
        ran->order.push_back(which);
      }
      ran->count.add();
    };
  };
  const auto start = detail::EventLoop::Clock::now();
  ASSERT_NE(loop.runAt(start + std::chrono::milliseconds(300), mark(3)), 0u);
  const detail::EventLoop::Timer cancelled =
      loop.runAt(start + std::chrono::milliseconds(100), mark(0));
  ASSERT_NE(loop.runAt(start + std::chrono::milliseconds(200), mark(2)), 0u);
  ASSERT_NE(loop.runAt(start - std::chrono::seconds(1), mark(1)), 0u);  // already due
  loop.cancel(cancelled);
  ASSERT_TRUE(ran->count.waitFor(3));
  EXPECT_GE(detail::EventLoop::Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_NE(loop.runAt(detail::EventLoop::Clock::now(), mark(4)), 0u);  // the clock goes on
  ASSERT_TRUE(ran->count.waitFor(4));
  std::lock_guard lock(ran->mutex);
  EXPECT_EQ(ran->order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kavrel::xpc
