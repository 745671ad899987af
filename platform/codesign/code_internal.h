#pragma once

// The states behind the public handles, shared by the library's sources and nothing else.

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/codesign/code_digest_memo.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/file_io.h"
#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/signature_memo.h"
#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::codesign {

struct Anchors::State {
  ossl::Store store;
  std::vector<ossl::Certificate> certificates;
  format::Sha256 digest{};  // of the certificates' DER, in order: the anchors' part of a memo key
};

// An executable file and its signature block, read once when the file is opened, so that
// the signature judged and the signature reported are the same bytes.
struct StaticCode::State {
  // The certificates the signature carries, named once per object by whichever of
  // validation and signing information parses the signature first: decoding certificates
  // costs far more than anything else here.
  struct Certificates {
    std::once_flag once;
    bool readable = false;
    std::vector<std::string> names;  // common names, leaf first
  };

  std::string path;
  posix::UniqueFd file;
  struct stat status {};
  Status signature = Status::notSigned;  // success, notSigned or malformedSignature
  format::Layout layout;
  std::vector<std::uint8_t> codeDirectoryBytes;
  format::CodeDirectory codeDirectory;
  std::vector<std::uint8_t> cmsBytes;
  mutable Certificates certificates;
};

struct Code::State {
  pid_t pid = 0;
  posix::UniqueFd processDirectory;  // /proc/<pid>, bound to that process
  posix::UniqueFd pidfd;             // a copy of the caller's pidfd, or none
  std::shared_ptr<const StaticCode::State> executable;
};

// Opens the file and reads its signature block.
Status openStaticCode(posix::UniqueFd file, std::string path,
                      std::shared_ptr<const StaticCode::State>& out);

Status verifyStaticCode(const StaticCode::State& code, const Anchors::State& anchors,
                        VerifiedSignature& verified);

// The leaf's subject OU: present only when the subject has exactly one OU entry. ok is
// false when the subject cannot be read or has several.
std::optional<std::string> organizationalUnit(X509* certificate, bool& ok);

// How facts about a process are read: through the kernel's binary queries where it has
// them (PROCMAP_QUERY, PIDFD_GET_INFO), else from the text files of /proc; text forces the
// text files, which is what older kernels offer.
enum class ProcessQueries { automatic, text };

// Whether every executable mapping of the process is its executable (the file with that
// status), a system library or the kernel's own code. guestInvalid when one is not.
Status checkMappings(int processDirectory, const struct stat& executable, ProcessQueries how);

// True when the pidfd names a live process whose pid is pid.
bool pidfdNamesProcess(int pidfd, pid_t pid, ProcessQueries how);

// The SHA-256 of the first size bytes of a file, read in one pass from the start.
bool hashFile(int fd, std::uint64_t size, format::Sha256& out);

}  // namespace kavrel::codesign
