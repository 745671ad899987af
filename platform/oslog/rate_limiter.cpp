/*
 * Decides message by message whether a sender still has a token to spend, and keeps the count of
 * what was refused until a report is due. admit charges the process's bucket and then, unless the
 * user is root, the user's; a refusal goes to addDropped, and due hands the counts out and clears
 * them. Buckets refill from the time passed when they are next used, so no timer runs. There is no
 * lock, so calls must not overlap.
 */
#include "platform/oslog/rate_limiter.h"

#include <algorithm>

namespace kavrel::oslog {

bool RateLimiter::take(Bucket& bucket, double burst, double perSecond, Time now, bool fresh) {
  if (fresh) {
    bucket.tokens = burst;
  } else if (now > bucket.refilled) {
    // Fractions count: 100 ms at 5 a second adds half a token.
    const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(burst, bucket.tokens + seconds * perSecond);
  }
  // The refill time does not go back when `now` is earlier, or the same span would be credited
  // twice.
  bucket.refilled = std::max(bucket.refilled, now);
  bucket.used = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void RateLimiter::forgetIdle(Time now) {
  // Full: forget the senders that have been quiet longest and owe no report. A sender that
  // comes back starts with a full bucket, which a flood of new processes cannot exploit
  // past their user's bucket.
  if (processes_.size() >= limits_.senders) {
    std::vector<std::pair<Time, pid_t>> idle;
    for (const auto& [pid, p] : processes_) {
      if (p.report.count == 0) idle.emplace_back(p.bucket.used, pid);
    }
    std::sort(idle.begin(), idle.end());
    for (std::size_t i = 0; i < idle.size() && i < limits_.senders / 2; ++i) {
      processes_.erase(idle[i].second);
    }
  }
  if (users_.size() >= limits_.senders) {
    // By default an empty user bucket is full again after 2000 / 200 = 10 s, which is this
    // interval, so forgetting it then gives nothing away.
    const Time quiet = now - limits_.reportInterval;
    std::erase_if(users_, [&](const auto& entry) { return entry.second.used < quiet; });
  }
}

RateLimiter::Process& RateLimiter::process(const Sender& sender, Time now) {
  auto found = processes_.find(sender.pid);
  if (found == processes_.end()) {
    // Before the insertion: a new entry's `used` is still zero and would sort as the quietest.
    forgetIdle(now);
    found = processes_.emplace(sender.pid, Process{}).first;
    found->second.bucket.tokens = limits_.processBurst;
    found->second.bucket.refilled = now;
  }
  return found->second;
}

bool RateLimiter::admit(const Sender& sender, Time now) {
  Process& p = process(sender, now);
  bool admitted = take(p.bucket, limits_.processBurst, limits_.processPerSecond, now, false);
  if (admitted && sender.uid != 0) {
    // Must be asked before users_[] below creates the entry.
    const bool fresh = !users_.contains(sender.uid);
    if (fresh) forgetIdle(now);
    admitted = take(users_[sender.uid], limits_.userBurst, limits_.userPerSecond, now, fresh);
    if (!admitted) p.bucket.tokens += 1;  // not used after all
  }
  if (!admitted) addDropped(sender, 1, now);
  return admitted;
}

void RateLimiter::addDropped(const Sender& sender, std::uint64_t count, Time now) {
  if (count == 0) return;
  Process& p = process(sender, now);
  // Later drops leave the start alone, so a steady flood cannot put its report off.
  if (p.report.count == 0) p.firstDrop = now;
  p.report.pid = sender.pid;
  p.report.uid = sender.uid;
  p.report.process = sender.process;
  p.report.subsystem = sender.subsystem;
  p.report.category = sender.category;
  p.report.count += count;
}

std::vector<DropReport> RateLimiter::due(Time now, bool all) {
  std::vector<DropReport> reports;
  for (auto& [pid, p] : processes_) {
    if (p.report.count == 0 || (!all && now - p.firstDrop < limits_.reportInterval)) continue;
    reports.push_back(std::move(p.report));
    // A move leaves the number `count` as it was, so without this the report would come out again.
    // The bucket stays, and with it the sender's level.
    p.report = DropReport{};
  }
  return reports;
}

std::string DropReport::text() const {
  return std::to_string(count) + (count == 1 ? " message dropped" : " messages dropped");
}

}  // namespace kavrel::oslog
