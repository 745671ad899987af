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
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                               benchmark::GetTimeUnitString(run.time_unit)};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // By function name: the median and its unit.
  std::map<std::string, std::pair<double, std::string>> medians;
};

}  // namespace kavrel::bench
