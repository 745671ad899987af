#include "helper/sudoers_rule.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/user_name.h"
#include "helper/command_runner.h"
#include "helper/files.h"
#include "helper/helper_log.h"
#include "platform/posix/io.h"

namespace kavrel::helper {
namespace {

constexpr mode_t ruleMode = 0440;
constexpr uid_t ruleOwner = 0;
constexpr gid_t ruleGroup = 0;

// Words that sudoers' lexer takes as keywords at the start of a line or anywhere.
constexpr std::array<std::string_view, 11> sudoersKeywords{
    "Defaults", "User_Alias", "Runas_Alias", "Host_Alias", "Cmnd_Alias", "Cmd_Alias",
    "sudoedit", "sha224",     "sha256",      "sha384",     "sha512"};

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// An upper-case letter, then upper-case letters, digits and underscores: sudoers reads such
// a word as an alias (ALL being the built-in one that matches everyone).
bool hasAliasForm(std::string_view name) {
  return !name.empty() && isUpper(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return isUpper(c) || isDigit(c) || c == '_'; });
}

// Digits and dots: sudoers reads a dotted quad as a network address.
bool hasAddressForm(std::string_view name) {
  return name.find('.') != std::string_view::npos &&
         std::all_of(name.begin(), name.end(), [](char c) { return isDigit(c) || c == '.'; });
}

bool isTemporaryRuleName(std::string_view name) {
  return name.starts_with(temporaryRulePrefix) &&
         posix::isUuidText(name.substr(temporaryRulePrefix.size()));
}

// Rule files are one short line; anything larger is no rule of the helper's.
constexpr size_t maximumRuleSize = 64 * 1024;

// Whether nothing is at `path`, or a rule there names the account of `userId`. Read
// without following a link; a link, a folder or an unreadable file names nobody.
bool ruleNamesAccount(const std::string& path, uid_t userId, const HelperLocations& locations) {
  const posix::UniqueFd file =
      posix::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return errno == ENOENT;
  struct stat status {};
  std::string rule;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      posix::readAll(file.get(), rule, maximumRuleSize)) {
    return false;
  }
  const std::optional<std::string> name = ruleUserName(rule);
  if (!name || !isSafeUserName(*name)) return false;
  const std::optional<uid_t> account = locations.accountUserId(*name);
  return account && *account == userId;
}

StatusOutcome succeeded() {
  return {true, std::nullopt};
}
StatusOutcome failed(std::string_view message) {
  return {false, std::string(message)};
}

}  // namespace

std::string sudoersUserName(std::string_view userName) {
  const bool quoted =
      hasAliasForm(userName) || hasAddressForm(userName) ||
      std::find(sudoersKeywords.begin(), sudoersKeywords.end(), userName) != sudoersKeywords.end();
  if (!quoted) return std::string(userName);
  // Nothing in a safe name needs escaping between quotes: it has no quote, backslash or
  // line end.
  return "\"" + std::string(userName) + "\"";
}

std::string sudoersRuleText(std::string_view userName) {
  std::string text = sudoersUserName(userName);
  text += sudoersRuleCommands;
  return text;
}

StatusOutcome installSudoersRule(const std::string& userName, uid_t clientUserId,
                                 const HelperLocations& locations) {
  if (!isSafeUserName(userName)) {
    os_log_error(logs::sudoers(), "rule for %s refused: not a safe user name", userName);
    return failed(replies::installInvalid);
  }
  const std::optional<uid_t> accountId = locations.accountUserId(userName);
  if (!accountId || *accountId != clientUserId) {
    os_log_error(logs::sudoers(), "rule for %s refused: %{public}s (client uid %u)", userName,
                 accountId ? "not the client's account" : "no such account", clientUserId);
    return failed(replies::installInvalid);
  }

  const std::string temporaryPath = locations.temporaryDirectory + "/" +
                                    std::string(temporaryRulePrefix) + posix::randomUuidText();
  if (posix::writeFileAtomically(temporaryPath, sudoersRuleText(userName), ruleMode,
                                 posix::FileOwner{ruleOwner, ruleGroup}, posix::Existing::keep)) {
    os_log_error(logs::sudoers(), "rule for %s not written: the temporary file failed", userName);
    return failed(replies::installFailed);
  }

  if (!run(locations.visudo, {"-cf", temporaryPath}).succeeded) {
    deleteFile(temporaryPath);
    os_log_error(logs::sudoers(), "rule for %s not written: visudo refused it", userName);
    return failed(replies::validationFailed);
  }

  // One rename puts the new rule in place of the old, so that a kill at any point leaves
  // one of the two; of two installs at once, the later rename wins.
  if (!replaceAtomically(temporaryPath, locations.sudoersPath)) {
    deleteFile(temporaryPath);
    os_log_error(logs::sudoers(), "rule for %s not written: it could not be moved to %{public}s",
                 userName, locations.sudoersPath);
    return failed(replies::installFailed);
  }
  deleteFile(locations.legacySudoersPath);
  // The moved file has its mode and owner already; when they cannot be made sure of, the
  // rule goes rather than stand unchecked behind a reply of success.
  if (!setModeAndOwner(locations.sudoersPath, ruleMode, ruleOwner, ruleGroup)) {
    deleteFile(locations.sudoersPath);
    os_log_error(logs::sudoers(), "rule for %s removed again: its mode and owner could not be set",
                 userName);
    return failed(replies::installFailed);
  }
  os_log(logs::sudoers(), "rule written for %s (uid %u) at %{public}s", userName, clientUserId,
         locations.sudoersPath);
  return succeeded();
}

void removeStaleRuleFiles(const HelperLocations& locations) {
  removeOwnLeftovers(locations.temporaryDirectory, [](std::string_view name) {
    if (isTemporaryRuleName(name)) return true;
    // The auxiliary file of a temporary rule, left while that was being written.
    constexpr size_t temporaryLength = temporaryRulePrefix.size() + posix::uuidTextLength;
    if (name.size() <= 1 + temporaryLength) return false;
    const std::string_view temporary = name.substr(1, temporaryLength);
    return isTemporaryRuleName(temporary) && posix::isAuxiliaryName(name, temporary);
  });
  const size_t slash = locations.sudoersPath.rfind('/');
  const std::string dropIns = locations.sudoersPath.substr(0, slash);
  const std::string ruleName = locations.sudoersPath.substr(slash + 1);
  removeOwnLeftovers(dropIns,
                     [&](std::string_view name) { return posix::isAuxiliaryName(name, ruleName); });
}

std::optional<std::string> ruleUserName(std::string_view rule) {
  std::string_view name;
  if (rule.starts_with('"')) {
    const size_t close = rule.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    name = rule.substr(1, close - 1);
    rule.remove_prefix(close + 1);
  } else {
    name = rule.substr(0, rule.find(' '));
    rule.remove_prefix(name.size());
  }
  if (name.empty() || !rule.starts_with(' ')) return std::nullopt;
  return std::string(name);
}

StatusOutcome removeSudoersRules(uid_t clientUserId, const HelperLocations& locations) {
  // Every file is judged before any goes, so that a refusal deletes nothing.
  if (clientUserId != 0) {
    for (const std::string* path : {&locations.sudoersPath, &locations.legacySudoersPath}) {
      if (!ruleNamesAccount(*path, clientUserId, locations)) {
        os_log_error(logs::sudoers(),
                     "removal refused: %{public}s names another account than uid %u", *path,
                     clientUserId);
        return failed(replies::installInvalid);
      }
    }
  }
  for (const std::string* path : {&locations.sudoersPath, &locations.legacySudoersPath}) {
    if (!deleteFile(*path)) {
      os_log_error(logs::sudoers(), "rule %{public}s could not be removed", *path);
      return failed(replies::removeFailed);
    }
  }
  os_log(logs::sudoers(), "rule removed for uid %u", clientUserId);
  return succeeded();
}

}  // namespace kavrel::helper
