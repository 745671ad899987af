#pragma once

// A power service for tests that only need something to answer: ping gets the answer it
// was made with, every other request fails.

#include <optional>
#include <string>
#include <utility>

#include "common/helper_power_glue.h"

namespace kavrel::testing {

class PingService final : public helper::HelperPowerProtocol {
 public:
  explicit PingService(std::string answer = "pong") : answer_(std::move(answer)) {}
  void setSleepLockEnabled(bool, StatusReply reply) override { reply(false, std::nullopt); }
  void ping(PingReply reply) override { reply(answer_); }
  void installWakelatchConfiguration(std::string, StatusReply reply) override {
    reply(false, std::nullopt);
  }
  void removeWakelatchConfiguration(StatusReply reply) override { reply(false, std::nullopt); }

 private:
  std::string answer_;
};

}  // namespace kavrel::testing
