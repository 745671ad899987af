#pragma once

#include <string_view>

namespace kavrel::codesign {

// Outcome of a code-signing call, as OSStatus is on the platform: success or the reason.
enum class Status {
  success = 0,
  invalidArgument,     // an empty handle, bad flags or bad attributes
  noSuchCode,          // no such process, or not the process the caller means any more
  staticCodeNotFound,  // the executable could not be opened or read
  notSigned,           // no signature at all
  malformedSignature,  // a signature block that cannot be parsed
  signatureFailed,     // the signature or the code's hash does not verify
  signatureUntrusted,  // the certificate chain does not end at a trust anchor
  guestInvalid,        // the running process is not running its signed code unaltered
  guestUnprotected,    // signed with the hardened runtime, but not running protected
  requirementFailed,   // valid, but does not satisfy the requirement
  requirementInvalid,  // requirement text that does not compile
  anchorsUnavailable,  // the trust anchor file is missing or holds no certificate
  identityInvalid,     // a signing key or chain that cannot be used
  writeFailed,         // the signed file could not be written
  alreadySigned,       // signing a signed file without asking to replace the signature
  internalError,
};

// A short English description of a status, for messages.
std::string_view describe(Status status);

}  // namespace kavrel::codesign
