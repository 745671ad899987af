// One blessing in the sandbox, without the wait for a person at the prompt (a test askpass
// answers at once): the test app as alice calls SMJobBless, sudo authenticates her, the
// blessing tool checks both signatures and replaces the running helper. Measured in the
// same run against the same replacement done by hand as root (copy, job file, bootout,
// bootstrap), and against sudo's authentication alone. Runs itself inside a fresh sandbox.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/median_keeper.h"
#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace {

namespace sandbox = kavrel::sandbox::testing;
namespace blessing = kavrel::servicemanagement::testing;

const std::string label = "com.kavrel.app.helper";
const std::string installedHelper = "/Library/PrivilegedHelperTools/" + label;
const std::string installedJob = "/Library/LaunchDaemons/" + label + ".plist";

void BM_Blessing(benchmark::State& state) {
  for (auto _ : state) {
    const sandbox::CommandResult blessed = blessing::blessFrom();
    if (blessed.out != "blessed\n") state.SkipWithError(blessed.err.c_str());
  }
}

// What the blessing must do in any case, done by hand as root with the job file it wrote.
void BM_HandBlessing(benchmark::State& state) {
  const std::string job = sandbox::readText(installedJob);
  const std::string bundled = blessing::testApp + "/Contents/Library/LaunchServices/" + label;
  for (auto _ : state) {
    bool done = sandbox::run({"/bin/cp", bundled, installedHelper + ".new"}).status == 0 &&
                sandbox::run({"/bin/mv", installedHelper + ".new", installedHelper}).status == 0;
    sandbox::writeText(installedJob, job);
    done = done && sandbox::run({"/bin/launchctl", "bootout", "system/" + label}).status == 0 &&
           sandbox::run({"/bin/launchctl", "bootstrap", "system", installedJob}).status == 0;
    if (!done) state.SkipWithError("the hand blessing failed");
  }
}

void BM_SudoAlone(benchmark::State& state) {
  for (auto _ : state) {
    const sandbox::CommandResult ran =
        sandbox::run({"/usr/bin/sudo", "-A", "-k", "/bin/true"}, sandbox::asUser("alice"));
    if (ran.status != 0) state.SkipWithError(ran.err.c_str());
  }
}

BENCHMARK(BM_Blessing)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_HandBlessing)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_SudoAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  if (!sandbox::insideSandbox()) return sandbox::restartInsideSandbox(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A helper to replace, and an askpass that answers at once.
  blessing::answerPrompts(blessing::Answer::password);
  if (blessing::blessFrom().out != "blessed\n") {
    std::fprintf(stderr, "bless_bench: the first blessing failed\n");
    return 1;
  }
  kavrel::bench::MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  kavrel::bench::Goals goals(reporter);
  const auto* blessing = goals.median("BM_Blessing");
  const auto* byHand = goals.median("BM_HandBlessing");
  const auto* sudo = goals.median("BM_SudoAlone");
  if (blessing != nullptr && byHand != nullptr && sudo != nullptr) {
    const auto& [blessed, unit] = *blessing;
    // The blessing adds sudo's authentication and the judging of both signatures to the work
    // by hand; twice that work is its budget.
    constexpr double goal = 2.0;
    std::printf(
        "one blessing without the prompt wait: %.1f %s; by hand %.1f %s plus sudo alone %.1f "
        "%s; ratio %.2f (goal at most %.1f)\n",
        blessed, unit.c_str(), byHand->first, unit.c_str(), sudo->first, unit.c_str(),
        goals.judge(blessed / (byHand->first + sudo->first), goal), goal);
  }
  return goals.verdict();
}
