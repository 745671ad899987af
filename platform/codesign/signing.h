#pragma once

// Signing executables: a private key and its certificate chain, and the signature block
// appended to a file (see signature_format.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/codesign/status.h"

namespace kavrel::codesign {

// A private key and the certificate chain that vouches for it, leaf first.
class SigningIdentity {
 public:
  // keyPath: a PEM private key without a passphrase. chainPath: PEM certificates, the
  // key's leaf first, then its issuers (the root may be left out). identityInvalid, with a
  // message in *error, when either cannot be read or they do not belong together.
  static Status load(const std::string& keyPath, const std::string& chainPath, SigningIdentity& out,
                     std::string* error = nullptr);

  SigningIdentity() = default;
  bool empty() const { return state_ == nullptr; }
  // The leaf's subject OU, which is what a signature names as its team.
  const std::optional<std::string>& teamIdentifier() const;

  struct State;
  const State* state() const { return state_.get(); }

 private:
  std::shared_ptr<const State> state_;
};

struct SigningOptions {
  std::string identifier;
  bool replaceSignature = false;  // replace an existing signature instead of refusing
  std::uint32_t flags = 0;        // kSecCodeSignatureRuntime or nothing
};

// Signs the file in place (a new file renamed over it, mode kept). The team identifier is
// the identity's. alreadySigned when it is signed and replaceSignature is false.
Status signFile(const std::string& path, const SigningIdentity& identity,
                const SigningOptions& options, std::string* error = nullptr);

// The signature block for code: code directory, CMS signature and trailer, to be appended
// to it. signFile uses this with the identity's team identifier; tests use it to make
// signatures whose team differs from their certificate's.
Status makeSignatureBlock(std::span<const std::uint8_t> code, const std::string& identifier,
                          const std::optional<std::string>& teamIdentifier,
                          const SigningIdentity& identity, std::vector<std::uint8_t>& block,
                          std::uint32_t flags = 0);

}  // namespace kavrel::codesign
