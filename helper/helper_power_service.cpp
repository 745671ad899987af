#include "helper/helper_power_service.h"

#include <utility>

#include "helper/sudoers_rule.h"
#include "platform/xpc/interface.h"

namespace kavrel::helper {
namespace {

HelperPowerSettings withSleepRecord(HelperPowerSettings settings) {
  if (!settings.sleepRecord) {
    settings.sleepRecord = std::make_shared<SleepRecord>(settings.locations.sleepRecordDirectory);
  }
  if (!settings.toolRuns) settings.toolRuns = ToolRuns::create();
  return settings;
}

}  // namespace

HelperPowerService::HelperPowerService(std::shared_ptr<xpc::Connection> acceptedConnection,
                                       HelperPowerSettings serviceSettings)
    : connection(std::move(acceptedConnection)),
      settings(withSleepRecord(std::move(serviceSettings))),
      sleepLock(settings.locations.pmset, settings.sleepRecord),
      requests(settings.toolRuns->queueFor(connection->effectiveUserIdentifier())) {}

void HelperPowerService::inTurn(std::function<void(HelperPowerService&)> work) {
  // The work holds the service, and with it the connection, until it has run.
  if (!requests.submit([self = shared_from_this(), work = std::move(work)] { work(*self); },
                       ToolRuns::Queue::unlessFlooding)) {
    connection->invalidate();
  }
}

void HelperPowerService::setSleepLockEnabled(bool enabled, StatusReply reply) {
  inTurn([enabled, reply = std::move(reply)](HelperPowerService& self) {
    if (!isAuthorizedClient(*self.connection, self.settings.authorization)) {
      reply(false, std::string(replies::notAuthorized));
      return;
    }
    StatusOutcome result = self.sleepLock.setEnabled(enabled);
    reply(result.succeeded, std::move(result.message));
  });
}

void HelperPowerService::ping(PingReply reply) {
  reply(std::string(HelperPowerConstants::pingText));
}

void HelperPowerService::installWakelatchConfiguration(std::string userName, StatusReply reply) {
  inTurn([userName = std::move(userName), reply = std::move(reply)](HelperPowerService& self) {
    if (!isAuthorizedClient(*self.connection, self.settings.authorization)) {
      reply(false, std::string(replies::installInvalid));
      return;
    }
    StatusOutcome outcome = installSudoersRule(userName, self.connection->effectiveUserIdentifier(),
                                               self.settings.locations);
    reply(outcome.succeeded, std::move(outcome.message));
  });
}

void HelperPowerService::removeWakelatchConfiguration(StatusReply reply) {
  inTurn([reply = std::move(reply)](HelperPowerService& self) {
    if (!isAuthorizedClient(*self.connection, self.settings.authorization)) {
      reply(false, std::string(replies::notAuthorized));
      return;
    }
    StatusOutcome outcome =
        removeSudoersRules(self.connection->effectiveUserIdentifier(), self.settings.locations);
    reply(outcome.succeeded, std::move(outcome.message));
  });
}

void HelperPowerService::releaseSleepLockIfOwned() {
  // Never refused: the give-back must not be lost to a flood of the connection's own.
  requests.submit([self = shared_from_this()] { self->sleepLock.releaseIfOwned(); },
                  ToolRuns::Queue::always);
}

HelperListenerDelegate::HelperListenerDelegate(HelperPowerSettings serviceSettings)
    : settings(withSleepRecord(std::move(serviceSettings))) {}

bool HelperListenerDelegate::shouldAcceptNewConnection(
    xpc::Listener&, std::shared_ptr<xpc::Connection> newConnection) {
  if (!isAuthorizedClient(*newConnection, settings.authorization)) return false;
  newConnection->setExportedInterface(xpc::Interface::withProtocol<HelperPowerProtocol>());
  auto service = std::make_shared<HelperPowerService>(newConnection, settings);
  newConnection->setExportedObject(service);
  // Weak, so that the handler does not keep the service alive once the runtime drops it.
  newConnection->setInvalidationHandler([weak = std::weak_ptr(service)] {
    if (const auto strong = weak.lock()) strong->releaseSleepLockIfOwned();
  });
  newConnection->resume();
  return true;
}

}  // namespace kavrel::helper
