/*
 * Forwards each static operation to a temporary InstallerEngine made for that call, so no engine
 * object is kept between calls.
 */
#include "installer/engine/wakelatch_installer.h"

#include "installer/engine/installer_engine.h"

namespace kavrel::installer {

WakelatchInstaller::Result WakelatchInstaller::install() {
  return InstallerEngine().install();
}

WakelatchInstaller::Result WakelatchInstaller::remove() {
  return InstallerEngine().remove();
}

bool WakelatchInstaller::checkInstalled() {
  return InstallerEngine().checkInstalled();
}

}  // namespace kavrel::installer
