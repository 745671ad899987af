#pragma once

// The installer engine's operations, over one set of settings. WakelatchInstaller's public
// operations run them with the defaults. Every operation is synchronous, blocks the calling
// thread on child processes and on waits with fixed limits, takes no lock and keeps
// nothing between calls; run them on a background thread.

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "installer/engine/installer_settings.h"
#include "installer/engine/wakelatch_installer.h"

namespace kavrel::installer {

class InstallerEngine {
 public:
  using Result = WakelatchInstaller::Result;

  explicit InstallerEngine(InstallerSettings settings = {}) : settings_(std::move(settings)) {}

  // The procedures: blessing, artefacts and sudoers rule; disarming and removal; the probe.
  Result install() const;
  Result remove() const;
  bool checkInstalled() const;

  // The helper client. Each call opens its own privileged connection, sends one request,
  // waits for its reply, the connection's error or the limit (3.0 s for the ping, 8.0 s
  // otherwise), and closes the connection again. False for every kind of failure.
  bool pingHelper() const;
  // False at once, without a connection, when `userName` fails the user-name rule. The name
  // is sent exactly as given.
  bool installHelperConfiguration(const std::string& userName) const;
  bool removeHelperConfiguration() const;

  // Runs the compiled script at `path` through the user-script task: true when it ended
  // without an error within 8.0 s. A run outlasting the wait goes on unobserved.
  bool runUserScript(const std::string& path) const;
  // True when there is no disable script; otherwise runUserScript on it.
  bool runDisableScript() const;
  bool runStatusScript() const;

  // The artefacts: folders, the four compiled scripts, the watchdog, its LaunchAgent, and
  // the agent reloaded. Stops at the first failure and undoes nothing.
  std::error_code installFiles() const;
  // Compiles `source` into `destination` (a ".scpt" path) through a source file beside it,
  // which is removed again on every path.
  std::error_code compileScript(std::string_view source, const std::string& destination) const;
  // bootout (outcome ignored), then bootstrap of the LaunchAgent in gui/<uid>.
  std::error_code reloadWatchdogAgent() const;
  // Unloads and deletes the LaunchAgent, deletes the four scripts and the state folder. A
  // failure to delete the LaunchAgent or the state folder stops it with that error.
  std::error_code removeInstalledFiles() const;

  // Runs the tool at the absolute path with exactly these arguments, inheriting the
  // standard streams and the environment, and waits for it: true when it started and
  // exited with status 0.
  static bool runTool(const std::string& executable, const std::vector<std::string>& arguments);
  // Deletes the file or link at `path`, ignoring every failure; a folder there stays.
  static void removeQuietly(const std::string& path);

  const std::string& scriptsDirectory() const { return settings_.locations.scriptsDirectory; }
  const std::optional<std::string>& stateDirectory() const {
    return settings_.locations.stateDirectory;
  }
  const std::string& launchAgentFile() const { return settings_.locations.launchAgentFile; }

  // The LaunchAgent's text for a watchdog at `watchdogPath`, escaped for XML.
  static std::string launchAgentText(std::string_view watchdogPath);

  const InstallerSettings& settings() const { return settings_; }

 private:
  // The path of `name` in the scripts folder; empty when that folder is unknown.
  std::string scriptPath(std::string_view name) const;
  std::string serviceTarget() const;
  // What a failed install leaves: as removeInstalledFiles, but every item is tried.
  void removeInstalledFilesAfterFailure() const;

  InstallerSettings settings_;
};

}  // namespace kavrel::installer
