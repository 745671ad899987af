/*
 * Runs installation and removal as sequences that stop at the first failed step and return one
 * status text, while the log names the step. Installation gets authorization, blesses and pings
 * the helper, writes the files and finally has the helper write the sudoers rule; failing in
 * either of the last two steps takes the files away again. Removal disarms first, then drops the
 * rule and then the files, and rolls nothing back.
 */
#include <string>

#include "installer/engine/installer_engine.h"
#include "installer/engine/installer_log.h"

namespace kavrel::installer {
namespace {

namespace sm = servicemanagement;

WakelatchInstaller::Result failure(std::string_view message) {
  return {false, std::string(message)};
}

}  // namespace

WakelatchInstaller::Result InstallerEngine::install() const {
  const Blessing& blessing = settings_.blessing;
  // Starts null so that a success status without a reference also counts as refused; that exit
  // comes before finish exists and frees nothing.
  sm::AuthorizationRef authorization = nullptr;
  if (blessing.authorizationCreate(WakelatchConstants::authorizationFlags, &authorization) !=
          sm::errAuthorizationSuccess ||
      authorization == nullptr) {
    os_log_error(logs::install(), "no authorization reference could be made");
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
  if (!blessed) {
    os_log_error(logs::install(), "SMJobBless failed (error %ld): %{public}s",
                 error ? error->code : 0L,
                 error ? error->localizedDescription : std::string("no error given"));
  } else {
    os_log(logs::install(), "the helper is blessed");
  }
  // The short circuit keeps an unblessed helper from being pinged. If the blessing left error
  // empty, a failed ping ends in the general text below.
  if (!blessed || !pingHelper()) {
    if (blessed) os_log_error(logs::install(), "the blessed helper did not answer the ping");
    // The platform's own words, when it has any for what went wrong.
    if (error && !error->localizedDescription.empty()) {
      return finish({false, error->localizedDescription});
    }
    return finish(failure(messages::notInstalled));
  }

  if (const std::error_code filesError = installFiles()) {
    os_log_error(logs::install(),
                 "the scripts, the watchdog and its agent were not installed: %{public}s",
                 filesError.message());
    removeInstalledFilesAfterFailure();
    return finish(failure(messages::filesNotInstalled));
  }

  os_log(logs::install(), "the scripts, the watchdog and its agent are installed");
  if (!installHelperConfiguration(settings_.userName)) {
    // Plain %s, unlike the %{public}s used elsewhere, keeps the user's name hidden in the log.
    os_log_error(logs::install(), "the helper did not write the sudoers rule for %s",
                 settings_.userName);
    removeInstalledFilesAfterFailure();
    return finish(failure(messages::permissionsNotConfigured));
  }
  os_log(logs::install(), "Lid Protection installed");
  return finish({true, std::string(messages::installed)});
}

WakelatchInstaller::Result InstallerEngine::remove() const {
  // Comes first because the disable script runs pmset through the sudoers rule and is itself among
  // the installed files, and the later steps remove both.
  if (!runDisableScript()) {
    os_log_error(logs::removal(), "the disable script failed: removal stopped");
    return failure(messages::disarmFirst);
  }
  if (!removeHelperConfiguration()) {
    os_log_error(logs::removal(), "the helper did not remove the sudoers rule");
    return failure(messages::permissionsNotRemoved);
  }
  if (const std::error_code error = removeInstalledFiles()) {
    os_log_error(logs::removal(), "the installed files were not removed: %{public}s",
                 error.message());
    return failure(messages::filesNotRemoved);
  }
  os_log(logs::removal(), "Lid Protection removed");
  return {true, std::string(messages::removed)};
}

}  // namespace kavrel::installer
