/*
 * Keeps pmset's one setting in a key-value file and adds a journal line for each change. Writers
 * take the journal's lock before they look at the settings and keep it until the line is appended,
 * so two changes at once reach both files in the same order.
 */
#include "platform/power/settings_store.h"

#include <string>

#include "platform/posix/io.h"
#include "platform/power/journal.h"

namespace kavrel::power {

std::variant<Settings, ReadError> readSettings(const PowerLocations& locations) {
  auto entries = readKeyValueFile(locations.settingsFile);
  if (std::holds_alternative<std::error_code>(entries)) return Settings{};
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  Settings settings;
  for (const auto& [key, value] : std::get<KeyValues>(entries)) {
    if (key != "SleepDisabled") return ReadError{unknownKey(locations.settingsFile, key)};
    const std::optional<long> number = numberIn(value, 0, 1);
    if (!number) return ReadError{badValue(locations.settingsFile, key, value)};
    settings.sleepDisabled = static_cast<int>(*number);
  }
  return settings;
}

std::error_code setSleepDisabled(const PowerLocations& locations, int value) {
  auto journal = lockedJournal(locations);
  if (auto* error = std::get_if<std::error_code>(&journal)) return *error;
  // Checked before the write, because the new text replaces the whole file.
  if (std::holds_alternative<ReadError>(readSettings(locations))) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const std::string settings = "SleepDisabled = " + std::to_string(value) + "\n";
  // The settings go first: if this write fails, the journal does not record a change that was
  // never stored.
  if (std::error_code error = posix::writeFileAtomically(locations.settingsFile, settings, 0644)) {
    return error;
  }
  return appendToJournal(std::get<posix::UniqueFd>(journal).get(),
                         "disablesleep " + std::to_string(value));
}

}  // namespace kavrel::power
