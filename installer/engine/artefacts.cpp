#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <utility>

#include "installer/engine/cocoa_error.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/scripts/scripts.h"
#include "platform/plist/property_list.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"

namespace kavrel::installer {
namespace {

namespace fs = std::filesystem;

// Folders get the default mode (less the umask), as without explicit attributes.
constexpr mode_t folderMode = 0777;
// Text files as a plain write creates them.
constexpr mode_t textMode = 0644;
constexpr mode_t watchdogMode = 0700;

constexpr std::array scriptNames{scripts::enableScriptName, scripts::renewScriptName,
                                 scripts::disableScriptName, scripts::statusScriptName};

bool exists(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && fs::exists(path, ignored);
}

// Deletes the folder with its content; a symbolic link itself, never its target.
std::error_code removeFolder(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  return error;
}

// Deletes the file or link at an artefact's file path. A folder there is not one of ours
// (the user's own, holding who knows what): it stays, and the deletion fails (EISDIR).
std::error_code removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return posix::lastError();
}

}  // namespace

std::string InstallerEngine::scriptPath(std::string_view name) const {
  if (scriptsDirectory().empty()) return {};
  return scriptsDirectory() + "/" + std::string(name);
}

std::string InstallerEngine::serviceTarget() const {
  return "gui/" + std::to_string(settings_.userId) + "/" +
         std::string(WakelatchConstants::watchdogLabel);
}

std::string InstallerEngine::launchAgentText(std::string_view watchdogPath) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "    <key>Label</key><string>com.kavrel.wakelatch.watchdog</string>\n"
         "    <key>ProgramArguments</key><array><string>/bin/zsh</string><string>" +
         plist::escaped(watchdogPath) +
         "</string></array>\n"
         "    <key>RunAtLoad</key><true/>\n"
         "    <key>KeepAlive</key><true/>\n"
         "    <key>ProcessType</key><string>Background</string>\n"
         "</dict></plist>";
}

bool InstallerEngine::runTool(const std::string& executable,
                              const std::vector<std::string>& arguments) {
  // The tool inherits the app's streams; nothing it prints is read.
  posix::ProcessRequest request;
  request.executable = executable;
  request.arguments.push_back(executable);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = posix::currentEnvironment();
  request.standardInput = posix::Stream::inherited();
  request.standardOutput = posix::Stream::inherited();
  request.standardError = posix::Stream::inherited();
  std::string failure;
  const std::optional<posix::ProcessResult> ran = posix::runProcess(request, failure);
  return ran && ran->status == 0;
}

void InstallerEngine::removeQuietly(const std::string& path) {
  if (!path.empty()) (void)removeFile(path);
}

std::error_code InstallerEngine::compileScript(std::string_view source,
                                               const std::string& destination) const {
  const std::string temporary = fs::path(destination).replace_extension("applescript").string();
  if (std::error_code error = posix::writeFileAtomically(temporary, source, textMode)) {
    return error;
  }
  const bool compiled = runTool(settings_.osacompile, {"-o", destination, temporary});
  removeQuietly(temporary);
  if (!compiled) return CocoaError::fileWriteUnknown;
  return {};
}

std::error_code InstallerEngine::reloadWatchdogAgent() const {
  (void)runTool(settings_.launchctl, {"bootout", serviceTarget()});
  if (!runTool(settings_.launchctl,
               {"bootstrap", "gui/" + std::to_string(settings_.userId), launchAgentFile()})) {
    return CocoaError::fileWriteUnknown;
  }
  return {};
}

std::error_code InstallerEngine::installFiles() const {
  if (!stateDirectory()) return CocoaError::fileNoSuchFile;
  const std::string& state = *stateDirectory();
  if (std::error_code error = posix::makeDirectories(scriptsDirectory(), folderMode)) return error;
  if (std::error_code error = posix::makeDirectories(state, folderMode)) return error;
  const std::array sources{
      std::pair{scripts::enableScriptName, scripts::enableSource()},
      std::pair{scripts::renewScriptName, scripts::renewSource()},
      std::pair{scripts::disableScriptName, scripts::disableSource()},
      std::pair{scripts::statusScriptName, scripts::statusSource()},
  };
  for (const auto& [name, source] : sources) {
    if (std::error_code error = compileScript(source, scriptPath(name))) return error;
  }
  const std::string watchdog = state + "/" + std::string(scripts::watchdogName);
  if (std::error_code error =
          posix::writeFileAtomically(watchdog, scripts::watchdogText(), textMode)) {
    return error;
  }
  (void)::chmod(watchdog.c_str(), watchdogMode);
  if (std::error_code error =
          posix::writeFileAtomically(launchAgentFile(), launchAgentText(watchdog), textMode)) {
    return error;
  }
  return reloadWatchdogAgent();
}

std::error_code InstallerEngine::removeInstalledFiles() const {
  if (exists(launchAgentFile())) {
    (void)runTool(settings_.launchctl, {"bootout", serviceTarget()});
    if (std::error_code error = removeFile(launchAgentFile())) return error;
  }
  for (const std::string_view name : scriptNames) removeQuietly(scriptPath(name));
  if (stateDirectory() && exists(*stateDirectory())) {
    if (std::error_code error = removeFolder(*stateDirectory())) return error;
  }
  return {};
}

void InstallerEngine::removeInstalledFilesAfterFailure() const {
  // A re-install may fail while Lid Protection is armed: disarm first, so the sleep setting
  // saved in the state folder is given back before the folder goes, and sleep is not left
  // disabled with nothing left to restore it. Whether it could disarm changes nothing here.
  (void)runDisableScript();
  if (!removeInstalledFiles()) return;
  // Something could not be deleted; take away whatever else can be.
  for (const std::string_view name : scriptNames) removeQuietly(scriptPath(name));
  if (stateDirectory()) (void)removeFolder(*stateDirectory());
}

}  // namespace kavrel::installer
