// The app with an engine for the test that quits it while an operation runs: install and
// removal never answer, nor does the probe unless the first argument is "installed"; the
// second, when given, is the folder that keeps it one copy. Each operation prints its name
// as it starts; install prints "install" and fails at once when the first argument is
// "failing".

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "installer/ui/kavrel_wakelatch_app.h"

namespace {

void announce(const char* operation) {
  // The test reads this; should it be lost, the test waits in vain and says so.
  static_cast<void>(std::printf("%s\n", operation));
  static_cast<void>(std::fflush(stdout));
}

[[noreturn]] void never() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  using kavrel::installer::ui::WakelatchInstallerView;
  const bool installed = argc > 1 && std::string_view(argv[1]) == "installed";
  const bool failing = argc > 1 && std::string_view(argv[1]) == "failing";
  kavrel::installer::ui::KavrelWakelatchApp::Settings settings;
  if (argc > 2) settings.instanceFolder = argv[2];
  WakelatchInstallerView::Engine engine{
      [failing]() -> WakelatchInstallerView::Result {
        announce("install");
        if (failing) {
          return {false, "The operation couldn’t be completed. (CFErrorDomainLaunchd error 4.)"};
        }
        never();
      },
      []() -> WakelatchInstallerView::Result {
        announce("remove");
        never();
      },
      [installed, failing] {
        announce("checkInstalled");
        if (failing) return false;
        if (!installed) never();
        return true;
      },
  };
  return kavrel::installer::ui::KavrelWakelatchApp::main(argc, argv, std::move(engine), settings);
}
