#pragma once

// The service object of one accepted connection, and the listener delegate that makes one
// for each connection that passes the client authorization.

#include <memory>
#include <string>

#include "common/helper_power_glue.h"
#include "helper/client_authorization.h"
#include "helper/helper_constants.h"
#include "helper/sleep_lock.h"
#include "helper/tool_runs.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/listener.h"

namespace kavrel::helper {

// What the service and the delegate work with. The program uses the defaults.
struct HelperPowerSettings {
  HelperLocations locations;
  ClientAuthorizationSettings authorization;
  // The helper's one sleep record, shared by all services; the delegate opens it in
  // `locations.sleepRecordDirectory` when it is not given.
  std::shared_ptr<SleepRecord> sleepRecord;
  // Where the state-changing requests run, shared by all services; made when not given.
  std::shared_ptr<ToolRuns> toolRuns;
};

// Serves one connection; made with make_shared. The ping answers at once, on the runtime
// thread that delivers it. The state-changing requests, which run tools or write files, and
// the release at the connection's end run in the connection's turn on the tool threads
// (ToolRuns), one after another in the order they came, and reply exactly once when done;
// each checks the client again first. A client with more requests waiting than a
// connection may have is flooding: its connection is ended.
class HelperPowerService final : public HelperPowerProtocol,
                                 public std::enable_shared_from_this<HelperPowerService> {
 public:
  explicit HelperPowerService(std::shared_ptr<xpc::Connection> acceptedConnection,
                              HelperPowerSettings serviceSettings = {});

  void setSleepLockEnabled(bool enabled, StatusReply reply) override;
  void ping(PingReply reply) override;
  void installWakelatchConfiguration(std::string userName, StatusReply reply) override;
  void removeWakelatchConfiguration(StatusReply reply) override;

  // Only for the connection's invalidation handler: gives sleep back, after the
  // connection's requests still waiting, if this connection switched the sleep-disable on.
  // Destroying the object does not do this.
  void releaseSleepLockIfOwned();

 private:
  // Queues `work` in this connection's turn; ends a connection that is flooding.
  void inTurn(std::function<void(HelperPowerService&)> work);

  const std::shared_ptr<xpc::Connection> connection;
  const HelperPowerSettings settings;
  SleepLock sleepLock;
  ToolRuns::Queue requests;
};

// Accepts a connection only when its client passes isAuthorizedClient; then exports a new
// HelperPowerService on it, whose sleep lock the connection's end releases. All services of
// one delegate share one sleep record.
class HelperListenerDelegate final : public xpc::ListenerDelegate {
 public:
  explicit HelperListenerDelegate(HelperPowerSettings serviceSettings = {});

  bool shouldAcceptNewConnection(xpc::Listener& listener,
                                 std::shared_ptr<xpc::Connection> newConnection) override;

 private:
  const HelperPowerSettings settings;
};

}  // namespace kavrel::helper
