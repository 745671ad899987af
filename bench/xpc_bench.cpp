// The IPC runtime against a bare Unix socket, measured in the same run: a ping round trip
// on an open connection, and one call on a fresh connection (connect, accept, call, reply,
// close), each quiet and beside a busy thread for every other core. The runtime's caller
// waits as the product does, through callAndWait. The bare side speaks the same request and
// reply bytes with no framing.
// Prints the medians and their ratios after the usual report. Then, against a service in a
// process of its own: fresh-connection pings from 1, 8, 64 and 256 clients at once
// (throughput and 99th percentile), and the service's resident memory and threads while
// 2,000 idle connections are open.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "bench/median_keeper.h"
#include "platform/posix/temporary_folder.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/call_and_wait.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/test_protocol.h"
#include "platform/xpc/wire.h"

namespace {

using namespace kavrel;
namespace detail = kavrel::xpc::detail;

constexpr std::string_view kRequest = "pingWithReply:";
constexpr std::string_view kAnswer = "KavrelHelper 1.0";

// Deleted when the run ends (the service's child leaves with _exit, so only this process does).
std::filesystem::path benchFolder() {
  static const posix::testing::TemporaryFolder folder;
  return folder.path();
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

// Threads that keep every core busy while a benchmark runs (state.range(0) of them), as a
// machine running builds beside the helper does.
class BusyThreads {
 public:
  explicit BusyThreads(std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
      });
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_BareOpenConnection(benchmark::State& state) {
  BareServer server("bare-open", false);
  std::error_code error;
  const posix::UniqueFd fd = detail::connectTo(server.path(), error);
  const BusyThreads busy(state.range(0));
  for (auto _ : state) {
    if (!askBare(fd.get())) state.SkipWithError("bare round trip failed");
  }
}

void BM_BareFreshConnection(benchmark::State& state) {
  BareServer server("bare-fresh", true);
  const BusyThreads busy(state.range(0));
  for (auto _ : state) {
    std::error_code error;
    const posix::UniqueFd fd = detail::connectTo(server.path(), error);
    if (!fd || !askBare(fd.get())) state.SkipWithError("bare call failed");
  }
}

// --- runtime ---------------------------------------------------------------------------------

class AcceptAll final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    c->setExportedInterface(xpc::Interface::withProtocol<xpc::testing::ServiceProtocol>());
    c->setExportedObject(std::make_shared<xpc::testing::PingService>(std::string(kAnswer)));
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
  c->setRemoteObjectInterface(xpc::Interface::withProtocol<xpc::testing::ClientProtocol>());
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

// A ping as the product waits for one: callAndWait, which reads the reply on this thread.
bool pingAndWait(xpc::Connection& c) {
  return xpc::callAndWait<xpc::testing::ClientProtocol, bool>(
             c, std::chrono::seconds(10), [](const xpc::Error&) { return false; },
             [](xpc::testing::ClientProtocol& proxy, const xpc::AwaitedReply<bool>& answer) {
               proxy.ping([answer](const std::string&) { answer(true); });
             })
      .value_or(false);
}

void BM_RuntimeOpenConnection(benchmark::State& state) {
  RuntimeServer server("runtime-open");
  auto c = connect("runtime-open");
  const BusyThreads busy(state.range(0));
  for (auto _ : state) {
    if (!pingAndWait(*c)) state.SkipWithError("ping failed");
  }
  c->invalidate();
}

void BM_RuntimeFreshConnection(benchmark::State& state) {
  RuntimeServer server("runtime-fresh");
  const BusyThreads busy(state.range(0));
  for (auto _ : state) {
    auto c = connect("runtime-fresh");
    if (!pingAndWait(*c)) state.SkipWithError("call failed");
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

// --- a service in a process of its own, under load ----------------------------------------

constexpr const char* kLoadService = "runtime-load";
constexpr std::size_t kIdleConnections = 2000;

// Runs the service in a child, forked before this process has any other thread; it serves
// until the pipe it reads closes.
class ServiceProcess {
 public:
  ServiceProcess() {
    int control[2];
    if (::pipe(control) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      {
        AcceptAll delegate;
        // Far above the product's caps, which one user could not get past: this measures
        // what connections cost, not how the caps turn them away.
        xpc::Listener listener = xpc::Listener::forSocketPath(
            benchFolder() / kLoadService, {.connections = 2 * kIdleConnections + 1024,
                                           .connectionsPerUser = 2 * kIdleConnections + 1024});
        if (!listener.isValid()) ::_exit(2);
        listener.setDelegate(&delegate);
        listener.resume();
        char byte;
        while (::read(control[0], &byte, 1) > 0) {
        }
        listener.invalidate();
      }
      ::_exit(0);
    }
    ::close(control[0]);
    control_ = control[1];
    // Ready once its socket accepts.
    for (int i = 0; i < 500; ++i) {
      std::error_code error;
      if (detail::connectTo(benchFolder() / kLoadService, error)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::abort();
  }
  ~ServiceProcess() {
    ::close(control_);
    (void)::waitpid(pid_, nullptr, 0);
  }
  // A field of the service's /proc status, in its own unit (kB for memory).
  long status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
};

struct LoadResult {
  double callsPerSecond = 0;
  double p99Microseconds = 0;
  std::size_t failed = 0;
};

// One ping on a fresh plain socket, in the runtime's wire form: connect, call, whole reply,
// close. What the service does is the same as for a runtime client.
bool rawPing(const std::string& call) {
  std::error_code error;
  const posix::UniqueFd fd = detail::connectTo(benchFolder() / kLoadService, error);
  if (!fd || !detail::sendAll(fd.get(), call)) return false;
  std::array<std::byte, 256> reply{};
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = detail::receiveSome(fd.get(), std::span(reply).subspan(have));
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    if (have >= xpc::wire::kLengthPrefix &&
        have >= xpc::wire::kLengthPrefix +
                    xpc::wire::bodyLength(std::span(reply).first<xpc::wire::kLengthPrefix>())) {
      return true;
    }
  }
}

// Each client, for the duration: a fresh connection, one ping, its reply, the end; through
// the runtime's client side, or (throughRuntime false) on plain sockets, which measures the
// service alone rather than a client process with hundreds of callers.
LoadResult freshPingsFrom(std::size_t clients, std::chrono::milliseconds duration,
                          bool throughRuntime) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::size_t> failed = 0;
  std::string call;
  if (!xpc::wire::encode({xpc::wire::Kind::Call, 1, std::string(kRequest), {}}, call)) {
    std::abort();
  }
  const auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::counting_semaphore<> answered(0);
      while (!throughRuntime && std::chrono::steady_clock::now() < until) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!rawPing(call)) {
          ++failed;
          continue;
        }
        latencies[i].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      while (throughRuntime && std::chrono::steady_clock::now() < until) {
        const auto t0 = std::chrono::steady_clock::now();
        auto c = connect(kLoadService);
        std::atomic<bool> ok = false;
        auto proxy = c->remoteObjectProxyWithErrorHandler<xpc::testing::ClientProtocol>(
            [&](const xpc::Error&) { answered.release(); });
        proxy->ping([&](const std::string&) {
          ok = true;
          answered.release();
        });
        const bool arrived = answered.try_acquire_for(std::chrono::seconds(10));
        c->invalidate();
        if (!arrived || !ok) {
          ++failed;
          if (!arrived) return;  // its handlers may still run: keep what they use
          continue;
        }
        latencies[i].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      // Error handlers of earlier calls may come late; wait them out before the semaphore goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  LoadResult result;
  result.failed = failed;
  result.callsPerSecond = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) result.p99Microseconds = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

// Opens the connections with raw sockets, each answered once so the service holds it as
// accepted and served, and keeps them open while the service is measured.
bool openIdleConnections(std::vector<posix::UniqueFd>& into, std::size_t count) {
  std::string ping;
  if (!xpc::wire::encode({xpc::wire::Kind::Call, 1, std::string(kRequest), {}}, ping)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::error_code error;
    posix::UniqueFd fd = detail::connectTo(benchFolder() / kLoadService, error);
    if (!fd || !detail::sendAll(fd.get(), ping)) return false;
    into.push_back(std::move(fd));
  }
  for (const posix::UniqueFd& fd : into) {
    std::byte reply[256];
    if (detail::receiveSome(fd.get(), reply) <= 0) return false;
  }
  return true;
}

void measureUnderLoad(ServiceProcess& service, bench::Goals& goals) {
  const long cores = static_cast<long>(std::thread::hardware_concurrency());
  for (const bool throughRuntime : {true, false}) {
    for (std::size_t clients : {1u, 8u, 64u, 256u}) {
      const LoadResult r = freshPingsFrom(clients, std::chrono::milliseconds(1500), throughRuntime);
      std::printf(
          "fresh-connection pings from %zu %s clients at once: %.0f calls/s, p99 %.0f us, %zu "
          "failed; service %ld threads, %.1f MB resident\n",
          clients, throughRuntime ? "runtime" : "plain-socket", r.callsPerSecond, r.p99Microseconds,
          r.failed, service.status("Threads"),
          static_cast<double>(service.status("VmRSS")) / 1024.0);
    }
  }
  std::vector<posix::UniqueFd> idle;
  if (!openIdleConnections(idle, kIdleConnections)) {
    std::printf("idle connections: could not open %zu\n", kIdleConnections);
    goals.missing("the service with " + std::to_string(kIdleConnections) + " idle connections");
    return;
  }
  const double megabytes = static_cast<double>(service.status("VmRSS")) / 1024.0;
  const long threads = service.status("Threads");
  const long threadLimit = 2 * cores + 4;
  std::printf(
      "%zu idle connections open: service %.1f MB resident (goal under 64), %ld threads (goal "
      "under %ld, twice the cores plus a few)\n",
      idle.size(), megabytes, threads, threadLimit);
  (void)goals.judge(megabytes / 64.0, 1.0);
  (void)goals.judge(static_cast<double>(threads) / static_cast<double>(threadLimit), 1.0);
}

constexpr int kRepetitions = 7;
// Quiet, and with as many busy threads beside the benchmark as the machine has cores less
// one (15 on the machine the goals were set on).
const std::int64_t kBusy = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
BENCHMARK(BM_BareOpenConnection)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(kBusy)
    ->UseRealTime()
    ->Repetitions(kRepetitions);
BENCHMARK(BM_BareRelayedOpenConnection)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_RuntimeOpenConnection)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(kBusy)
    ->UseRealTime()
    ->Repetitions(kRepetitions);
BENCHMARK(BM_BareFreshConnection)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(kBusy)
    ->UseRealTime()
    ->Repetitions(kRepetitions);
BENCHMARK(BM_RuntimeFreshConnection)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(kBusy)
    ->UseRealTime()
    ->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  // Room for the idle connections, in this process and the service's.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  (void)benchFolder();
  auto service = std::make_unique<ServiceProcess>();  // before any thread, so the fork copies none
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  struct Pair {
    const char* what;
    const char* runtime;
    const char* bare;
    double goal;
  };
  bench::Goals goals(reporter);
  const std::string busy = "/busy:" + std::to_string(kBusy);
  for (const auto& [load, suffix] :
       {std::pair{"quiet", std::string("/busy:0")}, std::pair{"beside busy threads", busy}}) {
    for (const Pair& p : {
             Pair{"open connection, ping round trip", "BM_RuntimeOpenConnection",
                  "BM_BareOpenConnection", 1.5},
             Pair{"fresh connection, one call", "BM_RuntimeFreshConnection",
                  "BM_BareFreshConnection", 2.0},
         }) {
      const auto* runtime = goals.median(p.runtime + suffix);
      const auto* bare = goals.median(p.bare + suffix);
      if (runtime == nullptr || bare == nullptr) continue;
      std::printf("%s, %s: runtime %.1f %s, bare socket %.1f %s, ratio %.2f (goal at most %.1f)\n",
                  p.what, load, runtime->first, runtime->second.c_str(), bare->first,
                  runtime->second.c_str(), goals.judge(runtime->first / bare->first, p.goal),
                  p.goal);
    }
  }
  const auto* relayed = goals.median("BM_BareRelayedOpenConnection");
  const auto* bareOpen = goals.median("BM_BareOpenConnection/busy:0");
  if (relayed != nullptr && bareOpen != nullptr) {
    std::printf("floor: bare socket with the reply relayed to the caller %.1f %s, ratio %.2f\n",
                relayed->first, relayed->second.c_str(), relayed->first / bareOpen->first);
  }
  measureUnderLoad(*service, goals);
  service.reset();
  std::error_code ignored;
  std::filesystem::remove_all(benchFolder(), ignored);
  return goals.verdict();
}
