#pragma once

// Where the helper executable carries its two property lists: ELF sections of these names
// hold the files Info.plist and launchd.plist of this folder, byte for byte. The blessing
// tool reads the information list to check the installing app against
// SMAuthorizedClients, and turns the job description into the helper's launchd job.

#include <string_view>

namespace kavrel::helper {

#define KAVREL_INFO_PLIST_SECTION "__info_plist"
#define KAVREL_LAUNCHD_PLIST_SECTION "__launchd_plist"

inline constexpr std::string_view infoPlistSection = KAVREL_INFO_PLIST_SECTION;
inline constexpr std::string_view launchdPlistSection = KAVREL_LAUNCHD_PLIST_SECTION;

}  // namespace kavrel::helper
