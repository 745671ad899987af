#include "helper/client_authorization.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "helper/helper_log.h"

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

bool isAllowedClientIdentifier(std::string_view identifier) {
  return std::find(allowedClientIdentifiers.begin(), allowedClientIdentifiers.end(), identifier) !=
         allowedClientIdentifiers.end();
}

// The executable of the process, for the log: what a person looking into a refusal wants
// to know first. Empty when it cannot be read.
std::string executableOf(pid_t pid) {
  if (pid <= 0) return {};
  char path[PATH_MAX];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Logs which check refused the peer, and refuses.
bool refuse(const xpc::Connection& connection, std::string_view check) {
  const pid_t pid = connection.processIdentifier();
  os_log_error(logs::authorization(), "refused pid %d uid %u (%{public}s): %{public}s", pid,
               connection.effectiveUserIdentifier(), executableOf(pid), check);
  return false;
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
  if (attributes.pid <= 0) return refuse(connection, "the kernel did not name the peer");
  if (attributes.pidfd < 0) return refuse(connection, "no pidfd for the peer");

  const codesign::Anchors* anchors = anchorsAt(settings.anchorPath);
  if (anchors == nullptr) return refuse(connection, "the platform's anchors cannot be read");

  codesign::Code code;
  if (codesign::copyGuestWithAttributes(attributes, codesign::kSecCSDefaultFlags, code) !=
      Status::success) {
    return refuse(connection, "no guest code for the pid (the process is gone)");
  }
  const codesign::Requirement& requirement = clientSignatureRequirement();
  if (requirement.empty()) return refuse(connection, "the client requirement did not compile");
  if (const Status validity =
          codesign::checkValidity(code, codesign::kSecCSDefaultFlags, &requirement, *anchors);
      validity != Status::success) {
    return refuse(connection, validity == Status::guestUnprotected
                                  ? std::string(codesign::describe(validity))
                                  : "not validly signed, or fails the client signature "
                                    "requirement: " +
                                        std::string(codesign::describe(validity)));
  }
  codesign::StaticCode staticCode;
  if (codesign::copyStaticCode(code, codesign::kSecCSDefaultFlags, staticCode) != Status::success) {
    return refuse(connection, "no static code");
  }
  codesign::SigningInformation information;
  if (codesign::copySigningInformation(staticCode, codesign::kSecCSSigningInformation,
                                       information) != Status::success) {
    return refuse(connection, "no signing information");
  }
  // The identifier and the team identifier are strings when present; either missing
  // refuses.
  if (!information.identifier || !information.teamIdentifier) {
    return refuse(connection, "no identifier or team identifier in the signature");
  }
  // Membership first; only then are the team identifiers compared. Both exact.
  if (!isAllowedClientIdentifier(*information.identifier)) {
    return refuse(connection, "identifier not among the allowed clients");
  }
  if (*information.teamIdentifier != allowedTeamIdentifier) {
    return refuse(connection, "team identifier not the allowed team");
  }
  // Only a client with the hardened runtime is protected from other processes of its user
  // (checkValidity has found it running protected), so that nobody but its own code can
  // speak on its connection or change that code after this check.
  if (!information.flags || (*information.flags & codesign::kSecCodeSignatureRuntime) == 0) {
    return refuse(connection, "not signed with the hardened runtime");
  }
  return true;
}

}  // namespace kavrel::helper
