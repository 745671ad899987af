// Client checks measured in the sandbox with the build's own products as they ship (the
// program starts itself again inside a fresh sandbox):
//
//   - a check of each product's running process (the calls the helper's client check makes)
//     and of the test client on a connection (small, and carrying 30 MB of data), each
//     against its floor: one SHA-256 pass over the same bytes plus the kernel queries the
//     dynamic checks make;
//   - reading an executable for the hash: read(2) into a reused buffer against mmap(2);
//   - pings on fresh connections through the real helper, with its check, from 1, 8, 64 and
//     256 signed clients at once (figures, no goal);
//   - `Kavrel sleep-lock on` from the main app against its floor: the main app starting
//     without a request plus the pmset runs the request makes (the change and its
//     read-back); against those runs alone as a figure.
//
// Prints the medians and their ratios after the usual report.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/median_keeper.h"
#include "common/ping_service.h"
#include "helper/client_authorization.h"
#include "platform/codesign/code_internal.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/testing.h"
#include "platform/posix/io.h"
#include "platform/servicemanagement/testing.h"
#include "platform/xpc/listener.h"
#include "sandbox/testing/system_test.h"
#include "sandbox/testing/virtual_display.h"

namespace {

using namespace kavrel;
namespace testing = codesign::testing;
namespace box = kavrel::sandbox::testing;

const std::string mainAppPath = "/Applications/Kavrel.app/Contents/MacOS/Kavrel";
const std::string installerPath =
    "/Applications/KavrelWakelatch.app/Contents/MacOS/KavrelWakelatch";
const std::string helperPath = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
const std::string helperServices = "/var/run/launchd/system";
const std::string helperService = "com.kavrel.app.helper";
constexpr std::chrono::seconds kWindowWait{20};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "codesign_bench: %s\n", what.c_str());
  std::exit(1);
}

class KeepAll final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override {
    c->setExportedInterface(xpc::Interface::withProtocol<helper::HelperPowerProtocol>());
    c->setExportedObject(std::make_shared<kavrel::testing::PingService>());
    c->resume();
    std::lock_guard lock(mutex);
    connections.push_back(std::move(c));
    return true;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<xpc::Connection>> connections;
};

// A running process of one program, and its file.
struct Peer {
  std::string program;
  std::optional<testing::ChildProcess> process;  // when this program started it
  pid_t pid = 0;
  posix::UniqueFd pidfd;
  std::shared_ptr<xpc::Connection> connection;  // for the test clients
};

pid_t helperProcess() {
  const box::CommandResult printed =
      box::run({"/bin/launchctl", "print", "system/" + helperService});
  const std::size_t at = printed.out.find("\tpid = ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(printed.out.c_str() + at + 7));
}

class Setup {
 public:
  static Setup& get() {
    static Setup setup;
    return setup;
  }

  testing::TemporaryFolder directory;
  testing::TestIdentities identities;
  helper::ClientAuthorizationSettings settings;
  codesign::Anchors platformAnchors;
  codesign::Requirement requirement;
  KeepAll delegate;
  std::unique_ptr<xpc::Listener> listener;
  std::unique_ptr<box::VirtualDisplay> display;
  Peer small, large, mainApp, powerHelper, installer;

 private:
  Setup() {
    const std::string services = directory.path("services");
    if (!testing::makeTestIdentities(directory.path(), std::string(helper::allowedTeamIdentifier),
                                     identities) ||
        ::mkdir(services.c_str(), 0700) != 0) {
      fail("cannot make the test identities");
    }
    settings.anchorPath = identities.anchor;
    if (codesign::Anchors::load(std::string(codesign::platformAnchorPath), platformAnchors) !=
            codesign::Status::success ||
        codesign::Requirement::create(helper::clientSignatureRequirementText(), requirement) !=
            codesign::Status::success) {
      fail("cannot read the platform anchors");
    }
    listener.reset(new xpc::Listener(xpc::Listener::forSocketPath(services + "/bench")));
    listener->setDelegate(&delegate);
    listener->resume();
    small = startTestClient(KAVREL_SMALL_CLIENT, "small-client", services);
    large = startTestClient(KAVREL_LARGE_CLIENT, "large-client", services);

    servicemanagement::testing::blessHelper();
    // The main app holds a lock, and so its connection, until its input ends.
    mainApp.program = mainAppPath;
    mainApp.process = testing::ChildProcess::start(mainAppPath, {"sleep-lock", "on", "--hold"});
    std::string line;
    if (!mainApp.process || !mainApp.process->readLine(line) || line != "succeeded") {
      fail("the main app cannot lock sleep: " + line);
    }
    adopt(mainApp, mainApp.process->pid());
    powerHelper.program = helperPath;
    adopt(powerHelper, helperProcess());
    if (::access(installerPath.c_str(), X_OK) == 0) {
      // The app starts protected and drops QT_* variables, so it needs a display of its own.
      std::string why;
      display = box::VirtualDisplay::start(why);
      if (!display) fail("cannot start a display for the installer app: " + why);
      installer.program = installerPath;
      installer.process =
          testing::ChildProcess::start(installerPath, {}, {display->environmentEntry()});
      if (!installer.process || !display->waitForWindowOfClass("KavrelWakelatch", kWindowWait)) {
        fail("the installer app did not open its window");
      }
      adopt(installer, installer.process->pid());
    }
  }

  static void adopt(Peer& peer, pid_t pid) {
    peer.pid = pid;
    peer.pidfd = posix::UniqueFd(posix::pidfdOpen(pid));
    if (pid <= 0 || !peer.pidfd) fail("no process for " + peer.program);
  }

  Peer startTestClient(const std::string& source, const std::string& name,
                       const std::string& services) {
    Peer peer;
    peer.program = directory.path(name);
    std::string line;
    if (!testing::signedCopy(source, peer.program, identities.team, "com.tamsel.kavrel.wakelatch",
                             codesign::kSecCodeSignatureRuntime) ||
        !(peer.process =
              testing::ChildProcess::start(peer.program, {"connect", services, "bench"})) ||
        !peer.process->readLine(line) || line != "reply pong") {
      fail("cannot start " + name);
    }
    adopt(peer, peer.process->pid());
    std::lock_guard lock(delegate.mutex);
    for (const auto& c : delegate.connections) {
      if (c->processIdentifier() == peer.pid) peer.connection = c;
    }
    if (!peer.connection || !helper::isAuthorizedClient(*peer.connection, settings)) {
      fail(name + " is not authorized");
    }
    return peer;
  }
};

// The calls the helper's client check makes, for a process that need not be an allowed
// client: guest, validity against the client requirement, signing information.
bool checkProcess(const Peer& peer) {
  const Setup& setup = Setup::get();
  codesign::Code code;
  codesign::StaticCode staticCode;
  codesign::SigningInformation information;
  return codesign::copyGuestWithAttributes({peer.pid, peer.pidfd.get()},
                                           codesign::kSecCSDefaultFlags,
                                           code) == codesign::Status::success &&
         codesign::checkValidity(code, codesign::kSecCSDefaultFlags, &setup.requirement,
                                 setup.platformAnchors) == codesign::Status::success &&
         codesign::copyStaticCode(code, codesign::kSecCSDefaultFlags, staticCode) ==
             codesign::Status::success &&
         codesign::copySigningInformation(staticCode, codesign::kSecCSSigningInformation,
                                          information) == codesign::Status::success &&
         information.identifier && information.teamIdentifier;
}

// SHA-256 of the first size bytes of the file, read into one buffer used again and again.
bool hashByRead(int fd, std::uint64_t size, std::vector<std::uint8_t>& buffer) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  for (std::uint64_t done = 0; ok && done < size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    ok = n > 0 && EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(n)) == 1;
    done += ok ? static_cast<std::uint64_t>(n) : 0;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest.data(), &length) == 1;
  benchmark::DoNotOptimize(digest);
  EVP_MD_CTX_free(md);
  return ok;
}

// The same through a mapping of the file, read once from start to end.
bool hashByMapping(int fd, std::uint64_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return false;
  ::madvise(data, size, MADV_SEQUENTIAL);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  const bool ok = EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1;
  benchmark::DoNotOptimize(digest);
  ::munmap(data, size);
  return ok;
}

std::uint64_t codeLimitOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return 0;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::array<std::uint8_t, codesign::format::trailerSize> trailer{};
  codesign::format::Layout layout;
  if (size < trailer.size() ||
      ::pread(fd, trailer.data(), trailer.size(), static_cast<off_t>(size - trailer.size())) !=
          static_cast<ssize_t>(trailer.size()) ||
      codesign::format::parseTrailer(size, trailer, layout) !=
          codesign::format::TrailerState::present) {
    return 0;
  }
  return layout.codeLimit;
}

// What any check of a running signed program has to do at the least: ask the kernel about
// the process (is it alive, which file it runs, whether a thread is traced, which code it
// maps, with the library's own queries for the mappings) and hash the signed bytes once,
// the faster way (mapped; see BM_Hash).
bool floorCheck(const Peer& peer) {
  if (posix::pidfdSendSignal(peer.pidfd.get(), 0) != 0) return false;
  const std::string process = "/proc/" + std::to_string(peer.pid);
  const posix::UniqueFd directory =
      posix::openAt(AT_FDCWD, process.c_str(), O_RDONLY | O_DIRECTORY);
  const posix::UniqueFd file = posix::openAt(directory.get(), "exe", O_RDONLY);
  struct stat executable {};
  if (!file || ::fstat(file.get(), &executable) != 0) return false;
  DIR* tasks = ::opendir((process + "/task").c_str());
  if (tasks == nullptr) return false;
  std::string status;
  bool ok = true;
  while (const dirent* entry = ::readdir(tasks)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] == '.') continue;
    const std::string path = process + "/task/" + entry->d_name + "/status";
    // A thread that has ended since the listing has no status any more.
    if (!codesign::io::readSmallFile(AT_FDCWD, path.c_str(), status, 1 << 16)) continue;
    ok = ok && status.find("TracerPid:\t0\n") != std::string::npos;
  }
  ::closedir(tasks);
  ok = ok &&
       codesign::checkMappings(directory.get(), executable, codesign::ProcessQueries::automatic) ==
           codesign::Status::success;
  return ok && hashByMapping(file.get(), codeLimitOf(file.get()));
}

Peer Setup::*const products[] = {&Setup::mainApp, &Setup::installer, &Setup::powerHelper,
                                 &Setup::small, &Setup::large};
const char* const productNames[] = {"main app", "installer app", "power helper",
                                    "small test client", "large test client"};

void BM_Check(benchmark::State& state, Peer Setup::*which) {
  const Peer& peer = Setup::get().*which;
  if (peer.pid == 0) {
    state.SkipWithError("not built");
    return;
  }
  const bool onConnection = peer.connection != nullptr;
  for (auto _ : state) {
    const bool passed = onConnection
                            ? helper::isAuthorizedClient(*peer.connection, Setup::get().settings)
                            : checkProcess(peer);
    if (!passed) state.SkipWithError("refused");
  }
}

void BM_Floor(benchmark::State& state, Peer Setup::*which) {
  const Peer& peer = Setup::get().*which;
  if (peer.pid == 0) {
    state.SkipWithError("not built");
    return;
  }
  for (auto _ : state) {
    if (!floorCheck(peer)) state.SkipWithError("floor check failed");
  }
}

// Hashing the executable the two ways; arg 0 read into a buffer of arg 1 KiB, else mapped.
void BM_Hash(benchmark::State& state, Peer Setup::*which) {
  const Peer& peer = Setup::get().*which;
  // As the check opens it: through the process, whose mappings share the file's pages.
  const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
  const posix::UniqueFd file = posix::openAt(AT_FDCWD, exe.c_str(), O_RDONLY);
  const std::uint64_t size = codeLimitOf(file.get());
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(1)) << 10);
  for (auto _ : state) {
    if (!(state.range(0) == 0 ? hashByRead(file.get(), size, buffer)
                              : hashByMapping(file.get(), size))) {
      state.SkipWithError("hash failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

// Pings on fresh connections through the helper from arg 0 signed clients at once, each
// making its share of the pings one after another. One iteration is one round.
// Pings past the helper's cap of open connections per user are refused: the clients all run
// as one user, so beyond 64 of them some connections meet that cap.
std::mutex refusedMutex;
std::map<int, std::pair<std::int64_t, std::int64_t>> refusedPings;  // clients: refused, sent

void BM_FreshPings(benchmark::State& state) {
  Setup::get();
  const auto clients = static_cast<int>(state.range(0));
  const int share = std::max(4, 1024 / clients);
  std::vector<testing::ChildProcess> running;
  for (int i = 0; i < clients; ++i) {
    auto client = testing::ChildProcess::start(
        KAVREL_BUILD_SIGNED_CLIENT,
        {"pings", helperServices, helperService, std::to_string(share)});
    std::string line;
    if (!client || !client->readLine(line) || line != "ready") fail("a ping client did not start");
    running.push_back(std::move(*client));
  }
  std::int64_t unanswered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& client : running) client.writeLine("go");
    for (auto& client : running) {
      std::string line;
      int count = 0;
      if (!client.readLine(line) || std::sscanf(line.c_str(), "done %d", &count) != 1) {
        state.SkipWithError("a ping client stopped");
        break;
      }
      unanswered += count;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const std::int64_t sent = state.iterations() * clients * share;
  state.SetItemsProcessed(sent - unanswered);
  std::lock_guard lock(refusedMutex);
  refusedPings[clients] = {unanswered, sent};
}

// `sleep-lock on` from the main app, as its user; the helper gives sleep back when the app
// has gone, which is waited for outside the measurement, as is the reading of pmset's
// journal (it grows with every run).
void BM_SleepLockOn(benchmark::State& state) {
  Setup::get();
  std::size_t journal = box::sleepJournal().size();
  for (auto _ : state) {
    const box::CommandResult locked =
        box::run({mainAppPath, "sleep-lock", "on"}, box::asUser("alice"));
    state.PauseTiming();
    if (locked.status != 0) state.SkipWithError(("sleep-lock on failed: " + locked.err).c_str());
    box::waitUntil([&] { return box::sleepJournal().size() >= journal + 2; },
                   std::chrono::seconds(10));
    journal = box::sleepJournal().size();
    state.ResumeTiming();
  }
}

// Not a goal, a floor: the main app starting and ending without a request (it prints its
// usage), which every `sleep-lock on` pays before it asks the helper anything.
void BM_MainAppAlone(benchmark::State& state) {
  Setup::get();
  for (auto _ : state) {
    if (box::run({mainAppPath}, box::asUser("alice")).status != 2) {
      state.SkipWithError("the main app did not start");
    }
  }
}

// The tool runs that `sleep-lock on` makes in the helper: the change, then the read-back.
void BM_PmsetAlone(benchmark::State& state) {
  Setup::get();
  for (auto _ : state) {
    if (box::run({"/usr/bin/pmset", "-a", "disablesleep", "1"}).status != 0 ||
        box::run({"/usr/bin/pmset", "-g"}).status != 0) {
      state.SkipWithError("pmset failed");
    }
    state.PauseTiming();
    box::run({"/usr/bin/pmset", "-a", "disablesleep", "0"});
    state.ResumeTiming();
  }
}

constexpr int kRepetitions = 7;
void registerAll() {
  for (std::size_t i = 0; i < std::size(products); ++i) {
    const bool large = products[i] == &Setup::large;
    const auto unit = large ? benchmark::kMillisecond : benchmark::kMicrosecond;
    const std::string name = productNames[i];
    benchmark::RegisterBenchmark(("BM_Check/" + name).c_str(), BM_Check, products[i])
        ->Repetitions(kRepetitions)
        ->UseRealTime()
        ->Unit(unit);
    benchmark::RegisterBenchmark(("BM_Floor/" + name).c_str(), BM_Floor, products[i])
        ->Repetitions(kRepetitions)
        ->UseRealTime()
        ->Unit(unit);
  }
  for (Peer Setup::*which : {&Setup::mainApp, &Setup::large}) {
    benchmark::RegisterBenchmark(
        which == &Setup::mainApp ? "BM_Hash/main app" : "BM_Hash/large test client", BM_Hash, which)
        ->ArgNames({"mapped", "KiB"})
        ->Args({0, 32})
        ->Args({0, 128})
        ->Args({0, 512})
        ->Args({1, 0})
        ->Repetitions(kRepetitions)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_FreshPings", BM_FreshPings)
      ->ArgName("clients")
      ->Arg(1)
      ->Arg(8)
      ->Arg(64)
      ->Arg(256)
      ->Iterations(3)
      ->Repetitions(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SleepLockOn", BM_SleepLockOn)
      ->Repetitions(kRepetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_MainAppAlone", BM_MainAppAlone)
      ->Repetitions(kRepetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PmsetAlone", BM_PmsetAlone)
      ->Repetitions(kRepetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (!box::insideSandbox()) return box::restartInsideSandbox(argc, argv);
  // 256 clients hold three descriptors each here.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Repetitions interleave, so that a load on the machine weighs on both sides alike.
  std::vector<char*> arguments(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave.data());
  argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup::get();
  registerAll();
  bench::MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::Goals goals(reporter);
  constexpr double checkGoal = 1.3;
  for (std::size_t i = 0; i < std::size(products); ++i) {
    const std::string name = productNames[i];
    const auto* checked = goals.median("BM_Check/" + name);
    const auto* floor = goals.median("BM_Floor/" + name);
    if (checked == nullptr || floor == nullptr) continue;
    struct stat status {};
    ::stat((Setup::get().*products[i]).program.c_str(), &status);
    std::printf(
        "%s (%.2f MB): check %.3f %s, SHA-256 + kernel queries %.3f %s, ratio %.2f (goal at "
        "most %.1f)\n",
        name.c_str(), static_cast<double>(status.st_size) / (1 << 20), checked->first,
        checked->second.c_str(), floor->first, floor->second.c_str(),
        goals.judge(checked->first / floor->first, checkGoal), checkGoal);
  }
  for (const char* name : {"main app", "large test client"}) {
    const std::string base = std::string("BM_Hash/") + name;
    const auto* mapped = goals.median(base + "/mapped:1/KiB:0");
    if (mapped == nullptr) continue;
    for (const char* size : {"32", "128", "512"}) {
      const auto* read = goals.median(base + "/mapped:0/KiB:" + size);
      if (read == nullptr) continue;
      std::printf("hashing the %s: read into %s KiB %.1f %s, mmap %.1f %s, ratio %.2f\n", name,
                  size, read->first, read->second.c_str(), mapped->first, mapped->second.c_str(),
                  read->first / mapped->first);
    }
  }
  // No goal: how many checked pings a helper serves says little about what a user waits for
  // (the fairness line of the helper's benchmark does).
  for (const char* clients : {"1", "8", "64", "256"}) {
    const double* rate = goals.rate(std::string("BM_FreshPings/clients:") + clients);
    if (rate == nullptr) continue;
    const auto [refused, sent] = refusedPings[std::atoi(clients)];
    std::printf(
        "fresh-connection pings with the check, %s clients: %.0f answered a second, %lld of "
        "%lld refused at the cap of open connections per user\n",
        clients, *rate, static_cast<long long>(refused), static_cast<long long>(sent));
  }
  const auto* locked = goals.median("BM_SleepLockOn");
  const auto* pmset = goals.median("BM_PmsetAlone");
  const auto* alone = goals.median("BM_MainAppAlone");
  if (locked != nullptr && pmset != nullptr && alone != nullptr) {
    // Against pmset alone, which leaves out a whole process start: a figure, not a goal.
    std::printf(
        "sleep-lock on from the main app %.1f %s, pmset (change and read-back) %.1f %s, "
        "ratio %.2f\n",
        locked->first, locked->second.c_str(), pmset->first, pmset->second.c_str(),
        locked->first / pmset->first);
    constexpr double goal = 1.3;
    std::printf(
        "sleep-lock on against its floor (the main app starting without a request %.1f %s, "
        "plus the request's pmset runs %.1f %s): ratio %.2f (goal at most %.1f)\n",
        alone->first, alone->second.c_str(), pmset->first, pmset->second.c_str(),
        goals.judge(locked->first / (alone->first + pmset->first), goal), goal);
  }
  return goals.verdict();
}
