#include "installer/engine/wakelatch_installer.h"
#include "installer/ui/kavrel_wakelatch_app.h"

int main(int argc, char** argv) {
  using kavrel::installer::WakelatchInstaller;
  return kavrel::installer::ui::KavrelWakelatchApp::main(
      argc, argv,
      {&WakelatchInstaller::install, &WakelatchInstaller::remove,
       &WakelatchInstaller::checkInstalled});
}
