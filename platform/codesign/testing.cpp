#include "platform/codesign/testing.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

namespace kavrel::codesign::testing {
namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& added : extra) {
      replaced = replaced || std::string_view(added).substr(0, added.find('=')) == name;
    }
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Spawns program with stdin and stdout (and, when err is given, stderr) on new pipes.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, int& input, int& output, int* err) {
  int in[2], out[2], errPipe[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0 || (err != nullptr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (err != nullptr) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = mergedEnvironment(environment);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers(argv).data(),
                                 pointers(envp).data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err != nullptr) ::close(errPipe[1]);
  if (failed != 0) {
    ::close(in[1]);
    ::close(out[0]);
    if (err != nullptr) ::close(errPipe[0]);
    return -1;
  }
  input = in[1];
  output = out[0];
  if (err != nullptr) *err = errPipe[0];
  return pid;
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
    case Signer::none:
    case Signer::team:
      break;
  }
  return identities.team;
}

bool makeTestIdentities(const std::string& directory, const std::string& team,
                        TestIdentities& out) {
  using identity::CertificateAuthority;
  CertificateAuthority root, intermediate, otherRoot, otherIntermediate;
  auto files = [&](const char* name) {
    return IdentityFiles{directory + "/" + name + ".key", directory + "/" + name + ".pem"};
  };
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
  auto leaf = [&](const CertificateAuthority& authority, std::vector<std::string> units,
                  std::optional<std::string> usage, const IdentityFiles& where) {
    return authority.issueIdentity("Test Developer (" + team + ")", {std::move(units), usage},
                                   where.key, where.chain) == Status::success;
  };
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
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  return !error && ::chmod(to.c_str(), 0755) == 0;
}

bool signedCopy(const std::string& program, const std::string& path, const IdentityFiles& identity,
                const std::string& identifier) {
  SigningIdentity signer;
  return copyFile(program, path) &&
         SigningIdentity::load(identity.key, identity.chain, signer) == Status::success &&
         signFile(path, signer, {identifier}) == Status::success;
}

bool readSignedParts(const std::string& path, SignedParts& out) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  format::Layout layout;
  if (bytes.size() < format::trailerSize ||
      format::parseTrailer(bytes.size(),
                           std::span(bytes).subspan(bytes.size() - format::trailerSize),
                           layout) != format::TrailerState::present) {
    return false;
  }
  const auto directory = bytes.begin() + static_cast<std::ptrdiff_t>(layout.codeLimit);
  const auto cms = directory + layout.codeDirectorySize;
  out.code.assign(bytes.begin(), directory);
  out.codeDirectory.assign(directory, cms);
  out.cms.assign(cms, cms + layout.cmsSize);
  return true;
}

bool writeSignedParts(const std::string& path, const SignedParts& parts) {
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
  out.close();
  return out && ::chmod(path.c_str(), 0755) == 0;
}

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
    if (sk_X509_push(issuers.get(), issuer.get()) <= 0) return false;
    static_cast<void>(issuer.release());  // the stack owns it now
  }
  ERR_clear_error();  // the end of the chain file
  ossl::Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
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
  byte ^= 0x01;
  return ::pwrite(fd.get(), &byte, 1, offset) == 1;
}

bool flipByteOf(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(in)), {});
  const std::size_t at = contents.find(text);
  return at != std::string::npos && flipByte(path, static_cast<off_t>(at));
}

std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment) {
  ChildProcess child;
  child.pid_ = spawn(program, arguments, environment, child.input_, child.output_, nullptr);
  if (child.pid_ < 0) return std::nullopt;
  child.pidfd_ = posix::pidfdOpen(child.pid_);
  if (child.pidfd_ < 0) return std::nullopt;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      buffered_(std::move(other.buffered_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  kill();
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  if (output_ >= 0) ::close(std::exchange(output_, -1));
}

bool ChildProcess::readLine(std::string& line) {
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 10'000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[512];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::writeLine(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  return input_ >= 0 && !posix::writeAll(input_, text);
}

int ChildProcess::finish() {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  int status = -1;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  finish();
}

ToolResult run(const std::string& program, const std::vector<std::string>& arguments) {
  ToolResult result;
  int input = -1, output = -1, err = -1;
  const pid_t pid = spawn(program, arguments, {}, input, output, &err);
  if (pid < 0) return result;
  ::close(input);
  pollfd fds[2] = {{output, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 30'000) <= 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kavrel::codesign::testing
