#include "platform/launchd/throttle.h"

#include <gtest/gtest.h>

#include "platform/launchd/launchd_constants.h"

namespace kavrel::launchd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Throttle, AJobStartsAgainNoSoonerThanTenSecondsAfterItsLastStart) {
  const Clock::time_point start{seconds(1000)};
  struct Case {
    const char* what;
    std::optional<Clock::time_point> lastStart;
    Clock::time_point now;
    Clock::time_point expected;
  };
  for (const Case& test : {
           Case{"never started", std::nullopt, start, start},
           Case{"exited at once", start, start, start + seconds(10)},
           Case{"exited after 3 s", start, start + seconds(3), start + seconds(10)},
           Case{"a millisecond short", start, start + seconds(10) - milliseconds(1),
                start + seconds(10)},
           Case{"exactly 10 s later", start, start + seconds(10), start + seconds(10)},
           Case{"ran for a minute", start, start + seconds(60), start + seconds(60)},
       }) {
    EXPECT_EQ(nextStart(test.lastStart, test.now, kThrottleInterval), test.expected) << test.what;
  }
}

}  // namespace
}  // namespace kavrel::launchd
