#pragma once

// Throwaway code-signing identities: a root certificate authority, intermediates under it
// and code-signing leaves, made with fresh keys. The build makes its development identity
// with these, and tests make their own (other teams, no team, other roots).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/status.h"

namespace kavrel::codesign::identity {

class CertificateAuthority {
 public:
  // A self-signed root.
  static Status createRoot(const std::string& commonName, CertificateAuthority& out);
  // An intermediate authority issued by this one.
  Status createIntermediate(const std::string& commonName, CertificateAuthority& out) const;

  // A leaf for code signing issued by this authority; its subject OU is the team
  // identifier, none when teamIdentifier is empty. Writes the key to keyPath (mode 0600)
  // and the chain to chainPath: the leaf, then every authority up to but not including
  // the root.
  Status issueCodeSigningIdentity(const std::string& commonName,
                                  const std::optional<std::string>& teamIdentifier,
                                  const std::string& keyPath, const std::string& chainPath) const;

  // What a leaf says besides its name. The defaults make a code-signing leaf without a
  // team; tests vary them to make leaves that a signature must not be trusted under.
  struct LeafProfile {
    // The subject's OU entries in order, each byte for byte (a NUL included).
    std::vector<std::string> organizationalUnits;
    // The extended key usage in OpenSSL's configuration syntax; none leaves the extension out.
    std::optional<std::string> extendedKeyUsage = "critical,codeSigning";
  };
  // A leaf as the profile says, issued by this authority, written as above.
  Status issueIdentity(const std::string& commonName, const LeafProfile& profile,
                       const std::string& keyPath, const std::string& chainPath) const;

  // Writes this authority's own certificate (PEM), as an anchor file for a root.
  Status writeCertificate(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace kavrel::codesign::identity
