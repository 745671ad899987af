// The installer engine end to end in the sandbox, as alice, against its floor measured in
// the same run: the tool runs and helper round trips it cannot do without. Blessing answers
// sudo through an askpass that gives the password at once, so no prompt is waited for.
//
//   install: the driver's install, against four osacompile, launchctl bootout and
//            bootstrap, a ping, the rule request (whose visudo the helper runs) and a
//            blessing from the test app;
//   probe:   the driver's check, against a ping and a run of the status script.
//
// Run outside the sandbox, the program starts itself again inside a fresh one, as root.
// Prints the medians and their ratios after the usual report.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/median_keeper.h"
#include "installer/engine/installer_settings.h"
#include "installer/engine/scripts/scripts.h"
#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace {

using namespace kavrel;
using sandbox::testing::CommandResult;
using sandbox::testing::run;

const std::string driver = "/Applications/WakelatchDriver.app/Contents/MacOS/WakelatchDriver";
const std::string testClient = "/usr/local/libexec/kavrel/kavrel_helper_test_client";
const std::string mainApp = "/Applications/Kavrel.app/Contents/MacOS/Kavrel";
const std::string sources = "/tmp/installer-bench";
const installer::InstallerLocations alice = installer::InstallerLocations::forHome("/Users/alice");

bool asAlice(const std::vector<std::string>& argv) {
  const CommandResult ran = run(argv, sandbox::testing::asUser("alice"));
  if (ran.status != 0) std::cerr << argv[0] << ": " << ran.out << ran.err << "\n";
  return ran.status == 0;
}

// What install makes beside its own work.
bool installFloor() {
  bool ok = true;
  for (const char* verb : {"enable", "renew", "disable", "status"}) {
    const std::string base = alice.scriptsDirectory + "/wakelatch-" + verb;
    ok = asAlice({"/usr/bin/osacompile", "-o", base + ".scpt",
                  sources + "/" + verb + ".applescript"}) &&
         ok;
  }
  (void)asAlice({"/bin/launchctl", "bootout", "gui/501/com.kavrel.wakelatch.watchdog"});
  ok = asAlice({"/bin/launchctl", "bootstrap", "gui/501", alice.launchAgentFile}) && ok;
  ok = asAlice({testClient, "ping"}) && ok;
  return asAlice({testClient, "install", "alice"}) && ok;
}

bool probeFloor() {
  return asAlice({testClient, "ping"}) && asAlice({mainApp, "run-script", "wakelatch-status"});
}

void BM_Install(benchmark::State& state) {
  for (auto _ : state) {
    if (!asAlice({driver, "install"})) state.SkipWithError("install failed");
  }
}
void BM_InstallFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (!installFloor()) state.SkipWithError("a tool failed");
  }
}
// Where install's time beyond its floor goes: the blessing alone, from the test app.
void BM_BlessingOnly(benchmark::State& state) {
  for (auto _ : state) {
    if (!asAlice({servicemanagement::testing::testApp +
                  servicemanagement::testing::testAppExecutable})) {
      state.SkipWithError("blessing failed");
    }
  }
}
void BM_CheckInstalled(benchmark::State& state) {
  for (auto _ : state) {
    if (!asAlice({driver, "check"})) state.SkipWithError("not installed");
  }
}
void BM_CheckInstalledFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (!probeFloor()) state.SkipWithError("a tool failed");
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_InstallFloor)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_Install)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_BlessingOnly)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_CheckInstalledFloor)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_CheckInstalled)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->Repetitions(kRepetitions);

// alice's account with its LaunchAgents folder, an askpass that answers at once, the four
// sources for the floor's osacompile, and one install, so that the floor's tools find the
// folders and the LaunchAgent in place.
bool prepare() {
  if (!asAlice({"/bin/mkdir", "-p", "/Users/alice/Library/LaunchAgents", sources})) return false;
  servicemanagement::testing::answerPrompts(servicemanagement::testing::Answer::password);
  for (const auto& [verb, text] : {std::pair{"enable", installer::scripts::enableSource()},
                                   std::pair{"renew", installer::scripts::renewSource()},
                                   std::pair{"disable", installer::scripts::disableSource()},
                                   std::pair{"status", installer::scripts::statusSource()}}) {
    sandbox::testing::writeText(sources + "/" + verb + ".applescript", std::string(text), 0644, 501,
                                20);
  }
  return asAlice({driver, "install"});
}

}  // namespace

int main(int argc, char** argv) {
  if (!sandbox::testing::insideSandbox()) return sandbox::testing::restartInsideSandbox(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!prepare()) {
    std::cerr << "installer_bench: the first install failed\n";
    return 1;
  }
  bench::MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  bench::Goals goals(reporter);
  const auto* check = goals.median("BM_CheckInstalled");
  const auto* checkFloor = goals.median("BM_CheckInstalledFloor");
  if (check != nullptr && checkFloor != nullptr) {
    std::printf(
        "checkInstalled: engine %.1f %s, its tool runs and round trips %.1f %s, ratio %.2f (goal "
        "at most 1.5)\n",
        check->first, check->second.c_str(), checkFloor->first, check->second.c_str(),
        goals.judge(check->first / checkFloor->first, 1.5));
  }
  // Install's tool runs include the blessing (sudo, its askpass, the blessing tool, launchctl
  // and the helper's restart), so its floor is the other tool runs plus a blessing alone. The
  // figure without the blessing shows how much of install it is, and is not a goal.
  const auto* install = goals.median("BM_Install");
  const auto* blessing = goals.median("BM_BlessingOnly");
  const auto* floor = goals.median("BM_InstallFloor");
  if (install != nullptr && blessing != nullptr && floor != nullptr) {
    const auto& [time, unit] = *install;
    const double withBlessing = floor->first + blessing->first;
    std::printf("install end to end: engine %.1f %s, its tool runs without the blessing %.1f %s\n",
                time, unit.c_str(), floor->first, unit.c_str());
    std::printf(
        "install end to end: engine %.1f %s, its tool runs, round trips and blessing "
        "(%.1f %s of it) %.1f %s, ratio %.2f (goal at most 1.5)\n",
        time, unit.c_str(), blessing->first, unit.c_str(), withBlessing, unit.c_str(),
        goals.judge(time / withBlessing, 1.5));
  }
  return goals.verdict();
}
