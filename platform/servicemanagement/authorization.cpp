/*
 * Hands out authorization references that carry nothing but their flags, and keeps the live ones
 * in a process-wide set behind a mutex. AuthorizationCreate adds a reference, isLiveAuthorization
 * looks it up and AuthorizationFree takes it out before deleting it. A pointer is looked up by its
 * value and never dereferenced, so a stale or foreign one can be refused.
 */
#include <mutex>
#include <set>

#include "platform/servicemanagement/service_management.h"

namespace kavrel::servicemanagement {

// A reference holds no rights: this system asks for none, and SMJobBless asks the
// administrator each time it blesses.
struct AuthorizationOpaqueRef {
  AuthorizationFlags flags = kAuthorizationFlagDefaults;
};

namespace {

constexpr AuthorizationFlags createFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
    kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
    kAuthorizationFlagPreAuthorize;
constexpr AuthorizationFlags freeFlags = kAuthorizationFlagDestroyRights;

// The live references, so that a freed or made-up one is refused rather than used.
struct Registry {
  std::mutex mutex;
  std::set<AuthorizationRef> live;
};

Registry& registry() {
  // Made on first use; the language guarantees that concurrent first calls construct it once.
  static Registry instance;
  return instance;
}

}  // namespace

bool isLiveAuthorization(AuthorizationRef authorization) {
  Registry& references = registry();
  std::lock_guard lock(references.mutex);
  return references.live.contains(authorization);
}

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization) {
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  *authorization = nullptr;
  // The output is already null by now, so a refusal from here on leaves the caller no old pointer
  // to use.
  if ((flags & ~createFlags) != 0) return errAuthorizationInvalidFlags;
  if (rights != nullptr || environment != nullptr) return errAuthorizationInvalidSet;
  auto* reference = new AuthorizationOpaqueRef{flags};
  Registry& references = registry();
  std::lock_guard lock(references.mutex);
  references.live.insert(reference);
  *authorization = reference;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  if ((flags & ~freeFlags) != 0) return errAuthorizationInvalidFlags;
  Registry& references = registry();
  {
    std::lock_guard lock(references.mutex);
    // erase both checks and removes under one lock, so of two threads freeing the same reference
    // one succeeds and the other gets errAuthorizationInvalidRef.
    if (authorization == nullptr || references.live.erase(authorization) == 0) {
      return errAuthorizationInvalidRef;
    }
  }
  delete authorization;
  return errAuthorizationSuccess;
}

}  // namespace kavrel::servicemanagement
