#pragma once

// A console reporter that also keeps each benchmark's median real time, for the ratios the
// benchmarks print after the usual report, and the verdict on those ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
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

// The verdict of a run: a ratio past its goal or a figure that is missing (a benchmark that
// failed or was filtered out) fails it, so a run that measured less cannot pass.
class Goals {
 public:
  explicit Goals(const MedianKeeper& kept) : kept_(kept) {}

  // The median of `name`, or null, recorded as missing, when there is none.
  const std::pair<double, std::string>* median(const std::string& name) {
    const auto found = kept_.medians.find(name);
    if (found != kept_.medians.end()) return &found->second;
    missing_.insert(name);
    return nullptr;
  }
  // The items-per-second rate of `name`, likewise.
  const double* rate(const std::string& name) {
    const auto found = kept_.itemsPerSecond.find(name);
    if (found != kept_.itemsPerSecond.end()) return &found->second;
    missing_.insert(name);
    return nullptr;
  }
  // Records a figure that could not be measured.
  void missing(std::string name) { missing_.insert(std::move(name)); }
  // Returns `ratio`, and remembers when it misses `goal`.
  double judge(double ratio, double goal) {
    met_ = met_ && ratio <= goal;
    return ratio;
  }
  // Prints the verdict; the process's exit status: 0 only when every figure is there and
  // every ratio within its goal.
  int verdict() const {
    for (const std::string& name : missing_) std::printf("missing measurement: %s\n", name.c_str());
    if (!missing_.empty()) std::printf("measurements are missing\n");
    if (!met_) {
      std::printf("a ratio misses its goal\n");
    } else if (missing_.empty()) {
      std::printf("all ratios within their goals\n");
    }
    return met_ && missing_.empty() ? 0 : 1;
  }

 private:
  const MedianKeeper& kept_;
  std::set<std::string> missing_;
  bool met_ = true;
};

}  // namespace kavrel::bench
