#include "helper/client_authorization.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/oslog/os_log.h"

namespace kavrel::helper {
namespace {

using codesign::Status;

// Compiled once, on first use. The text is fixed; should it ever fail to compile, the
// requirement stays empty and every client is refused.
const codesign::Requirement& clientSignatureRequirement() {
  static const codesign::Requirement requirement = [] {
    codesign::Requirement compiled;
    static_cast<void>(codesign::Requirement::create(clientSignatureRequirementText(), compiled));
    return compiled;
  }();
  return requirement;
}

// The anchors of a path, read on first use and kept, like the requirement: they are the
// platform's root certificates, which do not change while the helper runs. A file that
// cannot be read is not remembered; the next call tries again.
const codesign::Anchors* anchorsAt(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, codesign::Anchors, std::less<>> loaded;
  std::lock_guard lock(mutex);  // held for the lookup only, never during a check
  auto found = loaded.find(path);
  if (found == loaded.end()) {
    codesign::Anchors anchors;
    if (codesign::Anchors::load(path, anchors) != Status::success) return nullptr;
    found = loaded.emplace(path, std::move(anchors)).first;
  }
  return &found->second;
}

const oslog::Log& authorizationLog() {
  static const oslog::Log log = oslog::os_log_create("com.kavrel.app.helper", "authorization");
  return log;
}

bool isAllowedClientIdentifier(std::string_view identifier) {
  return std::find(allowedClientIdentifiers.begin(), allowedClientIdentifiers.end(), identifier) !=
         allowedClientIdentifiers.end();
}

}  // namespace

std::string clientSignatureRequirementText() {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" +
         std::string(allowedTeamIdentifier) + "\"";
}

bool isAuthorizedClient(const xpc::Connection& connection,
                        const ClientAuthorizationSettings& settings) {
  // The peer's pid, and the pidfd of the process that connected: without the pidfd a pid
  // that has since been reused by another process could pass for the peer.
  const codesign::GuestAttributes attributes{connection.processIdentifier(),
                                             connection.peerPidfd()};
  if (attributes.pid <= 0 || attributes.pidfd < 0) return false;

  const codesign::Anchors* anchors = anchorsAt(settings.anchorPath);
  if (anchors == nullptr) return false;

  codesign::Code code;
  if (codesign::copyGuestWithAttributes(attributes, codesign::kSecCSDefaultFlags, code) !=
      Status::success) {
    return false;
  }
  const codesign::Requirement& requirement = clientSignatureRequirement();
  if (requirement.empty()) return false;
  if (const Status validity =
          codesign::checkValidity(code, codesign::kSecCSDefaultFlags, &requirement, *anchors);
      validity != Status::success) {
    if (validity == Status::guestUnprotected) {
      os_log_error(authorizationLog(), "refused pid %d uid %u: %{public}s", attributes.pid,
                   connection.effectiveUserIdentifier(), codesign::describe(validity).data());
    }
    return false;
  }
  codesign::StaticCode staticCode;
  if (codesign::copyStaticCode(code, codesign::kSecCSDefaultFlags, staticCode) != Status::success) {
    return false;
  }
  codesign::SigningInformation information;
  if (codesign::copySigningInformation(staticCode, codesign::kSecCSSigningInformation,
                                       information) != Status::success) {
    return false;
  }
  // The identifier and the team identifier are strings when present; either missing
  // refuses.
  if (!information.identifier || !information.teamIdentifier) return false;
  // Membership first; only then are the team identifiers compared. Both exact.
  if (!isAllowedClientIdentifier(*information.identifier)) return false;
  if (*information.teamIdentifier != allowedTeamIdentifier) return false;
  // Only a client with the hardened runtime is protected from other processes of its user
  // (checkValidity has found it running protected), so that nobody but its own code can
  // speak on its connection or change that code after this check.
  if (!information.flags || (*information.flags & codesign::kSecCodeSignatureRuntime) == 0) {
    os_log_error(authorizationLog(), "refused pid %d uid %u: not signed with the hardened runtime",
                 attributes.pid, connection.effectiveUserIdentifier());
    return false;
  }
  return true;
}

}  // namespace kavrel::helper
