/*
 * Decides which connections get a service and carries their requests to the sleep lock and the
 * sudoers rule. The delegate checks a new client, exports a service on its connection and arranges
 * for the sleep lock to be given back when the connection ends. State-changing requests go through
 * the connection's queue, where the client is checked again, the work is done, and the outcome is
 * logged and then sent as the reply. Services made by one delegate share its sleep record and tool
 * runs, while each has its own lock object and queue.
 */
#include "helper/helper_power_service.h"

#include <utility>

#include "helper/helper_log.h"
#include "helper/sudoers_rule.h"
#include "platform/xpc/interface.h"

namespace kavrel::helper {
namespace {

// Fills in only what is missing, so applying it twice is harmless: the delegate fills its settings
// once, and each service built from them finds both pointers set and keeps the shared objects. A
// service constructed directly with empty settings gets its own.
HelperPowerSettings withSleepRecord(HelperPowerSettings settings) {
  if (!settings.sleepRecord) {
    settings.sleepRecord = std::make_shared<SleepRecord>(settings.locations.sleepRecordDirectory);
  }
  if (!settings.toolRuns) settings.toolRuns = ToolRuns::create();
  return settings;
}

// The outcome of a request, with what the helper answered; the answer is public (it is one
// of the helper's fixed sentences or a tool's error output), the client is named by pid.
void logOutcome(const xpc::Connection& client, std::string_view operation, bool succeeded,
                const std::optional<std::string>& message) {
  if (succeeded) {
    os_log(logs::requests(), "%{public}s from pid %d uid %u: succeeded", operation,
           client.processIdentifier(), client.effectiveUserIdentifier());
  } else {
    // Failures go out at error level, and a failure without a message still gets a readable line.
    os_log_error(logs::requests(), "%{public}s from pid %d uid %u: failed: %{public}s", operation,
                 client.processIdentifier(), client.effectiveUserIdentifier(),
                 message.value_or("no reason given"));
  }
}

}  // namespace

// Members are initialised in the order the header declares them. The lock and the queue read the
// filled-in settings, and the queue also needs the connection, so both must stay declared after
// those two.
HelperPowerService::HelperPowerService(std::shared_ptr<xpc::Connection> acceptedConnection,
                                       HelperPowerSettings serviceSettings)
    : connection(std::move(acceptedConnection)),
      settings(withSleepRecord(std::move(serviceSettings))),
      sleepLock(settings.locations.pmset, settings.sleepRecord),
      requests(settings.toolRuns->queueFor(connection->effectiveUserIdentifier())) {}

// Needs a shared_ptr to the service already in existence, so it can't be called from the
// constructor. Work refused by the queue is dropped without running; ending the connection is the
// client's only answer, and the invalidation handler then still queues the release.
void HelperPowerService::inTurn(std::function<void(HelperPowerService&)> work) {
  // The work holds the service, and with it the connection, until it has run.
  if (!requests.submit([self = shared_from_this(), work = std::move(work)] { work(*self); },
                       ToolRuns::Queue::unlessFlooding)) {
    connection->invalidate();
  }
}

void HelperPowerService::setSleepLockEnabled(bool enabled, StatusReply reply) {
  inTurn([enabled, reply = std::move(reply)](HelperPowerService& self) {
    const std::string operation =
        std::string(selectors::setSleepLockEnabled) + (enabled ? " YES" : " NO");
    // Runs when the request's turn comes, not when it arrives, so a client that stopped qualifying
    // while waiting is refused before pmset is touched.
    if (!isAuthorizedClient(*self.connection, self.settings.authorization)) {
      logOutcome(*self.connection, operation, false, std::string(replies::notAuthorized));
      reply(false, std::string(replies::notAuthorized));
      return;
    }
    StatusOutcome result = self.sleepLock.setEnabled(enabled);
    logOutcome(*self.connection, operation, result.succeeded, result.message);
    // The message is moved out here, so logging has to come first.
    reply(result.succeeded, std::move(result.message));
  });
}

// Bypasses both the queue and the repeated client check, so it answers even while a tool run of
// the same connection is in progress.
void HelperPowerService::ping(PingReply reply) {
  os_log_info(logs::requests(), "ping from pid %d uid %u", connection->processIdentifier(),
              connection->effectiveUserIdentifier());
  reply(std::string(HelperPowerConstants::pingText));
}

void HelperPowerService::installWakelatchConfiguration(std::string userName, StatusReply reply) {
  inTurn([userName = std::move(userName), reply = std::move(reply)](HelperPowerService& self) {
    constexpr std::string_view operation = selectors::installWakelatchConfiguration;
    if (!isAuthorizedClient(*self.connection, self.settings.authorization)) {
      // Unlike the other two requests, this one answers an unauthorized client with the same text
      // as an unacceptable user name.
      logOutcome(*self.connection, operation, false, std::string(replies::installInvalid));
      reply(false, std::string(replies::installInvalid));
      return;
    }
    // The uid comes from the connection, not from the request, so the name can be held against the
    // real caller: a client running as root may install for "root" but gets installInvalid for
    // "daemon".
    StatusOutcome outcome = installSudoersRule(userName, self.connection->effectiveUserIdentifier(),
                                               self.settings.locations);
    logOutcome(*self.connection, operation, outcome.succeeded, outcome.message);
    reply(outcome.succeeded, std::move(outcome.message));
  });
}

void HelperPowerService::removeWakelatchConfiguration(StatusReply reply) {
  inTurn([reply = std::move(reply)](HelperPowerService& self) {
    constexpr std::string_view operation = selectors::removeWakelatchConfiguration;
    if (!isAuthorizedClient(*self.connection, self.settings.authorization)) {
      logOutcome(*self.connection, operation, false, std::string(replies::notAuthorized));
      reply(false, std::string(replies::notAuthorized));
      return;
    }
    StatusOutcome outcome =
        removeSudoersRules(self.connection->effectiveUserIdentifier(), self.settings.locations);
    logOutcome(*self.connection, operation, outcome.succeeded, outcome.message);
    reply(outcome.succeeded, std::move(outcome.message));
  });
}

// A lock-on still waiting when the connection ends runs first and is then undone, because the
// release joins the same queue behind it. The captured pointer keeps the service alive until then.
void HelperPowerService::releaseSleepLockIfOwned() {
  // Never refused: the give-back must not be lost to a flood of the connection's own.
  requests.submit([self = shared_from_this()] { self->sleepLock.releaseIfOwned(); },
                  ToolRuns::Queue::always);
}

// Filling the settings here, before any connection arrives, is what gives the services one common
// record and one set of tool runs.
HelperListenerDelegate::HelperListenerDelegate(HelperPowerSettings serviceSettings)
    : settings(withSleepRecord(std::move(serviceSettings))) {}

bool HelperListenerDelegate::shouldAcceptNewConnection(
    xpc::Listener&, std::shared_ptr<xpc::Connection> newConnection) {
  // Refusal comes before anything is exported, so a refused client can't even ping.
  if (!isAuthorizedClient(*newConnection, settings.authorization)) return false;
  newConnection->setExportedInterface(xpc::Interface::withProtocol<HelperPowerProtocol>());
  // The service holds the connection and the connection holds the service as its exported object,
  // so both live until the connection lets go of that object.
  auto service = std::make_shared<HelperPowerService>(newConnection, settings);
  newConnection->setExportedObject(service);
  // Weak, so that the handler does not keep the service alive once the runtime drops it.
  newConnection->setInvalidationHandler([weak = std::weak_ptr(service)] {
    if (const auto strong = weak.lock()) strong->releaseSleepLockIfOwned();
  });
  // Comes last, so that no request can arrive before the interface, the object and the
  // invalidation handler are in place.
  newConnection->resume();
  return true;
}

}  // namespace kavrel::helper
