// The client check against the bare cryptography it cannot do without, measured in the same
// run: isAuthorizedClient on a live peer's connection, and a bare SHA-256 of the same
// executable plus one CMS verification of its signature. For a small client and for one of
// about 30 MB. Prints the medians and their ratios after the usual report.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/median_keeper.h"
#include "helper/client_authorization.h"
#include "helper/ping_service.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/testing.h"
#include "platform/xpc/listener.h"

namespace {

using namespace kavrel;
namespace testing = codesign::testing;

class KeepAll final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    c->setExportedInterface(xpc::Interface::withProtocol<helper::HelperPowerProtocol>());
    c->setExportedObject(std::make_shared<helper::testing::PingService>());
    c->resume();
    std::lock_guard lock(mutex);
    connections.push_back(std::move(c));
    return true;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<xpc::Connection>> connections;
};

// A signed client, connected and waiting, and the serving side of its connection.
struct Peer {
  std::string program;
  std::optional<testing::ChildProcess> process;
  std::shared_ptr<xpc::Connection> connection;
};

class Setup {
 public:
  static Setup& get() {
    static Setup setup;
    return setup;
  }

  testing::TemporaryFolder directory;
  testing::TestIdentities identities;
  helper::ClientAuthorizationSettings settings;
  KeepAll delegate;
  std::unique_ptr<xpc::Listener> listener;
  Peer small, large;

 private:
  Setup() {
    const std::string services = directory.path("services");
    if (!testing::makeTestIdentities(directory.path(), std::string(helper::allowedTeamIdentifier),
                                     identities) ||
        ::mkdir(services.c_str(), 0700) != 0) {
      std::abort();
    }
    settings.anchorPath = identities.anchor;
    listener.reset(new xpc::Listener(xpc::Listener::forSocketPath(services + "/bench")));
    listener->setDelegate(&delegate);
    listener->resume();
    small = start(KAVREL_SMALL_CLIENT, "small-client", services);
    large = start(KAVREL_LARGE_CLIENT, "large-client", services);
  }

  Peer start(const std::string& source, const std::string& name, const std::string& services) {
    Peer peer;
    peer.program = directory.path(name);
    std::string line;
    if (!testing::signedCopy(source, peer.program, identities.team,
                             "com.tamsel.kavrel.wakelatch") ||
        !(peer.process =
              testing::ChildProcess::start(peer.program, {"connect", services, "bench"})) ||
        !peer.process->readLine(line) || line != "reply pong") {
      std::abort();
    }
    std::lock_guard lock(delegate.mutex);
    for (const auto& c : delegate.connections) {
      if (c->processIdentifier() == peer.process->pid()) peer.connection = c;
    }
    if (!peer.connection || !helper::isAuthorizedClient(*peer.connection, settings)) {
      std::abort();
    }
    return peer;
  }
};

// The baseline: what any check of a signed executable has to do at the least. Hash its
// code bytes, and verify the CMS signature over the code directory with the signer's chain
// against the anchor. The store is made once, outside the measurement.
class BareCheck {
 public:
  explicit BareCheck(const std::string& anchorPath) : store_(X509_STORE_new()) {
    FILE* file = std::fopen(anchorPath.c_str(), "r");
    X509* anchor = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr) static_cast<void>(std::fclose(file));
    if (anchor == nullptr || X509_STORE_add_cert(store_, anchor) != 1 ||
        X509_STORE_set_purpose(store_, X509_PURPOSE_ANY) != 1) {
      std::abort();
    }
    X509_free(anchor);
  }
  BareCheck(const BareCheck&) = delete;
  BareCheck& operator=(const BareCheck&) = delete;
  ~BareCheck() { X509_STORE_free(store_); }

  bool operator()(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) return false;
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(mapped);
    codesign::format::Layout layout;
    bool ok =
        codesign::format::parseTrailer(
            size, {bytes + size - codesign::format::trailerSize, codesign::format::trailerSize},
            layout) == codesign::format::TrailerState::present;
    if (ok) {
      std::array<std::uint8_t, 32> digest{};
      unsigned int length = 0;
      ok = EVP_Digest(bytes, layout.codeLimit, digest.data(), &length, EVP_sha256(), nullptr) == 1;
      benchmark::DoNotOptimize(digest);
      const std::uint8_t* directory = bytes + layout.codeLimit;
      const unsigned char* der = directory + layout.codeDirectorySize;
      CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &der, layout.cmsSize);
      BIO* content = BIO_new_mem_buf(directory, static_cast<int>(layout.codeDirectorySize));
      ok = ok && cms != nullptr && content != nullptr &&
           CMS_verify(cms, nullptr, store_, content, nullptr, CMS_BINARY) == 1;
      BIO_free(content);
      CMS_ContentInfo_free(cms);
    }
    ::munmap(mapped, size);
    return ok;
  }

 private:
  X509_STORE* store_;
};

void BM_IsAuthorized(benchmark::State& state, Peer Setup::*which) {
  Setup& setup = Setup::get();
  const Peer& peer = setup.*which;
  for (auto _ : state) {
    if (!helper::isAuthorizedClient(*peer.connection, setup.settings)) {
      state.SkipWithError("refused");
    }
  }
}

void BM_Bare(benchmark::State& state, Peer Setup::*which) {
  Setup& setup = Setup::get();
  const Peer& peer = setup.*which;
  const BareCheck check(setup.identities.anchor);
  for (auto _ : state) {
    if (!check(peer.program)) state.SkipWithError("bare check failed");
  }
}

constexpr int kRepetitions = 7;
BENCHMARK_CAPTURE(BM_Bare, small, &Setup::small)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK_CAPTURE(BM_IsAuthorized, small, &Setup::small)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bare, large, &Setup::large)
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IsAuthorized, large, &Setup::large)
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of both sides interleave, so that a load on the machine weighs on both alike.
  std::vector<char*> arguments(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave.data());
  argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kavrel::bench::MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  constexpr double goal = 1.3;
  bool allMet = true;
  for (const char* size : {"small", "large"}) {
    const std::string checked = std::string("BM_IsAuthorized/") + size;
    const std::string bare = std::string("BM_Bare/") + size;
    if (!reporter.medians.contains(checked) || !reporter.medians.contains(bare)) continue;
    const auto& [checkedTime, unit] = reporter.medians[checked];
    const double bareTime = reporter.medians[bare].first;
    const double ratio = checkedTime / bareTime;
    allMet = allMet && ratio <= goal;
    struct stat status {};
    const Peer& peer = std::string(size) == "small" ? Setup::get().small : Setup::get().large;
    ::stat(peer.program.c_str(), &status);
    std::printf(
        "%s client (%.1f MB): isAuthorized %.3f %s, SHA-256 + CMS verify %.3f %s, "
        "ratio %.2f (goal at most %.1f)\n",
        size, static_cast<double>(status.st_size) / (1 << 20), checkedTime, unit.c_str(), bareTime,
        unit.c_str(), ratio, goal);
  }
  std::printf(allMet ? "all ratios within their goal\n" : "a ratio misses its goal\n");
  return 0;
}
