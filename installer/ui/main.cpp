#include "installer/engine/wakelatch_installer.h"
#include "installer/ui/kavrel_wakelatch_app.h"
#include "platform/codesign/hardened_runtime.h"

int main(int argc, char** argv) {
  // Signed with the hardened runtime: first of all, before Qt reads its environment.
  if (!kavrel::codesign::adoptHardenedRuntime(/*forQt=*/true)) return 1;
  using kavrel::installer::WakelatchInstaller;
  return kavrel::installer::ui::KavrelWakelatchApp::main(
      argc, argv,
      {&WakelatchInstaller::install, &WakelatchInstaller::remove,
       &WakelatchInstaller::checkInstalled});
}
