// Any file, read as a signed executable: finding, parsing and judging its signature must
// never crash or read out of bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codesign/codesign.h"
#include "platform/codesign/identity.h"
#include "platform/codesign/signature_format.h"

namespace {

// Real anchors, so that inputs reach the signature checks.
const kavrel::codesign::Anchors& anchors() {
  // A function-local static, so the certificate is made and loaded on the first call only and
  // later inputs reuse the result.
  static const kavrel::codesign::Anchors loaded = [] {
    using namespace kavrel::codesign;
    // A writable array, because mkdtemp replaces the X's in place.
    char directory[] = "/tmp/kavrel-fuzz-XXXXXX";
    identity::CertificateAuthority root;
    Anchors out;
    if (::mkdtemp(directory) == nullptr ||
        identity::CertificateAuthority::createRoot("Fuzz Root", root) != Status::success ||
        root.writeCertificate(std::string(directory) + "/anchor.pem") != Status::success ||
        Anchors::load(std::string(directory) + "/anchor.pem", out) != Status::success) {
      std::abort();
    }
    ::unlink((std::string(directory) + "/anchor.pem").c_str());
    ::rmdir(directory);
    return out;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrel::codesign;
  (void)format::decodeCodeDirectory({data, size});
  // An in-memory file gives the input a path without leaving anything on disk.
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done. An empty input skips it
  // and leaves an empty file.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  StaticCode code;
  // The path resolves only while fd is open, so fd is closed after the checks. Their statuses are
  // ignored because a refusal is an ordinary outcome here.
  if (StaticCode::createWithPath("/proc/self/fd/" + std::to_string(fd), 0, code) ==
      Status::success) {
    SigningInformation information;
    (void)copySigningInformation(code, kSecCSSigningInformation, information);
    (void)checkValidity(code, 0, nullptr, anchors());
  }
  ::close(fd);
  return 0;
}
