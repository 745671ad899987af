// The app with an engine for the test that quits it while an operation runs: install and
// removal never answer, nor does the probe unless the argument is "installed". Each
// operation prints its name as it starts.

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
  WakelatchInstallerView::Engine engine{
      []() -> WakelatchInstallerView::Result {
        announce("install");
        never();
      },
      []() -> WakelatchInstallerView::Result {
        announce("remove");
        never();
      },
      [installed] {
        announce("checkInstalled");
        if (!installed) never();
        return true;
      },
  };
  return kavrel::installer::ui::KavrelWakelatchApp::main(argc, argv, std::move(engine));
}
