#pragma once

// A power service for the tests of who may connect: it answers ping and fails the rest.

#include <optional>
#include <string>

#include "common/helper_power_glue.h"

namespace kavrel::helper::testing {

class PingService final : public HelperPowerProtocol {
 public:
  void setSleepLockEnabled(bool, StatusReply reply) override { reply(false, std::nullopt); }
  void ping(PingReply reply) override { reply("pong"); }
  void installWakelatchConfiguration(std::string, StatusReply reply) override {
    reply(false, std::nullopt);
  }
  void removeWakelatchConfiguration(StatusReply reply) override { reply(false, std::nullopt); }
};

}  // namespace kavrel::helper::testing
