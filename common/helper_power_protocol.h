#pragma once

// The one interface between clients and the power helper. Each program declares it for
// itself: the helper with all four operations, the installer with the three it calls.
// The declaration tables below are what the IPC runtime checks and dispatches calls by;
// the selectors and the argument and reply types are what both sides must agree on. The
// typed glue the runtime uses for these classes is in helper_power_glue.h.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/xpc/interface.h"

namespace kavrel {

using xpc::InterfaceDeclaration;
using xpc::OperationDeclaration;
using xpc::WireType;

// Reply of the three state-changing operations: success, and a message that is absent on
// success and carries the reason on failure.
using StatusReply = std::function<void(bool succeeded, std::optional<std::string> message)>;
// Reply of the ping.
using PingReply = std::function<void(std::string text)>;

namespace selectors {
inline constexpr std::string_view setSleepLockEnabled = "setSleepLockEnabled:reply:";
inline constexpr std::string_view ping = "pingWithReply:";
inline constexpr std::string_view installWakelatchConfiguration =
    "installWakelatchConfigurationForUser:reply:";
inline constexpr std::string_view removeWakelatchConfiguration =
    "removeWakelatchConfigurationWithReply:";
}  // namespace selectors

namespace wire {
inline constexpr std::array<WireType, 0> none{};
inline constexpr std::array boolean{WireType::Bool};
inline constexpr std::array string{WireType::String};
inline constexpr std::array status{WireType::Bool, WireType::OptionalString};
}  // namespace wire

namespace operations {
inline constexpr OperationDeclaration setSleepLockEnabled{selectors::setSleepLockEnabled,
                                                          wire::boolean, wire::status};
inline constexpr OperationDeclaration ping{selectors::ping, wire::none, wire::string};
inline constexpr OperationDeclaration installWakelatchConfiguration{
    selectors::installWakelatchConfiguration, wire::string, wire::status};
inline constexpr OperationDeclaration removeWakelatchConfiguration{
    selectors::removeWakelatchConfiguration, wire::none, wire::status};
}  // namespace operations

namespace helper {

// The power helper's declaration, in slot order. Every reply is called exactly once.
class HelperPowerProtocol {
 public:
  using Protocol = HelperPowerProtocol;  // what an object implementing it is exported as
  virtual ~HelperPowerProtocol() = default;

  // enabled true switches the system-wide sleep-disable on, false switches it off.
  virtual void setSleepLockEnabled(bool enabled, StatusReply reply) = 0;
  virtual void ping(PingReply reply) = 0;
  // userName: the short name the sudoers rule is written for.
  virtual void installWakelatchConfiguration(std::string userName, StatusReply reply) = 0;
  virtual void removeWakelatchConfiguration(StatusReply reply) = 0;

  static constexpr std::array<OperationDeclaration, 4> operations{
      operations::setSleepLockEnabled, operations::ping, operations::installWakelatchConfiguration,
      operations::removeWakelatchConfiguration};
  static constexpr InterfaceDeclaration declaration{"helper.HelperPowerProtocol", operations};
};

// Calls are numbered by slot, so the slots keep the order the interface declares them in.
static_assert(HelperPowerProtocol::operations.size() == 4 &&
              HelperPowerProtocol::operations[0].selector == "setSleepLockEnabled:reply:" &&
              HelperPowerProtocol::operations[1].selector == "pingWithReply:" &&
              HelperPowerProtocol::operations[2].selector ==
                  "installWakelatchConfigurationForUser:reply:" &&
              HelperPowerProtocol::operations[3].selector ==
                  "removeWakelatchConfigurationWithReply:");

}  // namespace helper

namespace installer {

// The installer's declaration: the helper's operations without the sleep lock.
class HelperPowerProtocol {
 public:
  using Protocol = HelperPowerProtocol;  // what an object implementing it is exported as
  virtual ~HelperPowerProtocol() = default;

  virtual void ping(PingReply reply) = 0;
  virtual void installWakelatchConfiguration(std::string userName, StatusReply reply) = 0;
  virtual void removeWakelatchConfiguration(StatusReply reply) = 0;

  static constexpr std::array<OperationDeclaration, 3> operations{
      operations::ping, operations::installWakelatchConfiguration,
      operations::removeWakelatchConfiguration};
  static constexpr InterfaceDeclaration declaration{"installer.HelperPowerProtocol", operations};
};

}  // namespace installer

}  // namespace kavrel
