#include "helper/sudoers_rule.h"

#include "common/user_name.h"
#include "helper/command_runner.h"
#include "helper/files.h"

namespace kavrel::helper {
namespace {

constexpr mode_t ruleMode = 0440;
constexpr uid_t ruleOwner = 0;
constexpr gid_t ruleGroup = 0;

StatusOutcome succeeded() {
  return {true, std::nullopt};
}
StatusOutcome failed(std::string_view message) {
  return {false, std::string(message)};
}

}  // namespace

std::string sudoersRuleText(std::string_view userName) {
  std::string text(userName);
  text += sudoersRuleCommands;
  return text;
}

StatusOutcome installSudoersRule(const std::string& userName, uid_t clientUserId,
                                 const HelperLocations& locations) {
  if (!isSafeUserName(userName)) return failed(replies::installInvalid);
  const std::optional<uid_t> accountId = locations.accountUserId(userName);
  if (!accountId || *accountId != clientUserId) return failed(replies::installInvalid);

  const std::string temporaryPath =
      locations.temporaryDirectory + "/" + std::string(temporaryRulePrefix) + randomUuidText();
  if (!writeFileAtomically(temporaryPath, sudoersRuleText(userName), ruleMode, ruleOwner,
                           ruleGroup)) {
    return failed(replies::installFailed);
  }

  if (!run(locations.visudo, {"-cf", temporaryPath}).succeeded) {
    deleteFile(temporaryPath);
    return failed(replies::validationFailed);
  }

  // A rule that is deleted here and then not replaced stays deleted: better no rule than
  // a stale one.
  deleteFile(locations.sudoersPath);
  if (!moveWithoutReplacing(temporaryPath, locations.sudoersPath)) {
    deleteFile(temporaryPath);
    return failed(replies::installFailed);
  }
  deleteFile(locations.legacySudoersPath);
  setModeAndOwner(locations.sudoersPath, ruleMode, ruleOwner, ruleGroup);
  return succeeded();
}

StatusOutcome removeSudoersRules(const HelperLocations& locations) {
  for (const std::string* path : {&locations.sudoersPath, &locations.legacySudoersPath}) {
    if (!deleteFile(*path)) return failed(replies::removeFailed);
  }
  return succeeded();
}

}  // namespace kavrel::helper
