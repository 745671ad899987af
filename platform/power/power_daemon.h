#pragma once

// The root side of `pmset sleepnow`. As on the Mac, any user may ask for sleep, and the
// request goes to the power daemon, which runs as root: it alone writes the journal, so
// that no user can forge or remove a line of it. The daemon is a job of the system domain
// whose Mach service socket launchd makes and passes on; one request per connection:
// "sleepnow\n", answered "ok\n" once the sleep is journalled, else "error\n".

#include <system_error>

#include "platform/power/power_locations.h"

namespace kavrel::power {

// The Mach service name of the power daemon (its socket is `powerDaemonSocket`).
inline constexpr const char* kPowerDaemonService = "com.kavrel.platform.powerd";

// pmset's side: asks the daemon for sleep and waits for its answer (a few seconds at most).
std::error_code requestSleepNow(const PowerLocations& locations);

// The daemon's side: takes one connection from the listening socket and answers it. A peer
// gets one second to send its request; anything but the request is refused.
void serveOneRequest(int listening, const PowerLocations& locations);

}  // namespace kavrel::power
