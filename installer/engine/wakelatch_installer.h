#pragma once

// The installer engine: everything the installer app does behind its window. Its three
// public operations are synchronous and long-running (they wait for the administrator
// prompt, the helper and the tools they run); call them on a background thread, never on
// the main thread. They take no lock and keep nothing between runs.

#include <string>

namespace kavrel::installer {

struct WakelatchInstaller {
  WakelatchInstaller() = delete;

  // The outcome of install and remove; `message` is shown verbatim as the status line.
  struct Result {
    bool succeeded = false;
    std::string message;
  };

  // Blesses the power helper, writes the user-domain artefacts and has the helper install
  // the sudoers rule for the user running the app.
  static Result install();
  // Disarms, has the helper remove its rule, and deletes the user-domain artefacts.
  static Result remove();
  // Whether Lid Protection is installed and usable.
  static bool checkInstalled();
};

}  // namespace kavrel::installer
