// make_development_identity TEAM DIR: the build's throwaway code-signing identity.
//
// Writes DIR/RootCertificates.pem (the root, the anchor that signatures made with it chain
// to), DIR/team.key (the leaf's key, mode 0600) and DIR/team.pem (the leaf, with subject OU
// TEAM, then the intermediate). The root's and the intermediate's keys are never written,
// so nothing else can ever be issued under this root.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/codesign/identity.h"
#include "platform/codesign/signature_format.h"

namespace {

int fail(int code, const std::string& message) {
  static_cast<void>(std::fputs(("make_development_identity: " + message + "\n").c_str(), stderr));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavrel::codesign;
  if (argc != 3) return fail(2, "usage: make_development_identity TEAM DIR");
  const std::string team = argv[1];
  const std::string directory = argv[2];
  if (!format::isValidTeamIdentifier(team))
    return fail(2, "'" + team + "' is not a team identifier");
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(1, directory + ": cannot make the folder");
  }
  identity::CertificateAuthority root, intermediate;
  const bool made = identity::CertificateAuthority::createRoot("Kavrel Development Root CA",
                                                               root) == Status::success &&
                    root.createIntermediate("Kavrel Development Code Signing CA", intermediate) ==
                        Status::success &&
                    intermediate.issueCodeSigningIdentity(
                        "Kavrel Development (" + team + ")", team, directory + "/team.key",
                        directory + "/team.pem") == Status::success &&
                    root.writeCertificate(directory + "/RootCertificates.pem") == Status::success;
  if (!made) return fail(1, "cannot make the identity in " + directory);
  return 0;
}
