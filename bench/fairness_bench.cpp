// One user's requests cannot starve another's: in the sandbox, with the real helper, the
// time of a checked ping on a fresh connection from one user (root, through the build's
// signed test client) while another user (bob) floods the helper with requests that run a
// tool (sleep-lock off: pmset, and pmset -g to read it back) on his 64 connections, four
// waiting on each, against the same ping on a quiet helper. Prints the median and the 99th
// percentile of both and the ratio of the 99th percentiles. The two alternate in rounds, so
// that a load on the machine weighs on both alike, and each has enough pings that its 99th
// percentile is not one or two stray samples.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/median_keeper.h"
#include "platform/codesign/testing.h"
#include "platform/posix/process.h"
#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace {

using namespace kavrel;
namespace box = kavrel::sandbox::testing;

const std::string helperServices = "/var/run/launchd/system";
const std::string helperService = "com.kavrel.app.helper";
const std::string floodClient = "/usr/local/libexec/kavrel/kavrel_helper_test_client";
constexpr uid_t bob = 502;
constexpr gid_t staff = 20;
constexpr int rounds = 4;
constexpr int pingsPerRound = 500;  // 2,000 in all: the 99th percentile is the 20th slowest

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fairness_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

// Fresh-connection pings, one after another, each timed from the request to the answer.
void measure(codesign::testing::ChildProcess& client, std::vector<double>& times) {
  for (int i = 0; i < pingsPerRound; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    if (!client.writeLine("go") || !client.readLine(line) || line != "done 0") {
      fail("a ping was not answered");
    }
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
}

Percentiles percentilesOf(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

// Bob's flood: 64 connections, four sleep-lock-off requests waiting on each.
posix::Child startFlood() {
  posix::ProcessRequest request;
  request.executable = floodClient;
  request.arguments = {floodClient, "flood", "64"};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.standardInput = posix::Stream::piped();
  request.standardError = posix::Stream::inherited();
  request.identity = posix::Identity{bob, staff, {staff}};
  std::string failure;
  std::optional<posix::Child> child = posix::start(request, failure);
  if (!child) fail("cannot start the flood: " + failure);
  pollfd ready{child->output().get(), POLLIN, 0};
  std::string text;
  while (text.find('\n') == std::string::npos) {
    if (::poll(&ready, 1, 60'000) <= 0) fail("the flood did not start");
    char chunk[128];
    const ssize_t n = ::read(child->output().get(), chunk, sizeof chunk);
    if (n <= 0) fail("the flood ended");
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (text != "ready\n") fail("the flood said " + text);
  return std::move(*child);
}

}  // namespace

int main(int argc, char** argv) {
  if (!box::insideSandbox()) return box::restartInsideSandbox(argc, argv);
  servicemanagement::testing::blessHelper();
  auto client = codesign::testing::ChildProcess::start(
      KAVREL_BUILD_SIGNED_CLIENT, {"pings", helperServices, helperService, "1"});
  std::string line;
  if (!client || !client->readLine(line) || line != "ready") fail("the ping client did not start");

  std::vector<double> quietTimes, floodedTimes;
  measure(*client, quietTimes);  // warms the helper and what its checks remember
  quietTimes.clear();
  bool endedCleanly = true;
  for (int round = 0; round < rounds; ++round) {
    measure(*client, quietTimes);
    posix::Child flood = startFlood();
    measure(*client, floodedTimes);
    flood.input().reset();
    endedCleanly = flood.wait() == 0 && endedCleanly;
  }
  const Percentiles quiet = percentilesOf(quietTimes);
  const Percentiles flooded = percentilesOf(floodedTimes);

  bench::MedianKeeper nothing;
  bench::Goals goals(nothing);
  if (!endedCleanly) goals.missing("the flood's clean end");
  constexpr double goal = 3;
  std::printf(
      "another user's checked ping on a fresh connection, while one user floods tool-running "
      "requests on its 64 connections: median %.2f ms, p99 %.2f ms; on a quiet helper: median "
      "%.2f ms, p99 %.2f ms; p99 ratio %.2f (goal at most %.0f)\n",
      flooded.median, flooded.p99, quiet.median, quiet.p99,
      goals.judge(flooded.p99 / quiet.p99, goal), goal);
  return goals.verdict();
}
