#pragma once

// A console reporter that also keeps each benchmark's median real time, for the ratios the
// benchmarks print after the usual report.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::bench {

class MedianKeeper final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        const std::string& args = run.run_name.args;
        const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
        medians[name] = {run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)};
        if (const auto rate = run.counters.find("items_per_second"); rate != run.counters.end()) {
          itemsPerSecond[name] = rate->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // By function name, then "/" and the arguments' part of the name if there are any
  // ("BM_Hash/main app/mapped:0/KiB:32"): the median and its unit.
  std::map<std::string, std::pair<double, std::string>> medians;
  // The median rate of those that count items.
  std::map<std::string, double> itemsPerSecond;
};

}  // namespace kavrel::bench
