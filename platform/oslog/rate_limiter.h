#pragma once

// How much each sender may log: a bucket of messages per process that refills at a steady
// rate, and a larger one per user (other than root), so that neither a flooding process nor
// a user's many processes crowd out the rest. What a sender loses is counted and reported
// once per interval as a single "N messages dropped" record.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::oslog {

struct RateLimits {
  double processBurst = 500;
  double processPerSecond = 50;
  double userBurst = 2000;
  double userPerSecond = 200;
  std::chrono::nanoseconds reportInterval = std::chrono::seconds(10);
  std::size_t senders = 4096;  // processes and users remembered at once
};

struct DropReport {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string process;
  std::string subsystem;  // of the last message dropped
  std::string category;
  std::uint64_t count = 0;

  // The report's message: "1 message dropped", "N messages dropped".
  std::string text() const;
};

class RateLimiter {
 public:
  using Time = std::chrono::nanoseconds;  // on a steady clock

  explicit RateLimiter(RateLimits limits) : limits_(limits) {}

  struct Sender {
    pid_t pid;
    uid_t uid;
    const std::string& process;
    const std::string& subsystem;
    const std::string& category;
  };

  // Whether the message may be kept; when not, it is counted as dropped.
  bool admit(const Sender& sender, Time now);
  // Messages the sender itself dropped before this one got through.
  void addDropped(const Sender& sender, std::uint64_t count, Time now);

  // The reports whose interval has passed (all of them, with `all`), each once.
  std::vector<DropReport> due(Time now, bool all = false);

 private:
  struct Bucket {
    double tokens = 0;
    Time refilled{};
    Time used{};
  };
  struct Process {
    Bucket bucket;
    DropReport report;
    Time firstDrop{};
  };

  bool take(Bucket& bucket, double burst, double perSecond, Time now, bool fresh);
  Process& process(const Sender& sender, Time now);
  void forgetIdle(Time now);

  RateLimits limits_;
  std::unordered_map<pid_t, Process> processes_;
  std::unordered_map<uid_t, Bucket> users_;
};

}  // namespace kavrel::oslog
