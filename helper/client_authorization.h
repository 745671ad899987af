#pragma once

// Whether the process at the other end of a connection is one of this system's own
// clients: the main app or the installer app, signed by the maker's team. This is the
// helper's only access control; everything behind it runs as root.

#include <array>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "platform/codesign/codesign.h"
#include "platform/xpc/connection.h"

namespace kavrel::helper {

// The code-signing identifiers of the main app and of the installer app.
inline constexpr std::array<std::string_view, 2> allowedClientIdentifiers{
    "com.tamsel.kavrel", "com.tamsel.kavrel.wakelatch"};

// The only team whose clients are served: the one this build signs its programs under.
inline constexpr std::string_view allowedTeamIdentifier = build::teamIdentifier;

// The client signature requirement: a chain to the platform's root authority and a leaf
// certificate of allowedTeamIdentifier.
std::string clientSignatureRequirementText();

struct ClientAuthorizationSettings {
  // The platform's root certificates; tests point this at their own.
  std::string anchorPath = std::string(codesign::platformAnchorPath);
};

// True when the connection's peer is, at the time of the call, a process whose signature is
// valid, satisfies the client signature requirement, names an allowed identifier and
// allowedTeamIdentifier, and carries the hardened runtime, with the process running
// protected (started set-id and non-dumpable still, or root's). Every call examines the peer and
// hashes its file anew; nothing about a process is remembered (see platform/codesign/README.md for
// what is). Safe on any thread, several at once; no lock is held across the check, only around the
// lookups of the anchors and of remembered signatures. Reports nothing else and changes no state.
bool isAuthorizedClient(const xpc::Connection& connection,
                        const ClientAuthorizationSettings& settings = {});

}  // namespace kavrel::helper
