#pragma once

// The rules of a blessing, shared by SMJobBless (which checks what it can before asking for
// a password) and the blessing tool (which, as root, checks everything again before it
// changes anything).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/requirement.h"
#include "platform/plist/property_list.h"
#include "platform/servicemanagement/service_management.h"
#include "platform/servicemanagement/verdict.h"

namespace kavrel::servicemanagement {

// A label names files in root's folders and a launchd job: 1 to 255 letters, digits, '.',
// '_' or '-', not starting with '.'.
bool isValidBlessLabel(std::string_view label);

// Whether AuthorizationCreate made this reference and it has not been freed.
bool isLiveAuthorization(AuthorizationRef authorization);

// What the helper carries in its two embedded property lists.
struct HelperDescription {
  std::string bundleIdentifier;                // CFBundleIdentifier
  std::vector<std::string> authorizedClients;  // SMAuthorizedClients: requirement texts
  plist::Value job;                            // the launchd job description
};

// Reads the helper's sections. kSMErrorInvalidPlist when either is missing or malformed, or
// a key has the wrong type.
Verdict readHelperDescription(std::string_view helper, HelperDescription& out);

// Judges a code's signature as valid and satisfying a requirement, in one check:
// success, requirementFailed, or why the signature is not valid.
using RequirementCheck = std::function<codesign::Status(const codesign::Requirement&)>;

// The label must be the helper's CFBundleIdentifier and its job's Label
// (kSMErrorInvalidPlist otherwise). Then the helper's code must be valid and satisfy the
// app's SMPrivilegedExecutables entry for the label, and the app's code must be valid and
// satisfy one of the helper's SMAuthorizedClients (kSMErrorInvalidSignature otherwise, also
// for requirement texts that do not compile). Each code is judged once.
Verdict checkBlessing(std::string_view label, const HelperDescription& helper,
                      const plist::Value& appInfo, const RequirementCheck& appSatisfies,
                      const RequirementCheck& helperSatisfies);

// The job file to install: the embedded description with Program set to `program`, as
// launchd reads it. kSMErrorInvalidPlist when launchd would refuse it.
Verdict jobPropertyList(const HelperDescription& helper, const std::string& program,
                        std::string& out);

// The prompt sudo hands the password prompt, "%" escaped for sudo.
std::string passwordPrompt(std::string_view displayName);
// The app's name in a prompt as the password prompt receives it; nothing for other prompts.
std::optional<std::string> appNameOfPrompt(std::string_view prompt);

// The blessing tool's answer, on its standard output: exactly one line
// "blesshelper verdict N", and the exit status 0 for N = 0, else 100 + N. sudo's own
// failures exit 1 and print nothing there, so neither can pass for the other.
std::string verdictLine(long code);
int verdictExitStatus(long code);
// The code the tool reported, when output and status agree and the code is known.
std::optional<long> parseVerdict(std::string_view output, int exitStatus);

}  // namespace kavrel::servicemanagement
