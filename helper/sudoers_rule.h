#pragma once

// The sudoers drop-in that lets one user switch the sleep-disable setting with sudo
// without a password, and the two requests that install and remove it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "helper/helper_constants.h"
#include "helper/status_outcome.h"

namespace kavrel::helper {

// What follows the user name in the rule; the file has no line end.
inline constexpr std::string_view sudoersRuleCommands =
    " ALL=(root) NOPASSWD: /usr/bin/pmset -a disablesleep 0, /usr/bin/pmset -a disablesleep 1";

// Prefix of the rule's temporary file in the temporary folder, before a random UUID.
inline constexpr std::string_view temporaryRulePrefix = "com.kavrel.wakelatch.";

// The user as the rule names it, for a name that passes the user-name rule: the name
// itself, or, where sudoers would read the bare word as something other than that user
// (ALL, an alias, a keyword, a network address), the name in double quotes, which sudoers
// always reads as a user name.
std::string sudoersUserName(std::string_view userName);

// The exact bytes of the drop-in for this user.
std::string sudoersRuleText(std::string_view userName);

// Installs the rule for `userName` on behalf of an already authorized client whose
// effective user id is `clientUserId`. The name must pass the user-name rule and name an
// existing account with that user id, so that a client can grant the right only to its
// own account. The rule is written to a temporary file, validated with visudo, and renamed
// over the drop-in in one step, so that the old rule or the new one is always in place;
// the legacy drop-in is then deleted. Should the installed rule's mode and owner then fail
// to be set, it is deleted too and the install fails. Blocks while visudo runs.
StatusOutcome installSudoersRule(const std::string& userName, uid_t clientUserId,
                                 const HelperLocations& locations);

// Deletes what a killed install left behind: root-owned regular files of the temporary
// rule's name in the temporary folder, and of the auxiliary names of the drop-in beside
// it. For the helper's start, before it serves anyone.
void removeStaleRuleFiles(const HelperLocations& locations);

// The user a rule file names: its first word, unquoted; none when the text starts with no
// user as sudoersRuleText writes one.
std::optional<std::string> ruleUserName(std::string_view rule);

// Deletes the drop-in, then the legacy drop-in, stopping at the first that exists and
// cannot be deleted. Succeeds when neither is left. A client other than root may remove
// only rules that name its own account (as install checks it): when either file names
// someone else, or cannot be read as a rule, the request is invalid and nothing is deleted.
StatusOutcome removeSudoersRules(uid_t clientUserId, const HelperLocations& locations);

}  // namespace kavrel::helper
