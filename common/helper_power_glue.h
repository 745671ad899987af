/*
 * Binds each of the two protocol classes to a list of its member functions, for calls coming in,
 * and to a Proxy, for calls going out. A proxy method does no work of its own: it hands the reply
 * handler and the arguments to RemoteCalls under the matching entry of operations, so the selector
 * and wire types come from the same tables the declarations use.
 */
#pragma once

// Typed glue for the two declarations of the helper protocol: dispatch into either
// declaration class, and a proxy implementing each. Include it wherever a connection
// exports a helper-protocol object or hands out a proxy for one.

#include <string>
#include <utility>

#include "common/helper_power_protocol.h"
#include "platform/xpc/glue.h"

namespace kavrel::xpc {

// Exported lists the methods in the order of P::operations; keep the two in step, since calls are
// numbered by slot.
template <>
struct ProtocolGlue<helper::HelperPowerProtocol> {
  using P = helper::HelperPowerProtocol;
  using Exported =
      ExportedMethods<P, &P::setSleepLockEnabled, &P::ping, &P::installWakelatchConfiguration,
                      &P::removeWakelatchConfiguration>;

  class Proxy final : public P {
   public:
    explicit Proxy(RemoteCalls remote) : remote_(std::move(remote)) {}

    void setSleepLockEnabled(bool enabled, StatusReply reply) override {
      // The reply goes first and the wire arguments follow, the reverse of the method's own
      // parameter order.
      remote_.call<P, operations::setSleepLockEnabled>(std::move(reply), enabled);
    }
    void ping(PingReply reply) override { remote_.call<P, operations::ping>(std::move(reply)); }
    void installWakelatchConfiguration(std::string userName, StatusReply reply) override {
      remote_.call<P, operations::installWakelatchConfiguration>(std::move(reply),
                                                                 std::move(userName));
    }
    void removeWakelatchConfiguration(StatusReply reply) override {
      remote_.call<P, operations::removeWakelatchConfiguration>(std::move(reply));
    }

   private:
    RemoteCalls remote_;
  };
};

// Slots differ from the helper's: ping is at index 0 here and at index 1 there.
template <>
struct ProtocolGlue<installer::HelperPowerProtocol> {
  using P = installer::HelperPowerProtocol;
  using Exported = ExportedMethods<P, &P::ping, &P::installWakelatchConfiguration,
                                   &P::removeWakelatchConfiguration>;

  class Proxy final : public P {
   public:
    explicit Proxy(RemoteCalls remote) : remote_(std::move(remote)) {}

    void ping(PingReply reply) override { remote_.call<P, operations::ping>(std::move(reply)); }
    void installWakelatchConfiguration(std::string userName, StatusReply reply) override {
      remote_.call<P, operations::installWakelatchConfiguration>(std::move(reply),
                                                                 std::move(userName));
    }
    void removeWakelatchConfiguration(StatusReply reply) override {
      remote_.call<P, operations::removeWakelatchConfiguration>(std::move(reply));
    }

   private:
    RemoteCalls remote_;
  };
};

}  // namespace kavrel::xpc
