#pragma once

// launchd's time: a steady clock, read through a function so that tests can set it by hand.

#include <chrono>
#include <functional>

namespace kavrel::launchd {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

}  // namespace kavrel::launchd
