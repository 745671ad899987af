// What one logged message costs its sender, against a bare send of a packet of the same size
// on a connection to the same socket: formatting, the privacy of its arguments, the packet
// and its one non-blocking send. A reader thread takes everything sent, as logd would.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/median_keeper.h"
#include "platform/oslog/os_log.h"
#include "platform/oslog/sender.h"
#include "platform/posix/temporary_folder.h"
#include "platform/posix/unique_fd.h"

namespace {

using namespace kavrel;

// A stand-in for logd that reads and discards every packet on every connection.
class Reader {
 public:
  // The socket is bound and listening before the thread starts, so once the constructor returns a
  // client can connect; it waits in the backlog until serve accepts it.
  explicit Reader(const std::string& path) {
    listening_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_.get(), 16) != 0) {
      std::perror("oslog_bench: listen");
      std::exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The thread notices the flag within about 50 ms, the poll timeout, and must be joined before
  // the members it uses are destroyed.
  ~Reader() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    std::vector<posix::UniqueFd> clients;
    char packet[4096];
    while (!stop_) {
      // Rebuilt each round: entry 0 is the listening socket and entry i is clients[i - 1].
      std::vector<pollfd> fds{{listening_.get(), POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // The new client has no entry in fds yet, so the loop below runs over fds and its packets
        // are read from the next round on.
        clients.emplace_back(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
          // Empties this connection's queue without blocking, so that one quiet client can't hold
          // up the others. A packet longer than the buffer is cut, and its rest discarded, by the
          // socket type.
          while (::recv(fds[i].fd, packet, sizeof packet, MSG_DONTWAIT) > 0) {
          }
        }
      }
    }
  }

  posix::UniqueFd listening_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

const posix::testing::TemporaryFolder& folder() {
  static const posix::testing::TemporaryFolder f;
  return f;
}
std::string socketPath() {
  return folder().path("logd.socket");
}

// One reader serves both benchmarks and all repetitions, since a second bind to the same path
// would fail. The folder is finished first, while the argument is evaluated, so at exit it is
// destroyed after the reader.
Reader& reader() {
  static Reader r(socketPath());
  return r;
}

const std::string tool = "/usr/bin/pmset";
const std::string error = "pmset: must be run as root";

// The reader must be listening before the sender is given the path.
void BM_LoggedMessage(benchmark::State& state) {
  reader();
  oslog::detail::Sender sender(socketPath());
  const oslog::Log log("com.kavrel.app.helper", "runner", sender);
  for (auto _ : state) {
    os_log_error(log, "%{public}s exited with status %d: %{public}s", tool, 1, error);
  }
}

// Connecting and encoding stay outside the loop, so just the send is timed.
void BM_BareSend(benchmark::State& state) {
  reader();
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  // The packet the logged message makes, made once.
  const std::string text = tool + " exited with status 1: " + error;
  oslog::wire::Message m;
  m.subsystem = "com.kavrel.app.helper";
  m.category = "runner";
  m.text = text;
  char packet[oslog::wire::kMaxPacketBytes];
  const std::size_t size = oslog::wire::encode(m, packet);
  for (auto _ : state) {
    // With these flags a full queue returns an error instead of waiting, and a closed peer does so
    // without raising SIGPIPE.
    benchmark::DoNotOptimize(::send(fd.get(), packet, size, MSG_DONTWAIT | MSG_NOSIGNAL));
  }
}

// The median exists only as an aggregate over repetitions; without them the lookups in main would
// find nothing.
BENCHMARK(BM_LoggedMessage)->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(BM_BareSend)->Unit(benchmark::kNanosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kavrel::bench::MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kavrel::bench::Goals goals(reporter);
  // Both are looked up before the test, so each absent one is named in the verdict.
  const auto* logged = goals.median("BM_LoggedMessage");
  const auto* bare = goals.median("BM_BareSend");
  if (logged != nullptr && bare != nullptr) {
    // Formatting a short message and its privacy should cost less than two more sends.
    constexpr double goal = 3.0;
    // judge records the result as it is printed: 2400 ns against 1000 ns gives 2.40 and passes,
    // 3100 ns gives 3.10 and makes the exit status 1.
    std::printf(
        "one logged message: %.0f %s; a bare send of its packet on the same socket: %.0f %s; "
        "ratio %.2f (goal at most %.1f)\n",
        logged->first, logged->second.c_str(), bare->first, bare->second.c_str(),
        goals.judge(logged->first / bare->first, goal), goal);
  }
  return goals.verdict();
}
