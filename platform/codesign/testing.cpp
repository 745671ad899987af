/*
 * Makes the material for code-signing tests and drives the programs they run. makeTestIdentities
 * writes the keys and chains, good ones and unsuitable ones, that identityFor selects and
 * signedCopy signs with. readSignedParts and writeSignedParts take a signed file apart and join it
 * again, so that a test can exchange one part, for instance for a CMS from forgeSignature.
 * ChildProcess talks to a running program line by line over pipes, and run executes a tool to its
 * end. Failures come back as false, nullopt or a status of -1, for the test to judge.
 */
#include "platform/codesign/testing.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/codesign/identity.h"
#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/signing.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"

namespace kavrel::codesign::testing {
namespace {

posix::ProcessRequest request(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment) {
  posix::ProcessRequest out;
  out.executable = program;
  // The program's path is also passed as its first argument, as argv[0]; the caller's arguments
  // follow it.
  out.arguments.push_back(program);
  out.arguments.insert(out.arguments.end(), arguments.begin(), arguments.end());
  out.environment = posix::environmentWith(environment);
  return out;
}

}  // namespace

const IdentityFiles& identityFor(const TestIdentities& identities, Signer signer) {
  switch (signer) {
    case Signer::otherTeam:
      return identities.otherTeam;
    case Signer::noTeam:
      return identities.noTeam;
    case Signer::otherRoot:
      return identities.otherRoot;
    case Signer::noExtendedKeyUsage:
      return identities.noExtendedKeyUsage;
    case Signer::serverUsageOnly:
      return identities.serverUsageOnly;
    case Signer::twoTeams:
      return identities.twoTeams;
    case Signer::teamWithNul:
      return identities.teamWithNul;
    // none gets the team's files as well, so a caller that wants an unsigned file must test for
    // none itself.
    case Signer::none:
    case Signer::team:
      break;
  }
  return identities.team;
}

bool makeTestIdentities(const std::string& directory, const std::string& team,
                        TestIdentities& out) {
  using identity::CertificateAuthority;
  // The two hierarchies use the same names below but are created separately, so a chain from the
  // other root looks right by name and fails only by its keys.
  CertificateAuthority root, intermediate, otherRoot, otherIntermediate;
  auto files = [&](const char* name) {
    return IdentityFiles{directory + "/" + name + ".key", directory + "/" + name + ".pem"};
  };
  // The paths are set before any file exists. After a false return some of them may name nothing.
  out.anchor = directory + "/anchor.pem";
  out.team = files("team");
  out.otherTeam = files("other-team");
  out.noTeam = files("no-team");
  out.otherRoot = files("other-root");
  out.noExtendedKeyUsage = files("no-extended-key-usage");
  out.serverUsageOnly = files("server-usage-only");
  out.twoTeams = files("two-teams");
  out.teamWithNul = files("team-with-nul");
  auto issue = [](const CertificateAuthority& authority, const std::string& name,
                  const std::optional<std::string>& unit, const IdentityFiles& where) {
    return authority.issueCodeSigningIdentity(name, unit, where.key, where.chain) ==
           Status::success;
  };
  const std::string other(otherTeamIdentifier);
  // Passes units and usage through freely, for leaves that issue cannot make: two units, a unit
  // with a NUL, or a usage other than code signing.
  auto leaf = [&](const CertificateAuthority& authority, std::vector<std::string> units,
                  std::optional<std::string> usage, const IdentityFiles& where) {
    return authority.issueIdentity("Test Developer (" + team + ")", {std::move(units), usage},
                                   where.key, where.chain) == Status::success;
  };
  // The order matters: each authority must exist before it issues, and the first failure stops the
  // rest. Only the first root is written as the anchor, so otherRoot chains to a root the anchors
  // do not hold. The NUL is built as std::string(1, '\0') because appending the literal "\0" would
  // add nothing.
  return CertificateAuthority::createRoot("Test Root CA", root) == Status::success &&
         root.createIntermediate("Test Code Signing CA", intermediate) == Status::success &&
         CertificateAuthority::createRoot("Test Root CA", otherRoot) == Status::success &&
         otherRoot.createIntermediate("Test Code Signing CA", otherIntermediate) ==
             Status::success &&
         root.writeCertificate(out.anchor) == Status::success &&
         issue(intermediate, "Test Developer (" + team + ")", team, out.team) &&
         issue(intermediate, "Other Developer", std::string(otherTeamIdentifier), out.otherTeam) &&
         issue(intermediate, "Developer Without Team", std::nullopt, out.noTeam) &&
         issue(otherIntermediate, "Test Developer (" + team + ")", team, out.otherRoot) &&
         leaf(intermediate, {team}, std::nullopt, out.noExtendedKeyUsage) &&
         leaf(intermediate, {team}, "serverAuth", out.serverUsageOnly) &&
         leaf(intermediate, {team, other}, "critical,codeSigning", out.twoTeams) &&
         leaf(intermediate, {team + std::string(1, '\0') + other}, "critical,codeSigning",
              out.teamWithNul);
}

bool copyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  // The copy takes over the source's permissions, so the chmod makes it executable, and writable
  // for its owner, whatever the source was.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  return !error && ::chmod(to.c_str(), 0755) == 0;
}

bool signedCopy(const std::string& program, const std::string& path, const IdentityFiles& identity,
                const std::string& identifier, std::uint32_t flags) {
  SigningIdentity signer;
  // signFile changes the file in place, so the copy is made first and the program itself stays
  // unsigned. After a failed signing the copy remains at path.
  return copyFile(program, path) &&
         SigningIdentity::load(identity.key, identity.chain, signer) == Status::success &&
         signFile(path, signer, {identifier, false, flags}) == Status::success;
}

bool readSignedParts(const std::string& path, SignedParts& out) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  format::Layout layout;
  // The size test guards the subtraction below from wrapping. A file that cannot be opened reads
  // as empty and ends here too.
  if (bytes.size() < format::trailerSize ||
      format::parseTrailer(bytes.size(),
                           std::span(bytes).subspan(bytes.size() - format::trailerSize),
                           layout) != format::TrailerState::present) {
    return false;
  }
  // With a code limit of 4096, a directory of 200 bytes and a CMS of 1500, the directory starts at
  // 4096, the CMS at 4296 and the trailer at 5796. The trailer is not kept, since writeSignedParts
  // makes a new one.
  const auto directory = bytes.begin() + static_cast<std::ptrdiff_t>(layout.codeLimit);
  const auto cms = directory + layout.codeDirectorySize;
  out.code.assign(bytes.begin(), directory);
  out.codeDirectory.assign(directory, cms);
  out.cms.assign(cms, cms + layout.cmsSize);
  return true;
}

bool writeSignedParts(const std::string& path, const SignedParts& parts) {
  // Built from the present sizes, so a directory or CMS of another length is still found. The
  // directory's own code limit is not adjusted: one byte added to the code makes openStaticCode
  // report a malformed signature.
  const auto trailer = format::encodeTrailer(static_cast<std::uint32_t>(parts.codeDirectory.size()),
                                             static_cast<std::uint32_t>(parts.cms.size()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::span<const std::uint8_t> part :
       {std::span<const std::uint8_t>(parts.code),
        std::span<const std::uint8_t>(parts.codeDirectory),
        std::span<const std::uint8_t>(parts.cms), std::span<const std::uint8_t>(trailer)}) {
    out.write(reinterpret_cast<const char*>(part.data()),
              static_cast<std::streamsize>(part.size()));
  }
  // Closing flushes what is still buffered, so a late write error shows in the stream's state
  // before it is tested.
  out.close();
  return out && ::chmod(path.c_str(), 0755) == 0;
}

// Signs whatever content it is given, without checking that it is a code directory or that the
// identity may sign code. The chain file must hold the leaf first and its issuers after it.
bool forgeSignature(const IdentityFiles& identity, std::span<const std::uint8_t> content,
                    std::vector<std::uint8_t>& cms) {
  ossl::Bio keyFile(BIO_new_file(identity.key.c_str(), "r"));
  ossl::Bio chainFile(BIO_new_file(identity.chain.c_str(), "r"));
  if (!keyFile || !chainFile) return false;
  ossl::Key key(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  ossl::Certificate leaf(PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr));
  ossl::Certificates issuers(sk_X509_new_null());
  if (!key || !leaf || !issuers) return false;
  while (ossl::Certificate issuer{PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr)}) {
    // Ownership passes only when the push succeeds. Releasing earlier would leak the certificate
    // on failure, and not releasing at all would free it twice.
    if (sk_X509_push(issuers.get(), issuer.get()) <= 0) return false;
    static_cast<void>(issuer.release());  // the stack owns it now
  }
  ERR_clear_error();  // the end of the chain file
  ossl::Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_DETACHED leaves the content out, as isSingleDetachedSignature demands, and CMS_BINARY
  // matches the flag verifyBlock uses, so both sides digest the same bytes.
  ossl::Cms signature(CMS_sign(leaf.get(), key.get(), issuers.get(), data.get(),
                               CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  unsigned char* der = nullptr;
  const int size = signature ? i2d_CMS_ContentInfo(signature.get(), &der) : 0;
  if (size <= 0) return false;
  cms.assign(der, der + size);
  OPENSSL_free(der);
  return true;
}

bool flipByte(const std::string& path, off_t offset) {
  posix::UniqueFd fd = posix::openAt(AT_FDCWD, path.c_str(), O_RDWR);
  std::uint8_t byte = 0;
  if (!fd || ::pread(fd.get(), &byte, 1, offset) != 1) return false;
  // Flips the lowest bit, 0x41 to 0x40 for example, so the byte is sure to differ, the size stays
  // the same and a second call restores the file.
  byte ^= 0x01;
  return ::pwrite(fd.get(), &byte, 1, offset) == 1;
}

bool flipByteOf(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(in)), {});
  // Only the first occurrence counts, and the byte changed is the first one of the text.
  const std::size_t at = contents.find(text);
  return at != std::string::npos && flipByte(path, static_cast<off_t>(at));
}

std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment) {
  posix::ProcessRequest started = request(program, arguments, environment);
  started.standardInput = posix::Stream::piped();
  started.standardError = posix::Stream::inherited();
  std::string failure;
  std::optional<posix::Child> child = posix::start(started, failure);
  // A child without a pidfd is treated as a failed start.
  if (!child || child->pidfd() < 0) return std::nullopt;
  return ChildProcess(std::move(*child));
}

bool ChildProcess::readLine(std::string& line) {
  // One read may bring several lines or part of one, so the surplus waits in buffered_. If
  // "ready\n4711\n" arrives at once, the first call returns "ready" and the next returns "4711"
  // without polling.
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    pollfd ready{child_.output().get(), POLLIN, 0};
    // The ten seconds apply to each wait and not to the whole line; every chunk that arrives
    // starts them anew.
    const int polled = ::poll(&ready, 1, 10'000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[512];
    const ssize_t n = ::read(child_.output().get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // At the end of the output an unfinished last line is not returned; it stays in buffered_.
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::writeLine(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  return child_.input() && !posix::writeAll(child_.input().get(), text);
}

int ChildProcess::finish() {
  // Closing the input comes before the wait, because a program that reads until its stdin closes,
  // like peer wait, would otherwise never end.
  child_.input().reset();
  return child_.wait();
}

void ChildProcess::kill() {
  (void)child_.kill();
}

ToolResult run(const std::string& program, const std::vector<std::string>& arguments) {
  std::string failure;
  const std::optional<posix::ProcessResult> ran =
      posix::runProcess(request(program, arguments, {}), failure);
  // A tool that could not be run gets status -1 and the reason in place of its standard error, so
  // a test can print one field in either case.
  if (!ran) return ToolResult{-1, "", failure};
  return ToolResult{ran->status, ran->standardOutput, ran->standardError};
}

}  // namespace kavrel::codesign::testing
