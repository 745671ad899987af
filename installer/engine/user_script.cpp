/*
 * Runs the installer's AppleScripts and turns their handler-based answers into plain booleans. The
 * disable and status scripts share one blocking path, and the installed check reaches the status
 * script only after the helper and both files have been found.
 */
#include <filesystem>
#include <memory>

#include "installer/engine/installer_engine.h"
#include "installer/engine/scripts/scripts.h"
#include "platform/osa/user_apple_script_task.h"
#include "platform/xpc/call_and_wait.h"

namespace kavrel::installer {
namespace {

bool fileExists(const std::string& path) {
  // With an error code, `exists` returns false instead of throwing, so a path that cannot be
  // examined counts as missing.
  std::error_code ignored;
  return !path.empty() && std::filesystem::exists(path, ignored);
}

}  // namespace

bool InstallerEngine::runUserScript(const std::string& path) const {
  osa::ScriptError error;
  const auto task = osa::UserAppleScriptTask::create(
      path, error, osa::UserScriptTaskOptions{.runnerPath = settings_.scriptRunner});
  if (!task) return false;
  // The script's runner answers through a handler, as a call's reply does.
  const xpc::AwaitedReply<bool> succeeded;
  task->execute(
      [succeeded](const std::optional<std::string>&, const std::optional<osa::ScriptError>& e) {
        succeeded(!e.has_value());
      });
  // No answer within the limit counts as failure, as an answer carrying an error does.
  return succeeded.waitFor(settings_.limits.scriptRun).value_or(false);
}

bool InstallerEngine::runDisableScript() const {
  const std::string path = scriptPath(scripts::disableScriptName);
  // Without a disable script there is nothing to run, which counts as success.
  if (!fileExists(path)) return true;
  return runUserScript(path);
}

bool InstallerEngine::runStatusScript() const {
  return runUserScript(scriptPath(scripts::statusScriptName));
}

bool InstallerEngine::checkInstalled() const {
  if (!pingHelper()) return false;
  if (!fileExists(settings_.sudoersFile)) return false;
  if (!fileExists(scriptPath(scripts::statusScriptName))) return false;
  return runStatusScript();
}

}  // namespace kavrel::installer
