#pragma once

// Authorization Services and SMJobBless, as the installer calls them: an authorization
// reference made with no rights (asking for none prompts nobody), and the blessing of a
// privileged helper found in the calling app's own bundle into the system launchd domain.
// Administrator approval is asked for during SMJobBless, by the platform's password prompt.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/servicemanagement/blessing_constants.h"

namespace kavrel::servicemanagement {

using OSStatus = std::int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationInvalidFlags = -60005;

using AuthorizationFlags = std::uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

// Rights and environment are only ever passed as none by this system.
struct AuthorizationRights;
struct AuthorizationEnvironment;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// Makes a reference holding no rights. errAuthorizationInvalidFlags for unknown flags;
// errAuthorizationInvalidRef when `authorization` is null; errAuthorizationInvalidSet for
// rights or an environment, which this system never asks for.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);

// Releases the reference; errAuthorizationInvalidRef for a null or unknown one.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// A CFError as SMJobBless reports it.
struct CFError {
  std::string domain;  // kSMErrorDomainLaunchd
  long code = 0;       // one of the kSMError codes below
  std::string localizedDescription;
};
// Errors are handed out as owned references, released when the last holder lets go.
using CFErrorRef = std::shared_ptr<const CFError>;

inline constexpr std::string_view kSMErrorDomainLaunchd = "CFErrorDomainLaunchd";
inline constexpr long kSMErrorInternalFailure = 2;
inline constexpr long kSMErrorInvalidSignature = 3;
inline constexpr long kSMErrorAuthorizationFailure = 4;
inline constexpr long kSMErrorToolNotValid = 5;
inline constexpr long kSMErrorJobNotFound = 6;
inline constexpr long kSMErrorServiceUnavailable = 7;
inline constexpr long kSMErrorJobPlistNotFound = 8;
inline constexpr long kSMErrorJobMustBeEnabled = 9;
inline constexpr long kSMErrorInvalidPlist = 10;

// The only domain SMJobBless supports.
inline constexpr std::string_view kSMDomainSystemLaunchd = "kSMDomainSystemLaunchd";

// Blesses the helper `label` from the calling app's bundle
// (<App>.app/Contents/Library/LaunchServices/<label>) into `domain`: asks for an
// administrator's approval, checks both code signatures against each other's requirements,
// installs the helper and its launchd job and (re)loads the job. True when the helper is
// installed and registered; otherwise false, with `error` (when not null) set. Blocks while
// the user answers the prompt; call it off the main thread.
bool SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                CFErrorRef* error);

// What SMJobBless runs and where it looks for the calling app; the defaults are the
// system's, and the programs always use them. Tests point them at bundles and tools of
// their own.
struct BlessingSettings {
  std::string executable = "/proc/self/exe";  // the calling app's executable
  std::string sudo = std::string(sudoPath);
  std::string blessingTool = std::string(blessingToolPath);
};

bool SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                CFErrorRef* error, const BlessingSettings& settings);

}  // namespace kavrel::servicemanagement
