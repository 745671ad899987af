// The installer engine without its window, for system tests and the demo: signed as the
// installer app and placed in an app bundle beside the power helper, it runs one of the
// three public operations, as the window would, and prints the outcome.
//
//   WakelatchDriver install | remove | check
//
// install and remove print the status line and exit 0 when the operation succeeded, 1 when
// not; check prints "installed" (exit 0) or "not installed" (exit 1). 64 for bad usage.

#include <iostream>
#include <string_view>

#include "installer/engine/wakelatch_installer.h"
#include "platform/codesign/hardened_runtime.h"

int main(int argc, char** argv) {
  // Signed with the hardened runtime: the borrowed group goes first.
  if (!kavrel::codesign::adoptHardenedRuntime()) return 1;
  using kavrel::installer::WakelatchInstaller;
  const std::string_view command = argc == 2 ? argv[1] : "";
  if (command == "install" || command == "remove") {
    const WakelatchInstaller::Result result =
        command == "install" ? WakelatchInstaller::install() : WakelatchInstaller::remove();
    std::cout << result.message << std::endl;
    return result.succeeded ? 0 : 1;
  }
  if (command == "check") {
    const bool installed = WakelatchInstaller::checkInstalled();
    std::cout << (installed ? "installed" : "not installed") << std::endl;
    return installed ? 0 : 1;
  }
  std::cerr << "usage: WakelatchDriver install | remove | check\n";
  return 64;
}
