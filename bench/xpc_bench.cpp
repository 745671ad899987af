// The IPC runtime against a bare Unix socket, measured in the same run: a ping round trip
// on an open connection, and one call on a fresh connection (connect, accept, call, reply,
// close). The bare side speaks the same request and reply bytes with no framing.
// Prints the medians and their ratios after the usual report.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "bench/median_keeper.h"
#include "common/helper_power_glue.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/socket_io.h"

namespace {

using namespace kavrel;
namespace detail = kavrel::xpc::detail;

constexpr std::string_view kRequest = "pingWithReply:";
constexpr std::string_view kAnswer = "KavrelHelper 1.0";

std::filesystem::path benchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "xpc-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// --- bare socket ---------------------------------------------------------------------------

// Answers each request on a connection with the fixed text until the client closes it.
void answerUntilClosed(int fd) {
  char request[64];
  for (;;) {
    std::size_t have = 0;
    while (have < kRequest.size()) {
      const ssize_t n = ::recv(fd, request + have, kRequest.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
    }
    if (!detail::sendAll(fd, kAnswer)) return;
  }
}

bool askBare(int fd) {
  if (!detail::sendAll(fd, kRequest)) return false;
  char answer[64];
  std::size_t have = 0;
  while (have < kAnswer.size()) {
    const ssize_t n = ::recv(fd, answer + have, kAnswer.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// A listening socket whose acceptor answers each connection on a thread of its own
// (persistent connections) or inline (one call per connection).
class BareServer {
 public:
  BareServer(const std::string& name, bool inline_) : path_(benchFolder() / name) {
    std::error_code error;
    fd_ = detail::listenAt(path_, error);
    if (!fd_) std::abort();
    acceptor_ = std::thread([this, inline_] {
      for (;;) {
        posix::UniqueFd fd = detail::acceptFrom(fd_.get());
        if (!fd || stopping_) return;
        if (inline_) {
          answerUntilClosed(fd.get());
        } else {
          std::thread([fd = std::move(fd)] { answerUntilClosed(fd.get()); }).detach();
        }
      }
    });
  }
  ~BareServer() {
    stopping_ = true;
    std::error_code error;
    (void)detail::connectTo(path_, error);  // wakes the acceptor
    acceptor_.join();
    fd_.reset();
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  posix::UniqueFd fd_;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
};

void BM_BareOpenConnection(benchmark::State& state) {
  BareServer server("bare-open", false);
  std::error_code error;
  const posix::UniqueFd fd = detail::connectTo(server.path(), error);
  for (auto _ : state) {
    if (!askBare(fd.get())) state.SkipWithError("bare round trip failed");
  }
}

void BM_BareFreshConnection(benchmark::State& state) {
  BareServer server("bare-fresh", true);
  for (auto _ : state) {
    std::error_code error;
    const posix::UniqueFd fd = detail::connectTo(server.path(), error);
    if (!fd || !askBare(fd.get())) state.SkipWithError("bare call failed");
  }
}

// --- runtime ---------------------------------------------------------------------------------

class PingService final : public helper::HelperPowerProtocol {
 public:
  void setSleepLockEnabled(bool, StatusReply reply) override { reply(true, std::nullopt); }
  void ping(PingReply reply) override { reply(std::string(kAnswer)); }
  void installWakelatchConfiguration(std::string, StatusReply reply) override {
    reply(true, std::nullopt);
  }
  void removeWakelatchConfiguration(StatusReply reply) override { reply(true, std::nullopt); }
};

class AcceptAll final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    c->setExportedInterface(xpc::Interface::withProtocol<helper::HelperPowerProtocol>());
    c->setExportedObject(std::make_shared<PingService>());
    c->resume();
    return true;
  }
};

struct RuntimeServer {
  explicit RuntimeServer(const std::string& name)
      : listener(xpc::Listener::forSocketPath(benchFolder() / name)) {
    listener.setDelegate(&delegate);
    listener.resume();
  }
  AcceptAll delegate;
  xpc::Listener listener;
};

std::shared_ptr<xpc::Connection> connect(const std::string& name) {
  auto c =
      xpc::Connection::create(name, {.privileged = true, .systemServiceFolder = benchFolder()});
  c->setRemoteObjectInterface(xpc::Interface::withProtocol<installer::HelperPowerProtocol>());
  c->resume();
  return c;
}

// The reply arrives on a runtime thread; the caller waits for it on a semaphore, as the
// product does.
class Waiter {
 public:
  void signal(bool answered) {
    answered_.store(answered, std::memory_order_relaxed);
    semaphore_.release();
  }
  bool wait() {
    semaphore_.acquire();
    return answered_.load(std::memory_order_relaxed);
  }

 private:
  std::binary_semaphore semaphore_{0};
  std::atomic<bool> answered_ = false;
};

std::shared_ptr<installer::HelperPowerProtocol> proxyOn(xpc::Connection& c, Waiter& waiter) {
  return c.remoteObjectProxyWithErrorHandler<installer::HelperPowerProtocol>(
      [&](const xpc::Error&) { waiter.signal(false); });
}

bool pingAndWait(installer::HelperPowerProtocol& proxy, Waiter& waiter) {
  proxy.ping([&](const std::string&) { waiter.signal(true); });
  return waiter.wait();
}

void BM_RuntimeOpenConnection(benchmark::State& state) {
  RuntimeServer server("runtime-open");
  auto c = connect("runtime-open");
  Waiter waiter;
  auto proxy = proxyOn(*c, waiter);
  for (auto _ : state) {
    if (!pingAndWait(*proxy, waiter)) state.SkipWithError("ping failed");
  }
  c->invalidate();
}

void BM_RuntimeFreshConnection(benchmark::State& state) {
  RuntimeServer server("runtime-fresh");
  Waiter waiter;
  for (auto _ : state) {
    auto c = connect("runtime-fresh");
    if (!pingAndWait(*proxyOn(*c, waiter), waiter)) state.SkipWithError("call failed");
    c->invalidate();
  }
}

// Not a goal, a floor: the bare socket with its reply handed to the caller by a second
// thread through a semaphore, the hand-over every runtime reply makes.
void BM_BareRelayedOpenConnection(benchmark::State& state) {
  BareServer server("bare-relayed", false);
  std::error_code error;
  const posix::UniqueFd fd = detail::connectTo(server.path(), error);
  std::binary_semaphore request(0);
  Waiter waiter;
  std::atomic<bool> stop = false;
  std::thread relay([&] {
    for (;;) {
      request.acquire();
      if (stop) return;
      waiter.signal(askBare(fd.get()));
    }
  });
  for (auto _ : state) {
    request.release();
    if (!waiter.wait()) state.SkipWithError("bare round trip failed");
  }
  stop = true;
  request.release();
  relay.join();
}

constexpr int kRepetitions = 7;
BENCHMARK(BM_BareOpenConnection)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_BareRelayedOpenConnection)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_RuntimeOpenConnection)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_BareFreshConnection)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_RuntimeFreshConnection)->UseRealTime()->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(benchFolder(), ignored);

  struct Pair {
    const char* what;
    const char* runtime;
    const char* bare;
    double goal;
  };
  bool allMet = true;
  for (const Pair& p : {
           Pair{"open connection, ping round trip", "BM_RuntimeOpenConnection",
                "BM_BareOpenConnection", 1.5},
           Pair{"fresh connection, one call", "BM_RuntimeFreshConnection", "BM_BareFreshConnection",
                2.0},
       }) {
    if (!reporter.medians.contains(p.runtime) || !reporter.medians.contains(p.bare)) continue;
    const auto& [runtime, unit] = reporter.medians[p.runtime];
    const double bare = reporter.medians[p.bare].first;
    const double ratio = runtime / bare;
    allMet = allMet && ratio <= p.goal;
    std::printf("%s: runtime %.1f %s, bare socket %.1f %s, ratio %.2f (goal at most %.1f)\n",
                p.what, runtime, unit.c_str(), bare, unit.c_str(), ratio, p.goal);
  }
  if (reporter.medians.contains("BM_BareRelayedOpenConnection") &&
      reporter.medians.contains("BM_BareOpenConnection")) {
    std::printf("floor: bare socket with the reply relayed to the caller %.1f %s, ratio %.2f\n",
                reporter.medians["BM_BareRelayedOpenConnection"].first,
                reporter.medians["BM_BareRelayedOpenConnection"].second.c_str(),
                reporter.medians["BM_BareRelayedOpenConnection"].first /
                    reporter.medians["BM_BareOpenConnection"].first);
  }
  std::printf(allMet ? "all ratios within their goals\n" : "a ratio misses its goal\n");
  return 0;
}
