#pragma once

// Test support for code signatures: temporary folders, identities of several kinds, signed
// copies of programs, and child processes to judge. Used by the tests of this folder and
// by those of the code that checks clients.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/process.h"
#include "platform/posix/temporary_folder.h"

namespace kavrel::codesign::testing {

using posix::testing::TemporaryFolder;

struct IdentityFiles {
  std::string key;
  std::string chain;
};

// Identities under two roots. All but otherRoot chain to anchor; otherRoot has the right
// team but chains to a root that is not an anchor. The last four are leaves that no
// signature may be trusted under: the signer's own checks refuse the two ambiguous ones,
// which only forgeSignature signs with.
struct TestIdentities {
  std::string anchor;
  IdentityFiles team;                // subject OU = the team given
  IdentityFiles otherTeam;           // subject OU = otherTeamIdentifier
  IdentityFiles noTeam;              // no subject OU
  IdentityFiles otherRoot;           // subject OU = the team given, under the other root
  IdentityFiles noExtendedKeyUsage;  // subject OU = the team given, no extended key usage
  IdentityFiles serverUsageOnly;     // subject OU = the team given, usage serverAuth only
  IdentityFiles twoTeams;            // subject OUs = the team given, then otherTeamIdentifier
  IdentityFiles teamWithNul;         // subject OU = the team given, a NUL, then otherTeamIdentifier
};

inline constexpr std::string_view otherTeamIdentifier = "OTHERTEAM1";

// Makes the identities in directory; false on failure.
bool makeTestIdentities(const std::string& directory, const std::string& team, TestIdentities& out);

// Who signs a copy in the tests' tables of cases; none leaves it unsigned.
enum class Signer {
  none,
  team,
  otherTeam,
  noTeam,
  otherRoot,
  noExtendedKeyUsage,
  serverUsageOnly,
  twoTeams,
  teamWithNul
};

// The identity that signs for `signer` (team for none, which signs nothing).
const IdentityFiles& identityFor(const TestIdentities& identities, Signer signer);

// Copies a file, keeping it executable.
bool copyFile(const std::string& from, const std::string& to);

// Copies program to path and signs the copy, with the code directory flags given (such as
// kSecCodeSignatureRuntime); false on failure.
bool signedCopy(const std::string& program, const std::string& path, const IdentityFiles& identity,
                const std::string& identifier, std::uint32_t flags = 0);

// The parts of a signed file, as a forger would take them apart and put them together.
struct SignedParts {
  std::vector<std::uint8_t> code;
  std::vector<std::uint8_t> codeDirectory;
  std::vector<std::uint8_t> cms;
};
bool readSignedParts(const std::string& path, SignedParts& out);
// Writes code | code directory | CMS | a trailer that fits them, mode 0755.
bool writeSignedParts(const std::string& path, const SignedParts& parts);

// A detached CMS signature over content by the identity, made with OpenSSL directly and
// none of the signer's checks of the identity: what someone forging a signature makes.
bool forgeSignature(const IdentityFiles& identity, std::span<const std::uint8_t> content,
                    std::vector<std::uint8_t>& cms);

// Flips one byte of a file at offset.
bool flipByte(const std::string& path, off_t offset);
// Flips one byte of the first place where text occurs in the file: a change to a program's
// data that leaves it runnable.
bool flipByteOf(const std::string& path, std::string_view text);

// A running child whose stdin and stdout are pipes to the test (its stderr is the test's);
// killed and reaped when dropped.
class ChildProcess {
 public:
  // arguments exclude argv[0], which is program. environment entries are added to this
  // process's environment ("NAME=value", replacing an entry of the same name).
  static std::optional<ChildProcess> start(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment = {});

  pid_t pid() const { return child_.pid(); }
  int pidfd() const { return child_.pidfd(); }

  // A line of its stdout without the line end; false after 10 seconds or at its end.
  bool readLine(std::string& line);
  bool writeLine(std::string_view line);
  // Closes its stdin and waits for it to end: its exit status, or 128 + the signal.
  int finish();
  // SIGKILL, then waits.
  void kill();

 private:
  explicit ChildProcess(posix::Child child) : child_(std::move(child)) {}
  posix::Child child_;
  std::string buffered_;
};

struct ToolResult {
  int status = -1;  // exit code, or 128 + the signal; -1 when it could not be started
  std::string out;
  std::string err;
};

// Runs a program to its end, collecting its output.
ToolResult run(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace kavrel::codesign::testing
