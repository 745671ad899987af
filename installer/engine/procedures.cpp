#include <string>

#include "installer/engine/installer_engine.h"

namespace kavrel::installer {
namespace {

namespace sm = servicemanagement;

WakelatchInstaller::Result failure(std::string_view message) {
  return {false, std::string(message)};
}

}  // namespace

WakelatchInstaller::Result InstallerEngine::install() const {
  const Blessing& blessing = settings_.blessing;
  sm::AuthorizationRef authorization = nullptr;
  if (blessing.authorizationCreate(WakelatchConstants::authorizationFlags, &authorization) !=
          sm::errAuthorizationSuccess ||
      authorization == nullptr) {
    return failure(messages::noAdministratorAccess);
  }
  // Freed exactly once, as the last step of every path from here on.
  const auto finish = [&](WakelatchInstaller::Result result) {
    (void)blessing.authorizationFree(authorization, sm::kAuthorizationFlagDefaults);
    return result;
  };

  sm::CFErrorRef error;
  const bool blessed = blessing.jobBless(sm::kSMDomainSystemLaunchd,
                                         WakelatchConstants::helperLabel, authorization, &error);
  if (!blessed || !pingHelper()) {
    // The platform's own words, when it has any for what went wrong.
    if (error && !error->localizedDescription.empty()) {
      return finish({false, error->localizedDescription});
    }
    return finish(failure(messages::notInstalled));
  }

  if (installFiles()) {
    removeInstalledFilesAfterFailure();
    return finish(failure(messages::filesNotInstalled));
  }

  if (!installHelperConfiguration(settings_.userName)) {
    removeInstalledFilesAfterFailure();
    return finish(failure(messages::permissionsNotConfigured));
  }
  return finish({true, std::string(messages::installed)});
}

WakelatchInstaller::Result InstallerEngine::remove() const {
  if (!runDisableScript()) return failure(messages::disarmFirst);
  if (!removeHelperConfiguration()) return failure(messages::permissionsNotRemoved);
  if (removeInstalledFiles()) return failure(messages::filesNotRemoved);
  return {true, std::string(messages::removed)};
}

}  // namespace kavrel::installer
