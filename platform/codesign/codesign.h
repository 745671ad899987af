#pragma once

// Code signatures: the calls a program makes to learn who is at the other end of a
// connection and whether its code is what it claims to be. They mirror the platform's
// SecCode calls:
//
//   copyGuestWithAttributes   SecCodeCopyGuestWithAttributes (no host: the system is asked)
//   checkValidity             SecCodeCheckValidity
//   copyStaticCode            SecCodeCopyStaticCode
//   copySigningInformation    SecCodeCopySigningInformation
//
// Handles are reference-counted like the platform's objects; everything obtained is
// released when its last handle goes, on every path. All calls are safe on any thread.
// No verdict is cached between calls: each call reads the process and hashes the file anew.
// Only the verification of a signature block, which depends on nothing but its bytes, the
// anchors and the time, is remembered (signature_memo.h), so certificates are not parsed
// again for a signature already verified.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/requirement.h"
#include "platform/codesign/status.h"

namespace kavrel::codesign {

// Where the platform's root certificate authorities are kept.
inline constexpr std::string_view platformAnchorPath =
    "/System/Library/Security/RootCertificates.pem";

using Flags = std::uint32_t;
inline constexpr Flags kSecCSDefaultFlags = 0;
inline constexpr Flags kSecCSSigningInformation = 1u << 1;

// Code directory flags a signature may carry (codesign -o), as the platform numbers them.
// A program signed with the hardened runtime is protected from the other processes of its
// user from its first instruction: installed set-group-id to runtimeGroupName, so that
// the kernel starts it non-dumpable (no ptrace, no /proc/<pid>/mem, no pidfd_getfd by that
// user) and the loader ignores its LD_ variables (hardened_runtime.h).
inline constexpr std::uint32_t kSecCodeSignatureRuntime = 0x10000;

// The roots a signature's certificate chain must end at: every certificate of one PEM file.
class Anchors {
 public:
  // Reads the file; anchorsUnavailable when it is missing, unreadable or holds no
  // certificate.
  static Status load(const std::string& pemPath, Anchors& out);

  Anchors() = default;
  bool empty() const { return state_ == nullptr; }

  struct State;
  const State* state() const { return state_.get(); }

 private:
  std::shared_ptr<const State> state_;
};

// Which running code is meant. On the platform the pid alone names it; here the caller
// may also pass a pidfd for the process it has in mind (the one at the other end of a
// connection), and then a pid that has since been given to another process names nothing.
struct GuestAttributes {
  pid_t pid = 0;   // kSecGuestAttributePid
  int pidfd = -1;  // borrowed for the call; -1 when there is none
};

// Code on disk: one executable file, held open from the moment it is found, so that
// every later question is about that file and not whatever has its name by then.
class StaticCode {
 public:
  // staticCodeNotFound when the path cannot be opened as a regular file.
  static Status createWithPath(const std::string& path, Flags flags, StaticCode& out);

  StaticCode() = default;
  bool empty() const { return state_ == nullptr; }

  struct State;
  const State* state() const { return state_.get(); }

 private:
  friend Status copyStaticCode(const class Code&, Flags, StaticCode&);
  std::shared_ptr<const State> state_;
};

// A running process and the executable it runs.
class Code {
 public:
  Code() = default;
  bool empty() const { return state_ == nullptr; }
  pid_t processIdentifier() const;

  struct State;
  const State* state() const { return state_.get(); }

 private:
  friend Status copyGuestWithAttributes(const GuestAttributes&, Flags, Code&);
  std::shared_ptr<const State> state_;
};

// What a signature says about its code. Each entry may be missing; the team identifier
// and the certificates are only given with kSecCSSigningInformation, as on the platform.
struct SigningInformation {
  std::string mainExecutable;                 // kSecCodeInfoMainExecutable
  std::optional<std::string> identifier;      // kSecCodeInfoIdentifier; missing when unsigned
  std::optional<std::string> teamIdentifier;  // kSecCodeInfoTeamIdentifier
  std::optional<std::string> unique;          // kSecCodeInfoUnique: code directory hash, hex
  std::optional<std::uint64_t> codeSize;      // bytes covered by the signature
  std::optional<std::uint32_t> flags;         // kSecCodeInfoFlags; missing when unsigned
  std::vector<std::string> certificates;      // common names of the chain carried, leaf first
};

// The process named by attributes (flags must be kSecCSDefaultFlags). noSuchCode when no
// such process exists, it has exited, or it is not the process the pidfd names.
Status copyGuestWithAttributes(const GuestAttributes& attributes, Flags flags, Code& guest);

// Dynamic validity: the process still runs the executable it was found with, no thread of
// it is traced, it maps executable code from no file other than that executable and system
// libraries (root-owned, not writable by group or others, in folders likewise), and the
// executable's signature is valid against anchors. Code signed with the hardened runtime
// must also run protected: started by the kernel as a set-id program (AT_SECURE) and
// non-dumpable still (its /proc/<pid>/mem owned by root), unless it runs as root;
// guestUnprotected otherwise. With a requirement,
// the signature must also satisfy it. flags must be kSecCSDefaultFlags.
Status checkValidity(const Code& code, Flags flags, const Requirement* requirement,
                     const Anchors& anchors);

// Static validity: the CMS signature over the code directory verifies, the signer's chain
// ends at one of anchors, the leaf may sign code, the code directory's team identifier
// equals the leaf's subject OU, and the file's bytes hash to the code directory's hash.
Status checkValidity(const StaticCode& code, Flags flags, const Requirement* requirement,
                     const Anchors& anchors);

// The executable file of a running process, as it was when the guest was found.
Status copyStaticCode(const Code& code, Flags flags, StaticCode& staticCode);

// Reads the signature without judging it: success with no identifier for unsigned code;
// malformedSignature when there is a signature block that cannot be read. flags may hold
// kSecCSSigningInformation.
Status copySigningInformation(const StaticCode& code, Flags flags, SigningInformation& information);

}  // namespace kavrel::codesign
