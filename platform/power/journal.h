#pragma once

// The journal of what happened to the machine's sleep: one line per change of disablesleep
// or per sleep, appended in the order they took effect. Its lock is also the settings'.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/power/power_locations.h"

namespace kavrel::power {

// The journal, opened for appending and locked (flock) until the descriptor is closed:
// settings and journal change only under this lock, so that concurrent runs are recorded in
// the order they took effect. Makes its folder when missing.
std::variant<posix::UniqueFd, std::error_code> lockedJournal(const PowerLocations& locations);

// Appends "<seconds>.<nanoseconds> <event>\n" to the locked `journal`, the time read now.
std::error_code appendToJournal(int journal, const std::string& event);

// Appends "<seconds>.<nanoseconds> sleepnow", under the lock: the machine was put to sleep.
// Only the power daemon (root) calls it.
std::error_code recordSleepNow(const PowerLocations& locations);

// What a journal's text recorded, oldest first: the disablesleep values ("0", "1") and
// "sleepnow" for a sleep; nothing when a line is not one that the writers write.
std::optional<std::vector<std::string>> sleepJournalValues(std::string_view journal);

}  // namespace kavrel::power
