#include <atomic>
#include <memory>
#include <semaphore>

#include "common/helper_power_glue.h"
#include "common/user_name.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/installer_log.h"
#include "installer/engine/wait_cell.h"
#include "platform/xpc/connection.h"

namespace kavrel::installer {
namespace {

using Protocol = installer::HelperPowerProtocol;

// One request on a fresh privileged connection. `send` hands the request to the proxy with
// a reply that writes the call's cell and then signals it; the error handler only signals.
// Whatever happened, the connection is invalidated before this returns.
template <class Send>
bool callHelper(const InstallerSettings& settings, std::chrono::duration<double> limit,
                std::string_view operation, Send send) {
  const auto connection = xpc::Connection::create(
      WakelatchConstants::helperLabel,
      xpc::ConnectionOptions{.privileged = true,
                             .systemServiceFolder = settings.systemServiceFolder});
  connection->setRemoteObjectInterface(xpc::Interface::withProtocol<Protocol>());
  connection->resume();
  const auto cell = std::make_shared<WaitCell>();
  const auto proxy = connection->remoteObjectProxyWithErrorHandler<Protocol>(
      [cell, operation](const xpc::Error& error) {
        os_log_error(logs::helperClient(), "%{public}s: %{public}s", operation, error.description);
        cell->signal();
      });
  if (!proxy) {
    connection->invalidate();
    return false;
  }
  send(*proxy, cell);
  const bool result = cell->waitAndRead(limit);
  if (!result) os_log_error(logs::helperClient(), "%{public}s did not succeed", operation);
  connection->invalidate();
  return result;
}

// The helper's answer is logged, never shown: its texts are for whoever looks into a failure.
StatusReply statusInto(const std::shared_ptr<WaitCell>& cell, std::string_view operation) {
  return [cell, operation](bool succeeded, const std::optional<std::string>& message) {
    if (!succeeded) {
      os_log_error(logs::helperClient(), "%{public}s: the helper answered: %{public}s", operation,
                   message.value_or("no message"));
    }
    cell->set(succeeded);
  };
}

}  // namespace

bool InstallerEngine::pingHelper() const {
  return callHelper(settings_, settings_.limits.ping, selectors::ping,
                    [](Protocol& proxy, const std::shared_ptr<WaitCell>& cell) {
                      proxy.ping([cell](const std::string&) { cell->set(true); });
                    });
}

bool InstallerEngine::installHelperConfiguration(const std::string& userName) const {
  if (!isSafeUserName(userName)) return false;
  return callHelper(settings_, settings_.limits.request, selectors::installWakelatchConfiguration,
                    [&userName](Protocol& proxy, const std::shared_ptr<WaitCell>& cell) {
                      proxy.installWakelatchConfiguration(
                          userName, statusInto(cell, selectors::installWakelatchConfiguration));
                    });
}

bool InstallerEngine::removeHelperConfiguration() const {
  return callHelper(settings_, settings_.limits.request, selectors::removeWakelatchConfiguration,
                    [](Protocol& proxy, const std::shared_ptr<WaitCell>& cell) {
                      proxy.removeWakelatchConfiguration(
                          statusInto(cell, selectors::removeWakelatchConfiguration));
                    });
}

}  // namespace kavrel::installer
