#pragma once

// How often launchd starts a job again: a job that keeps exiting is started no sooner than
// the throttle interval after its previous start, so that it cannot take the machine.

#include <algorithm>
#include <optional>

#include "platform/launchd/clock.h"

namespace kavrel::launchd {

// When a job last started at `lastStart` (none: never) may start again, at `now` or later.
constexpr Clock::time_point nextStart(std::optional<Clock::time_point> lastStart,
                                      Clock::time_point now, Clock::duration interval) {
  return lastStart ? std::max(now, *lastStart + interval) : now;
}

}  // namespace kavrel::launchd
