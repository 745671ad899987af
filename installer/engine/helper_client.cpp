#include <atomic>
#include <memory>
#include <semaphore>

#include "common/helper_power_glue.h"
#include "common/user_name.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/wait_cell.h"
#include "platform/xpc/connection.h"

namespace kavrel::installer {
namespace {

using Protocol = installer::HelperPowerProtocol;

// One request on a fresh privileged connection. `send` hands the request to the proxy with
// a reply that writes the call's cell and then signals it; the error handler only signals.
// Whatever happened, the connection is invalidated before this returns.
template <class Send>
bool callHelper(const InstallerSettings& settings, std::chrono::duration<double> limit, Send send) {
  const auto connection = xpc::Connection::create(
      WakelatchConstants::helperLabel,
      xpc::ConnectionOptions{.privileged = true,
                             .systemServiceFolder = settings.systemServiceFolder});
  connection->setRemoteObjectInterface(xpc::Interface::withProtocol<Protocol>());
  connection->resume();
  const auto cell = std::make_shared<WaitCell>();
  const auto proxy = connection->remoteObjectProxyWithErrorHandler<Protocol>(
      [cell](const xpc::Error&) { cell->signal(); });
  if (!proxy) {
    connection->invalidate();
    return false;
  }
  send(*proxy, cell);
  const bool result = cell->waitAndRead(limit);
  connection->invalidate();
  return result;
}

StatusReply statusInto(const std::shared_ptr<WaitCell>& cell) {
  return [cell](bool succeeded, const std::optional<std::string>&) { cell->set(succeeded); };
}

}  // namespace

bool InstallerEngine::pingHelper() const {
  return callHelper(settings_, settings_.limits.ping,
                    [](Protocol& proxy, const std::shared_ptr<WaitCell>& cell) {
                      proxy.ping([cell](const std::string&) { cell->set(true); });
                    });
}

bool InstallerEngine::installHelperConfiguration(const std::string& userName) const {
  if (!isSafeUserName(userName)) return false;
  return callHelper(settings_, settings_.limits.request,
                    [&userName](Protocol& proxy, const std::shared_ptr<WaitCell>& cell) {
                      proxy.installWakelatchConfiguration(userName, statusInto(cell));
                    });
}

bool InstallerEngine::removeHelperConfiguration() const {
  return callHelper(settings_, settings_.limits.request,
                    [](Protocol& proxy, const std::shared_ptr<WaitCell>& cell) {
                      proxy.removeWakelatchConfiguration(statusInto(cell));
                    });
}

}  // namespace kavrel::installer
