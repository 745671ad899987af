#pragma once

// What the engine's unit tests point it at: a temporary home, recording stand-ins for
// osacompile and launchctl, a fake power helper served over the real IPC runtime, and a
// recording blessing.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/helper_power_glue.h"
#include "installer/engine/installer_engine.h"
#include "platform/posix/temporary_folder.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/test_support.h"

namespace kavrel::installer::fakes {

using namespace std::chrono_literals;

// Shell stand-ins for the two tools. Each appends its name and arguments, tab-separated,
// as one line to a log. osacompile compiles with the real one unless a file
// "fail-<output name>" exists; launchctl succeeds unless "fail-<subcommand>" exists.
class FakeTools {
 public:
  explicit FakeTools(std::string folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    write("osacompile", "[ -e '" + folder_ + "/fail-'\"$(basename \"$2\")\" ] && exit 1\nexec '" +
                            std::string(KAVREL_OSACOMPILE_PATH) + "' \"$@\"\n");
    write("launchctl", "[ -e '" + folder_ + "/fail-'\"$1\" ] && exit 1\nexit 0\n");
  }

  std::string osacompile() const { return folder_ + "/osacompile"; }
  std::string launchctl() const { return folder_ + "/launchctl"; }

  // Makes the tool fail from now on for the cue (an output file name, a subcommand).
  void failOn(const std::string& cue) const { std::ofstream(folder_ + "/fail-" + cue) << ""; }

  // Every call so far, oldest first: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all;
    std::ifstream log(folder_ + "/log");
    for (std::string line; std::getline(log, line);) {
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      all.push_back(std::move(fields));
    }
    return all;
  }
  // The calls of one tool.
  std::vector<std::vector<std::string>> callsOf(const std::string& tool) const {
    std::vector<std::vector<std::string>> some;
    for (auto& call : calls()) {
      if (!call.empty() && call[0] == tool) some.push_back(call);
    }
    return some;
  }

 private:
  void write(const std::string& name, const std::string& body) const {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path)
        << "#!/bin/sh\n{ printf '%s' '" << name
        << "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '" << folder_
        << "/log'\n"
        << body;
    ::chmod(path.c_str(), 0755);
  }

  std::string folder_;
};

// The helper's four operations, each recorded and handed to a replaceable handler.
class RecordingHelper final : public helper::HelperPowerProtocol {
 public:
  std::function<void(PingReply)> onPing = [](PingReply reply) { reply("KavrelHelper 1.0"); };
  std::function<void(std::string, StatusReply)> onInstall = [](std::string, StatusReply reply) {
    reply(true, std::nullopt);
  };
  std::function<void(StatusReply)> onRemove = [](StatusReply reply) { reply(true, std::nullopt); };

  void setSleepLockEnabled(bool enabled, StatusReply reply) override {
    record("setSleepLockEnabled " + std::string(enabled ? "1" : "0"));
    reply(false, std::nullopt);
  }
  void ping(PingReply reply) override {
    record("ping");
    onPing(std::move(reply));
  }
  void installWakelatchConfiguration(std::string userName, StatusReply reply) override {
    record("install " + userName);
    onInstall(std::move(userName), std::move(reply));
  }
  void removeWakelatchConfiguration(StatusReply reply) override {
    record("remove");
    onRemove(std::move(reply));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// How the fake helper treats one kind of request.
enum class Answer { succeed, fail, never };

// The power helper's side of the protocol (its own four-operation declaration), listening
// in a service folder of its own. It records each request; it can refuse connections,
// answer with failure, or keep a reply forever.
class FakeHelper final : public xpc::ListenerDelegate {
  // Shared with the handlers, which may run after the fake has gone.
  struct State {
    std::atomic<bool> accepts{true};
    std::atomic<Answer> ping{Answer::succeed};
    std::atomic<Answer> install{Answer::succeed};
    std::atomic<Answer> remove{Answer::succeed};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::mutex mutex;
    std::string pingText = "KavrelHelper 1.0";
    std::vector<std::shared_ptr<void>> held;  // replies never sent

    template <class Reply>
    void hold(Reply reply) {
      std::lock_guard lock(mutex);
      held.push_back(std::make_shared<Reply>(std::move(reply)));
    }
    void answer(Answer how, StatusReply reply) {
      if (how == Answer::never) return hold(std::move(reply));
      if (how == Answer::succeed) return reply(true, std::nullopt);
      reply(false, "Could not install the Wakelatch configuration.");
    }
  };

 public:
  explicit FakeHelper(const std::string& serviceFolder)
      : listener_(xpc::Listener::forSocketPath(std::filesystem::path(serviceFolder) /
                                               std::string(WakelatchConstants::helperLabel))) {
    service_->onPing = [state = state_](PingReply reply) {
      if (state->ping == Answer::never) return state->hold(std::move(reply));
      std::string text;
      {
        std::lock_guard lock(state->mutex);
        text = state->pingText;
      }
      reply(std::move(text));
    };
    service_->onInstall = [state = state_](const std::string&, StatusReply reply) {
      state->answer(state->install, std::move(reply));
    };
    service_->onRemove = [state = state_](StatusReply reply) {
      state->answer(state->remove, std::move(reply));
    };
    listener_.setDelegate(this);
    listener_.resume();
  }
  ~FakeHelper() {
    listener_.invalidate();
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
  }

  bool shouldAcceptNewConnection(xpc::Listener&,
                                 std::shared_ptr<xpc::Connection> connection) override {
    if (!state_->accepts) return false;
    ++state_->opened;
    connection->setExportedInterface(xpc::Interface::withProtocol<helper::HelperPowerProtocol>());
    connection->setExportedObject(service_);
    connection->setInvalidationHandler([state = state_] { ++state->closed; });
    connection->resume();
    return true;
  }

  std::vector<std::string> calls() const { return service_->calls(); }
  // Whether every connection it accepted has ended (waiting a while for the last).
  bool allConnectionsEnded() const {
    return xpc::testing::eventually(
        [state = state_] { return state->closed.load() == state->opened.load(); });
  }
  int connectionsAccepted() const { return state_->opened.load(); }
  void setPingText(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->pingText = std::move(text);
  }

 private:
  const std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  std::atomic<bool>& accepts = state_->accepts;
  std::atomic<Answer>& ping = state_->ping;
  std::atomic<Answer>& install = state_->install;
  std::atomic<Answer>& remove = state_->remove;

 private:
  xpc::Listener listener_;
  const std::shared_ptr<RecordingHelper> service_ = std::make_shared<RecordingHelper>();
};

// The blessing's calls, in order, as text; what create and bless do is set per test.
class FakeBlessing {
 public:
  servicemanagement::OSStatus createStatus = servicemanagement::errAuthorizationSuccess;
  bool createGivesReference = true;
  bool blessSucceeds = true;
  std::optional<std::string> blessError;  // description of the error bless reports
  // Runs when the reference is freed, to see what had happened by then.
  std::function<void()> onFree;

  Blessing blessing() {
    Blessing b;
    b.authorizationCreate = [this](servicemanagement::AuthorizationFlags flags,
                                   servicemanagement::AuthorizationRef* reference) {
      record("create " + std::to_string(flags));
      if (createGivesReference) *reference = reference_;
      return createStatus;
    };
    b.jobBless = [this](std::string_view domain, std::string_view label,
                        servicemanagement::AuthorizationRef reference,
                        servicemanagement::CFErrorRef* error) {
      record("bless " + std::string(domain) + " " + std::string(label) +
             (reference == reference_ ? " with the reference" : " with another reference"));
      if (blessError) {
        *error = std::make_shared<servicemanagement::CFError>(servicemanagement::CFError{
            std::string(servicemanagement::kSMErrorDomainLaunchd),
            servicemanagement::kSMErrorAuthorizationFailure, *blessError});
      }
      return blessSucceeds;
    };
    b.authorizationFree = [this](servicemanagement::AuthorizationRef reference,
                                 servicemanagement::AuthorizationFlags flags) {
      record("free " + std::to_string(flags) +
             (reference == reference_ ? " the reference" : " another reference"));
      if (onFree) onFree();
      return servicemanagement::errAuthorizationSuccess;
    };
    return b;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Any address serves as the opaque reference.
  servicemanagement::AuthorizationRef reference_ =
      reinterpret_cast<servicemanagement::AuthorizationRef>(&mutex_);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace kavrel::installer::fakes
