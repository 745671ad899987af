/*
 * Decides whether an app may install a privileged helper, and encodes the answer for the processes
 * involved. readHelperDescription takes two property lists out of the helper's ELF image,
 * checkBlessing compares them with the label and the app's Info.plist and has each side's code
 * judged, and jobPropertyList writes the job file from the same description. The remaining
 * functions form and read the sudo prompt and the verdict line with its exit status. Nothing is
 * kept between calls, and a default Verdict means success.
 */
#include "platform/servicemanagement/blessing.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include "platform/launchd/job_description.h"
#include "platform/posix/numbers.h"
#include "platform/servicemanagement/elf_sections.h"

namespace kavrel::servicemanagement {
namespace {

// The sections the helper's build puts its lists in (helper/embedded_property_lists.h).
constexpr std::string_view infoPlistSection = "__info_plist";
constexpr std::string_view launchdPlistSection = "__launchd_plist";
constexpr std::string_view verdictPrefix = "blesshelper verdict ";
constexpr int verdictExitBase = 100;

// Anything but a dictionary is refused here, so callers can go straight to find(). After a failure
// `out` may already hold a parsed value and should not be used.
Verdict readSection(std::string_view helper, std::string_view name, plist::Value& out) {
  const ElfSection section = elfSection(helper, name);
  if (section.status == ElfSectionStatus::malformed) {
    return {kSMErrorInvalidPlist, "the helper is not a well-formed executable"};
  }
  if (section.status == ElfSectionStatus::missing) {
    return {kSMErrorInvalidPlist, "the helper has no section " + std::string(name)};
  }
  std::string error;
  if (!plist::parse(section.content, out, error)) {
    return {kSMErrorInvalidPlist, "section " + std::string(name) + ": " + error};
  }
  if (out.type != plist::Value::Type::dictionary) {
    return {kSMErrorInvalidPlist, "section " + std::string(name) + " does not hold a dictionary"};
  }
  return {};
}

// A text that does not compile gives an empty result rather than a verdict, because the callers
// differ: a bad app entry refuses the blessing, a bad client is only passed over.
std::optional<codesign::Requirement> compiled(const std::string& text) {
  codesign::Requirement requirement;
  if (codesign::Requirement::create(text, requirement) != codesign::Status::success) {
    return std::nullopt;
  }
  return requirement;
}

// One check of a code against a requirement, as a verdict about `whose` code.
Verdict judge(const RequirementCheck& satisfies, const codesign::Requirement& requirement,
              const std::string& whose, const std::string& refusal) {
  const codesign::Status status = satisfies(requirement);
  if (status == codesign::Status::success) return {};
  if (status == codesign::Status::noSuchCode) {
    return {kSMErrorInternalFailure, whose + " went away"};
  }
  if (status == codesign::Status::requirementFailed) return {kSMErrorInvalidSignature, refusal};
  return {kSMErrorInvalidSignature,
          whose + "'s code is not valid: " + std::string(codesign::describe(status))};
}

}  // namespace

bool isValidBlessLabel(std::string_view label) {
  // The emptiness test must come first, since front() on an empty view is undefined. The ranges
  // are spelled out so that the locale plays no part and the bytes of non-ASCII letters fail.
  return !label.empty() && label.size() <= 255 && label.front() != '.' &&
         std::all_of(label.begin(), label.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

Verdict readHelperDescription(std::string_view helper, HelperDescription& out) {
  plist::Value info;
  if (Verdict read = readSection(helper, infoPlistSection, info); !read) return read;
  if (Verdict read = readSection(helper, launchdPlistSection, out.job); !read) return read;
  const plist::Value* identifier = info.find("CFBundleIdentifier");
  if (identifier == nullptr || !identifier->isString()) {
    return {kSMErrorInvalidPlist, "the helper's information list has no CFBundleIdentifier"};
  }
  out.bundleIdentifier = identifier->text;
  const plist::Value* clients = info.find("SMAuthorizedClients");
  if (clients == nullptr || clients->type != plist::Value::Type::array) {
    return {kSMErrorInvalidPlist, "the helper's information list has no SMAuthorizedClients array"};
  }
  // A reused `out` must not keep an earlier helper's clients. An empty array gets through here;
  // checkBlessing is what refuses it.
  out.authorizedClients.clear();
  for (const plist::Value& client : clients->array) {
    if (!client.isString()) {
      return {kSMErrorInvalidPlist, "SMAuthorizedClients holds something other than strings"};
    }
    out.authorizedClients.push_back(client.text);
  }
  return {};
}

Verdict checkBlessing(std::string_view label, const HelperDescription& helper,
                      const plist::Value& appInfo, const RequirementCheck& appSatisfies,
                      const RequirementCheck& helperSatisfies) {
  if (helper.bundleIdentifier != label) {
    return {kSMErrorInvalidPlist,
            "the helper's CFBundleIdentifier \"" + helper.bundleIdentifier + "\" is not the label"};
  }
  const plist::Value* jobLabel = helper.job.find("Label");
  if (jobLabel == nullptr || !jobLabel->isString() || jobLabel->text != label) {
    return {kSMErrorInvalidPlist, "the helper's launchd Label is not the label"};
  }
  const plist::Value* executables = appInfo.find("SMPrivilegedExecutables");
  if (executables == nullptr || executables->type != plist::Value::Type::dictionary) {
    return {kSMErrorInvalidSignature, "the app's Info.plist has no SMPrivilegedExecutables"};
  }
  const plist::Value* entry = executables->find(label);
  const std::optional<codesign::Requirement> forHelper =
      entry != nullptr && entry->isString() ? compiled(entry->text) : std::nullopt;
  if (!forHelper) {
    return {kSMErrorInvalidSignature,
            "the app's SMPrivilegedExecutables has no requirement for " + std::string(label)};
  }
  // Any one of the clients admits the app: one requirement of them all, so that the app's
  // code is judged once.
  std::string clients;
  for (const std::string& text : helper.authorizedClients) {
    // Compiling each text alone keeps one bad client from spoiling the joined requirement. Two
    // good texts X and Y give "(X) or (Y)"; the parentheses keep an "and" or "or" inside a text
    // from mixing with the joining ones.
    if (!compiled(text)) continue;
    clients += (clients.empty() ? "(" : " or (") + text + ")";
  }
  const std::optional<codesign::Requirement> forApp =
      clients.empty() ? std::nullopt : compiled(clients);
  if (!forApp) {
    return {kSMErrorInvalidSignature, "the helper's SMAuthorizedClients admit nobody"};
  }
  // When neither side admits the other, the verdict gives the helper's refusal and the app is not
  // judged.
  if (Verdict judged = judge(helperSatisfies, *forHelper, "the helper",
                             "the app's SMPrivilegedExecutables do not admit the helper");
      !judged) {
    return judged;
  }
  return judge(appSatisfies, *forApp, "the app",
               "the helper's SMAuthorizedClients do not admit the app");
}

Verdict jobPropertyList(const HelperDescription& helper, const std::string& program,
                        std::string& out) {
  plist::Value job = helper.job;
  job.set("Program", plist::Value::string(program));
  // The check runs on the written text, the same bytes handed back, rather than on the value in
  // memory. `out` is assigned only after it passes, so a refusal leaves it as it was.
  std::string text = plist::write(job);
  const launchd::ParsedJobDescription parsed = launchd::parseJobDescription(text);
  if (const auto* refused = std::get_if<launchd::JobDescriptionError>(&parsed)) {
    return {kSMErrorInvalidPlist, "launchd would refuse the helper's job: " + refused->message};
  }
  out = std::move(text);
  return {};
}

std::string passwordPrompt(std::string_view displayName) {
  std::string prompt;
  for (char c : displayName) {
    prompt += c;
    // "100%u" becomes "100%%u". The suffix is added unescaped, which works as long as it contains
    // no '%'.
    if (c == '%') prompt += '%';
  }
  return prompt + std::string(blessPromptSuffix);
}

std::optional<std::string> appNameOfPrompt(std::string_view prompt) {
  // At least one byte must precede the suffix, so a bare suffix yields no name. Doubled '%' are
  // not undone here, since sudo has already expanded them.
  if (prompt.size() <= blessPromptSuffix.size() || !prompt.ends_with(blessPromptSuffix)) {
    return std::nullopt;
  }
  return std::string(prompt.substr(0, prompt.size() - blessPromptSuffix.size()));
}

std::string verdictLine(long code) {
  return std::string(verdictPrefix) + std::to_string(code) + "\n";
}

int verdictExitStatus(long code) {
  return code == 0 ? 0 : verdictExitBase + static_cast<int>(code);
}

std::optional<long> parseVerdict(std::string_view output, int exitStatus) {
  if (!output.starts_with(verdictPrefix) || !output.ends_with('\n')) return std::nullopt;
  // The subtraction cannot wrap: the prefix ends in a space, so output passing both tests above is
  // at least one byte longer. A second line would leave a newline among the digits and fail to
  // parse.
  const std::string_view digits =
      output.substr(verdictPrefix.size(), output.size() - verdictPrefix.size() - 1);
  const std::optional<long> parsed = posix::parseCanonicalNumber<long>(digits);
  if (!parsed) return std::nullopt;
  const long code = *parsed;
  // Tested before verdictExitStatus is called, so its narrowing to int sees only small codes.
  const bool known = code == 0 || (code >= kSMErrorInternalFailure && code <= kSMErrorInvalidPlist);
  if (!known || exitStatus != verdictExitStatus(code)) return std::nullopt;
  return code;
}

}  // namespace kavrel::servicemanagement
