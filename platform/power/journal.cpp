/*
 * Writes the sleep journal and reads its text back. A writer gets a locked descriptor from
 * lockedJournal, hands it to appendToJournal and lets it close, which ends the lock;
 * recordSleepNow does this for a sleep. sleepJournalValues works on text alone, takes no lock and
 * gives up on the whole text at the first line it does not recognise.
 */
#include "platform/power/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/posix/io.h"

namespace kavrel::power {

std::variant<posix::UniqueFd, std::error_code> lockedJournal(const PowerLocations& locations) {
  if (std::error_code error = posix::makeDirectories(locations.directory, 0755)) return error;
  // O_APPEND writes at the end the file has by then, even if another run added lines while this
  // one waited for the lock. O_NOFOLLOW makes the open fail if the journal's name is a symbolic
  // link.
  posix::UniqueFd journal(::open(locations.journalFile.c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!journal) return posix::lastError();
  // A signal can interrupt the wait for the lock, so EINTR means waiting again. On other errors
  // the descriptor closes on return.
  while (::flock(journal.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return posix::lastError();
  }
  return journal;
}

// The caller must hold the lock: the time is read after the wait for it, so stamps follow the
// order of the lines as long as the clock is not set back.
std::error_code appendToJournal(int journal, const std::string& event) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanoseconds are padded with zeros, 5 becoming 000000005, because sleepJournalValues
  // accepts exactly nine digits.
  char stamp[48];
  (void)std::snprintf(stamp, sizeof stamp, "%lld.%09ld ", static_cast<long long>(now.tv_sec),
                      now.tv_nsec);
  return posix::writeAll(journal, stamp + event + "\n");
}

std::error_code recordSleepNow(const PowerLocations& locations) {
  auto journal = lockedJournal(locations);
  if (auto* error = std::get_if<std::error_code>(&journal)) return *error;
  return appendToJournal(std::get<posix::UniqueFd>(journal).get(), "sleepnow");
}

std::optional<std::vector<std::string>> sleepJournalValues(std::string_view journal) {
  std::vector<std::string> values;
  while (!journal.empty()) {
    const std::size_t end = journal.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line is whole or not there
    const std::string_view line = journal.substr(0, end);
    journal.remove_prefix(end + 1);
    // "<seconds>.<nanoseconds> disablesleep <value>" or "<seconds>.<nanoseconds> sleepnow"
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view time = line.substr(0, first);
    const std::string_view event = line.substr(first + 1);
    const std::size_t dot = time.find('.');
    const auto digits = [](std::string_view text) {
      return !text.empty() &&
             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // For "1700000000.000000001" the dot is at 10 and the size is 20, so 20 - 10 - 1 = 9 digits
    // follow it.
    if (dot == std::string_view::npos || !digits(time.substr(0, dot)) ||
        time.size() - dot - 1 != 9 || !digits(time.substr(dot + 1))) {
      return std::nullopt;
    }
    if (event == "sleepnow") {
      values.emplace_back(event);
      continue;
    }
    constexpr std::string_view setting = "disablesleep ";
    // substr throws when it starts beyond the end, so the start is capped at the event's size. A
    // short event such as "x" gives an empty value and is refused below.
    const std::string_view value = event.substr(std::min(event.size(), setting.size()));
    if (!event.starts_with(setting) || (value != "0" && value != "1")) return std::nullopt;
    values.emplace_back(value);
  }
  return values;
}

}  // namespace kavrel::power
