#include <memory>

#include "common/helper_power_glue.h"
#include "common/user_name.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/installer_log.h"
#include "platform/xpc/call_and_wait.h"
#include "platform/xpc/connection.h"

namespace kavrel::installer {
namespace {

using Protocol = installer::HelperPowerProtocol;
using Answer = xpc::AwaitedReply<bool>;

// One request on a fresh privileged connection. `send` hands the request to the proxy with
// a reply that gives the answer; an error answers false at once, and no answer by the
// deadline is false too. Whatever happened, the connection is invalidated before this
// returns.
template <class Send>
bool callHelper(const InstallerSettings& settings, std::chrono::duration<double> limit,
                std::string_view operation, Send send) {
  const auto connection = xpc::Connection::create(
      WakelatchConstants::helperLabel,
      xpc::ConnectionOptions{.privileged = true,
                             .systemServiceFolder = settings.systemServiceFolder});
  connection->setRemoteObjectInterface(xpc::Interface::withProtocol<Protocol>());
  connection->resume();
  const bool result = xpc::callAndWait<Protocol, bool>(
                          *connection, limit,
                          [operation](const xpc::Error& error) {
                            os_log_error(logs::helperClient(), "%{public}s %{public}s", operation,
                                         error.description);
                            return false;
                          },
                          send)
                          .value_or(false);
  if (!result) os_log_error(logs::helperClient(), "%{public}s did not succeed", operation);
  connection->invalidate();
  return result;
}

// The helper's answer is logged, never shown: its texts are for whoever looks into a failure.
StatusReply statusInto(const Answer& answer, std::string_view operation) {
  return [answer, operation](bool succeeded, const std::optional<std::string>& message) {
    if (!succeeded) {
      os_log_error(logs::helperClient(), "%{public}s the helper answered: %{public}s", operation,
                   message.value_or("no message"));
    }
    answer(succeeded);
  };
}

}  // namespace

bool InstallerEngine::pingHelper() const {
  return callHelper(settings_, settings_.limits.ping, selectors::ping,
                    [](Protocol& proxy, const Answer& answer) {
                      proxy.ping([answer](const std::string&) { answer(true); });
                    });
}

bool InstallerEngine::installHelperConfiguration(const std::string& userName) const {
  if (!isSafeUserName(userName)) return false;
  return callHelper(settings_, settings_.limits.request, selectors::installWakelatchConfiguration,
                    [&userName](Protocol& proxy, const Answer& answer) {
                      proxy.installWakelatchConfiguration(
                          userName, statusInto(answer, selectors::installWakelatchConfiguration));
                    });
}

bool InstallerEngine::removeHelperConfiguration() const {
  return callHelper(settings_, settings_.limits.request, selectors::removeWakelatchConfiguration,
                    [](Protocol& proxy, const Answer& answer) {
                      proxy.removeWakelatchConfiguration(
                          statusInto(answer, selectors::removeWakelatchConfiguration));
                    });
}

}  // namespace kavrel::installer
