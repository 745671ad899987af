/*
 * Reads the signature at the end of a file and decides whether its signer and the file's bytes
 * hold. openStaticCode loads the code directory and the CMS once and records whether they could be
 * decoded; unsigned code opens successfully too. verifyStaticCode starts from that state: it
 * settles the signature block first, from a remembered result or through verifyBlock, then
 * compares the code's hash with the one in the signed directory. checkValidity adds the
 * requirement, while copySigningInformation reports what the signature says without verifying it.
 * Both paths can fill the certificate names in the shared state, which happens under one once
 * flag.
 */
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/codesign/code_internal.h"

namespace kavrel::codesign {
namespace {

// Leaves no OpenSSL error behind in the calling thread, whatever the outcome.
struct ClearErrors {
  // A destructor covers each early return of the function that declares one. Errors the caller had
  // queued beforehand are dropped as well.
  ~ClearErrors() { ERR_clear_error(); }
};

// Returns null for undecodable input, so callers must test the result. d2i_CMS_ContentInfo moves
// cursor past what it consumed: if the DER takes 990 of 1000 bytes, cursor stops 10 short of the
// end and the structure is discarded.
ossl::Cms parseCms(const std::vector<std::uint8_t>& bytes) {
  const unsigned char* cursor = bytes.data();
  ossl::Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (cms && cursor != bytes.data() + bytes.size()) cms.reset();  // trailing bytes
  return cms;
}

// A detached signedData with exactly one signer.
bool isSingleDetachedSignature(CMS_ContentInfo* cms) {
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) return false;
  // This is the address of the content slot. No address means the type has no such slot; a slot
  // that holds null means the content was left out, which is what makes the signature detached.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content != nullptr) return false;
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  // certificateSubjects takes signer 0 without looking and verifyBlock expects a single leaf, so
  // both rely on this count.
  return signers != nullptr && sk_CMS_SignerInfo_num(signers) == 1;
}

// Two lowercase digits per byte, high half first: 0xaf gives 10 and 15, hence "af".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

// The subject's common name, or the whole subject when it has none.
std::string subjectLine(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Starting from -1 searches from the first entry, so the first of several common names is used.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    unsigned char* utf8 = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    // A negative size means the name could not be converted and nothing was allocated; the whole
    // subject is printed instead.
    if (size >= 0) {
      std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
      OPENSSL_free(utf8);
      return name;
    }
  }
  // Leaving ASN1_STRFLGS_ESC_MSB out of the flags below keeps non-ASCII characters as UTF-8 rather
  // than as backslash escapes.
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0,
                                 XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return {};
  }
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO goes.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

// The chain as the signature carries it, leaf first, following issuers; unverified.
std::vector<std::string> certificateSubjects(CMS_ContentInfo* cms) {
  std::vector<std::string> subjects;
  // The stack is null when the signature carries no certificates; limit is then 0, both loops are
  // skipped and the result is empty.
  ossl::Certificates certificates(CMS_get1_certs(cms));
  const int limit = certificates ? sk_X509_num(certificates.get()) : 0;
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  X509* current = nullptr;
  for (int i = 0; i < limit && current == nullptr; ++i) {
    X509* candidate = sk_X509_value(certificates.get(), i);
    // The signer info identifies its certificate by issuer and serial number or by key identifier.
    // The position in the stack says nothing, so the leaf has to be searched for.
    if (CMS_SignerInfo_cert_cmp(signer, candidate) == 0) current = candidate;
  }
  // The bound ends the walk when certificates name each other as issuer. With two such
  // certificates limit is 2, and the loop stops after three names instead of running forever.
  while (current != nullptr && static_cast<int>(subjects.size()) <= limit) {
    subjects.push_back(subjectLine(current));
    if (X509_check_issued(current, current) == X509_V_OK) break;  // self-signed root
    X509* issuer = nullptr;
    for (int i = 0; i < limit && issuer == nullptr; ++i) {
      X509* candidate = sk_X509_value(certificates.get(), i);
      // The first match in stack order wins. X509_check_issued compares names and key identifiers
      // and does not verify the signature, so the result is good for display and not for trust.
      if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK) {
        issuer = candidate;
      }
    }
    current = issuer;
  }
  return subjects;
}

// Names the signature's certificates in code, unless that has been done already.
void nameCertificates(const StaticCode::State& code, CMS_ContentInfo* cms) {
  // The flag counts as done even when the lambda returns early, so a CMS that cannot be read is
  // not parsed again and readable stays unset. An exception, by contrast, leaves the next caller
  // to try again.
  std::call_once(code.certificates.once, [&] {
    // Declared outside the branch because cms may point into it until the names have been copied.
    ossl::Cms parsed;
    if (cms == nullptr) {
      parsed = parseCms(code.cmsBytes);
      cms = parsed && isSingleDetachedSignature(parsed.get()) ? parsed.get() : nullptr;
    }
    if (cms == nullptr) return;
    code.certificates.names = certificateSubjects(cms);
    code.certificates.readable = true;
  });
}

// The same, from a verification remembered for the same signature block.
void nameCertificates(const StaticCode::State& code, const VerifiedBlock& block) {
  // Uses the same flag as the other overload, so whichever runs first supplies the names and the
  // later call does nothing.
  std::call_once(code.certificates.once, [&] {
    code.certificates.names = block.certificateNames;
    code.certificates.readable = true;
  });
}

std::optional<std::time_t> secondsSinceEpoch(const ASN1_TIME* time) {
  std::tm parts{};
  // The null test is needed because ASN1_TIME_to_tm fills in the current time for a null argument,
  // which would pass for a real date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  // The broken-down time is in UTC; mktime would shift it by the local time zone.
  return ::timegm(&parts);
}

// The span in which every certificate of the chain is valid; false when a time is unreadable.
bool validityOf(STACK_OF(X509) * chain, VerifiedBlock& block) {
  // Starts with the widest span and narrows it by each certificate: 100 to 500 for the leaf and 50
  // to 300 for the root leave 100 to 300.
  block.validFrom = std::numeric_limits<std::time_t>::min();
  block.validUntil = std::numeric_limits<std::time_t>::max();
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  for (int i = 0; i < count; ++i) {
    X509* certificate = sk_X509_value(chain, i);
    const auto from = secondsSinceEpoch(X509_get0_notBefore(certificate));
    const auto until = secondsSinceEpoch(X509_get0_notAfter(certificate));
    if (!from || !until) return false;
    block.validFrom = std::max(block.validFrom, *from);
    block.validUntil = std::min(block.validUntil, *until);
  }
  // An empty chain must not count as valid, since it would leave the unlimited span set above.
  return count > 0;
}

// Everything static validation establishes from the signature block alone: the CMS
// signature over the code directory, the chain to the anchors, the leaf's right to sign
// code, and its team. The file's bytes are not looked at here.
Status verifyBlock(const StaticCode::State& code, const Anchors::State& anchors,
                   VerifiedBlock& block) {
  ossl::Cms cms = parseCms(code.cmsBytes);
  if (!cms || !isSingleDetachedSignature(cms.get())) return Status::malformedSignature;

  // The BIO reads the state's bytes in place, without a copy. The signature is detached, so
  // CMS_verify needs the content from here, and CMS_BINARY keeps it from being converted as text.
  ossl::Bio content(BIO_new_mem_buf(code.codeDirectoryBytes.data(),
                                    static_cast<int>(code.codeDirectoryBytes.size())));
  if (!content) return Status::internalError;
  // The signer's chain is checked below, against the anchors and for code signing.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return Status::signatureFailed;
  }
  // Passes the CMS that is already parsed, so the names cost no second parse. It must come before
  // the test of readable below.
  nameCertificates(code, cms.get());
  // Filled in by a successful CMS_verify. The caller owns the stack but not the certificates in
  // it, so sk_X509_free releases the stack alone, after the leaf has been taken out.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  ossl::Certificate leaf(signers != nullptr && sk_X509_num(signers) == 1
                             ? ossl::retained(sk_X509_value(signers, 0))
                             : nullptr);
  sk_X509_free(signers);
  if (!leaf) return Status::signatureFailed;

  // These come from the signature itself and only help to build a path; trust comes from the
  // anchors' store. The context keeps plain pointers to them and to the leaf, so it is declared
  // last and destroyed first.
  ossl::Certificates untrusted(CMS_get1_certs(cms.get()));
  ossl::StoreContext context(X509_STORE_CTX_new());
  if (!context) return Status::internalError;
  if (X509_STORE_CTX_init(context.get(), anchors.store.get(), leaf.get(), untrusted.get()) != 1) {
    return Status::internalError;
  }
  if (X509_verify_cert(context.get()) != 1) return Status::signatureUntrusted;
  // Both tests are needed: X509_get_extended_key_usage returns all bits set when the extension is
  // absent, so the second alone would accept a leaf without it. A leaf for server use only has the
  // extension but lacks the bit.
  if ((X509_get_extension_flags(leaf.get()) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(leaf.get()) & XKU_CODE_SIGN) == 0) {
    return Status::signatureUntrusted;
  }
  // The chain belongs to the context and runs from the leaf to the root, so the root is the last
  // element. validityOf has already refused an empty chain by the time it is indexed.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  if (!validityOf(chain, block)) return Status::signatureUntrusted;
  X509* root = chain != nullptr ? sk_X509_value(chain, sk_X509_num(chain) - 1) : nullptr;
  block.facts.anchoredAtPlatformRoot =
      root != nullptr && std::any_of(anchors.certificates.begin(), anchors.certificates.end(),
                                     [&](const ossl::Certificate& anchor) {
                                       return X509_cmp(anchor.get(), root) == 0;
                                     });

  // ok separates a leaf with no unit, which is a valid answer, from one whose unit is ambiguous or
  // unreadable. The comparison ties the team named in the signed directory to the certificate: a
  // leaf of team A cannot sign a directory that names team B.
  bool ok = false;
  block.facts.leafOrganizationalUnit = organizationalUnit(leaf.get(), ok);
  if (!ok || block.facts.leafOrganizationalUnit != code.codeDirectory.teamIdentifier) {
    return Status::signatureFailed;
  }
  if (!code.certificates.readable) return Status::malformedSignature;
  // Kept with the block so that another state with the same signature gets its names without
  // parsing the CMS.
  block.certificateNames = code.certificates.names;
  return Status::success;
}

}  // namespace

std::string_view describe(Status status) {
  switch (status) {
    case Status::success:
      return "success";
    case Status::invalidArgument:
      return "invalid argument";
    case Status::noSuchCode:
      return "no such process, or not the process that was meant";
    case Status::staticCodeNotFound:
      return "the code could not be opened";
    case Status::notSigned:
      return "code object is not signed at all";
    case Status::malformedSignature:
      return "the signature cannot be read";
    case Status::signatureFailed:
      return "invalid signature (code or signature have been modified)";
    case Status::signatureUntrusted:
      return "the signing certificate does not chain to a trusted anchor";
    case Status::guestInvalid:
      return "the running process is not running its signed code unaltered";
    case Status::guestUnprotected:
      return "the process does not run protected from other processes of its user";
    case Status::requirementFailed:
      return "the code does not satisfy the requirement";
    case Status::requirementInvalid:
      return "the requirement cannot be compiled";
    case Status::anchorsUnavailable:
      return "the trust anchors cannot be read";
    case Status::identityInvalid:
      return "the signing identity cannot be used";
    case Status::writeFailed:
      return "the signed file cannot be written";
    case Status::alreadySigned:
      return "is already signed";
    case Status::internalError:
      return "internal error";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new Status has no text.
  return "unknown status";
}

// Builds a complete new state and hands it to out at the end, so a failed load leaves out as it
// was.
Status Anchors::load(const std::string& pemPath, Anchors& out) {
  ClearErrors clear;
  std::string pem;
  if (!io::readSmallFile(AT_FDCWD, pemPath.c_str(), pem, 1 << 20)) {
    return Status::anchorsUnavailable;
  }
  auto state = std::make_shared<State>();
  state->store.reset(X509_STORE_new());
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!state->store || !bio) return Status::internalError;
  // The failed read that ends the loop queues an OpenSSL error, which clear removes on return.
  while (ossl::Certificate certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    // The store takes its own reference, so the certificate can still be moved into the list that
    // verifyBlock compares roots with.
    if (X509_STORE_add_cert(state->store.get(), certificate.get()) != 1) {
      return Status::anchorsUnavailable;
    }
    state->certificates.push_back(std::move(certificate));
  }
  if (state->certificates.empty()) return Status::anchorsUnavailable;
  // The digest covers the DER of the certificates in file order and goes into the key of
  // SignatureMemo, which keeps results apart for different anchors. The same certificates in
  // another order give another digest.
  ossl::Md md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), ossl::sha256(), nullptr) != 1)
    return Status::internalError;
  for (const ossl::Certificate& certificate : state->certificates) {
    // A null pointer makes i2d_X509 allocate the buffer. It is freed before the result is tested,
    // so neither outcome leaks it.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate.get(), &der);
    const bool added =
        size > 0 && EVP_DigestUpdate(md.get(), der, static_cast<std::size_t>(size)) == 1;
    OPENSSL_free(der);
    if (!added) return Status::internalError;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), state->digest.data(), &length) != 1) {
    return Status::internalError;
  }
  out.state_ = std::move(state);
  return Status::success;
}

// Fails only when the file cannot be read or is not a regular file. A missing or malformed
// signature still yields success, with the reason in state->signature, and callers must look there
// before using the directory.
Status openStaticCode(posix::UniqueFd file, std::string path,
                      std::shared_ptr<const StaticCode::State>& out) {
  auto state = std::make_shared<StaticCode::State>();
  state->path = std::move(path);
  // Asks the descriptor and not the path, so the status belongs to the very file that is read
  // below, even if the path is replaced meanwhile.
  if (::fstat(file.get(), &state->status) != 0 || !S_ISREG(state->status.st_mode)) {
    return Status::staticCodeNotFound;
  }
  state->file = std::move(file);
  const auto size = static_cast<std::uint64_t>(state->status.st_size);
  std::array<std::uint8_t, format::trailerSize> trailer{};
  // The size test comes first because the offset is unsigned and would wrap for a shorter file.
  // Such a file is not read, and parseTrailer gets its size with a zeroed trailer.
  if (size >= format::trailerSize &&
      !io::preadExactly(state->file.get(), trailer, size - format::trailerSize)) {
    return Status::staticCodeNotFound;
  }
  switch (format::parseTrailer(size, trailer, state->layout)) {
    case format::TrailerState::absent:
      state->signature = Status::notSigned;
      break;
    case format::TrailerState::malformed:
      state->signature = Status::malformedSignature;
      break;
    case format::TrailerState::present: {
      std::vector<std::uint8_t> block(state->layout.codeDirectorySize + state->layout.cmsSize);
      if (!io::preadExactly(state->file.get(), block, state->layout.blockOffset())) {
        return Status::staticCodeNotFound;
      }
      // With a directory of 200 bytes and a CMS of 1500, the block holds 1700 bytes: 0 to 199 are
      // the directory, the rest is the CMS.
      const auto split = block.begin() + state->layout.codeDirectorySize;
      state->codeDirectoryBytes.assign(block.begin(), split);
      state->cmsBytes.assign(split, block.end());
      auto directory = format::decodeCodeDirectory(state->codeDirectoryBytes);
      // The trailer is covered by neither the hash nor the CMS signature, so the limit it implies
      // must agree with the one in the signed directory. hashCode relies on this when it hashes up
      // to layout.codeLimit.
      if (!directory || directory->codeLimit != state->layout.codeLimit) {
        state->signature = Status::malformedSignature;
        break;
      }
      state->codeDirectory = std::move(*directory);
      state->signature = Status::success;
      break;
    }
  }
  out = std::move(state);
  return Status::success;
}

Status StaticCode::createWithPath(const std::string& path, Flags flags, StaticCode& out) {
  if (flags != kSecCSDefaultFlags) return Status::invalidArgument;
  // O_NOCTTY keeps a path that names a terminal from becoming the controlling terminal;
  // openStaticCode turns such a file away only after it has been opened.
  posix::UniqueFd file = posix::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY);
  if (!file) return Status::staticCodeNotFound;
  return openStaticCode(std::move(file), path, out.state_);
}

// No unit gives nullopt with ok true, and exactly one readable unit gives its text with ok true.
// Anything else gives nullopt with ok false, so callers must test ok before taking nullopt for "no
// team".
std::optional<std::string> organizationalUnit(X509* certificate, bool& ok) {
  ok = false;
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return std::nullopt;
  const int first = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (first < 0) {
    ok = true;
    return std::nullopt;
  }
  // The search resumes after the first hit. A second unit would leave open which of them is the
  // team.
  if (X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, first) >= 0) {
    return std::nullopt;
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, value);
  if (size < 0) return std::nullopt;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  // A name such as "A", NUL, "B" would read as plain "A" to code that stops at the NUL.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  ok = true;
  return text;
}

bool hashFile(int fd, std::uint64_t size, format::Sha256& out) {
  ossl::Md md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), ossl::sha256(), nullptr) != 1) return false;
  // mmap refuses a length of zero, so empty code skips the mapping and gets the digest of no
  // bytes.
  if (size > 0) {
    // Mapping the file lets the digest read the page cache directly, with no copy: a check
    // of the main app takes 428 µs so and 498 µs reading into a reused 128 KiB buffer.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return false;
    ::madvise(data, size, MADV_SEQUENTIAL);
    // The result is kept until the mapping has been released, so a failed update does not leave it
    // behind.
    const bool hashed = EVP_DigestUpdate(md.get(), data, size) == 1;
    ::munmap(data, size);
    if (!hashed) return false;
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(md.get(), out.data(), &length) == 1 && length == out.size();
}

namespace {

// The SHA-256 of the code's bytes: remembered for a file only root can have changed and
// that has not changed since (code_digest_memo.h), else read. A file is remembered only when
// its status was the same before and after the reading.
bool hashCode(const StaticCode::State& code, format::Sha256& out) {
  // Both calls of keyFor below get this one time, so their keys can differ only through the file's
  // status.
  timespec now{};
  struct stat before {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::fstat(code.file.get(), &before) != 0) {
    return false;
  }
  CodeDigestMemo& memo = CodeDigestMemo::shared();
  const std::optional<CodeDigestMemo::Key> key =
      CodeDigestMemo::keyFor(before, code.layout.codeLimit, now);
  // Without a key the file is read each time and its digest is not remembered.
  if (key) {
    if (const std::optional<format::Sha256> remembered = memo.find(*key)) {
      out = *remembered;
      return true;
    }
  }
  if (!hashFile(code.file.get(), code.layout.codeLimit, out)) return false;
  struct stat after {};
  // A file that changed during the reading gives another key, and its digest is returned but not
  // remembered. The same holds when the second fstat fails: only the memo loses by it.
  if (key && ::fstat(code.file.get(), &after) == 0 &&
      CodeDigestMemo::keyFor(after, code.layout.codeLimit, now) == key) {
    memo.remember(*key, out);
  }
  return true;
}

}  // namespace

Status verifyStaticCode(const StaticCode::State& code, const Anchors::State& anchors,
                        VerifiedSignature& verified) {
  ClearErrors clear;
  // Past this point the directory is decoded and both byte vectors are filled.
  if (code.signature != Status::success) return code.signature;
  // The block's verification depends on its bytes, the anchors and the time only, so a
  // block seen before is not parsed again; the file's bytes are hashed every time.
  SignatureMemo& memo = SignatureMemo::shared();
  const std::optional<SignatureMemo::Key> key =
      SignatureMemo::keyFor(anchors.digest, code.codeDirectoryBytes, code.cmsBytes);
  if (!key) return Status::internalError;
  // The shared pointer keeps the block alive here whatever happens to the memo's own entry.
  std::shared_ptr<const VerifiedBlock> block = memo.find(*key, std::time(nullptr));
  if (block) {
    nameCertificates(code, *block);
  } else {
    auto fresh = std::make_shared<VerifiedBlock>();
    // A failure is returned without being remembered, so the next call verifies the block again.
    if (Status status = verifyBlock(code, anchors, *fresh); status != Status::success) {
      return status;
    }
    memo.remember(*key, fresh);
    block = std::move(fresh);
  }
  // Set before the code is hashed, so verified may be filled although the call fails; it means
  // something only with success.
  verified = block->facts;

  format::Sha256 hash{};
  if (!hashCode(code, hash)) return Status::staticCodeNotFound;
  if (hash != code.codeDirectory.hash) return Status::signatureFailed;
  return Status::success;
}

Status checkValidity(const StaticCode& code, Flags flags, const Requirement* requirement,
                     const Anchors& anchors) {
  // Must come first, since the states are dereferenced below. A null requirement asks for validity
  // alone, whereas an empty one is an error.
  if (code.empty() || anchors.empty() || flags != kSecCSDefaultFlags ||
      (requirement != nullptr && requirement->empty())) {
    return Status::invalidArgument;
  }
  VerifiedSignature verified;
  if (Status status = verifyStaticCode(*code.state(), *anchors.state(), verified);
      status != Status::success) {
    return status;
  }
  // Judged only after verification, so the identifier comes from a directory whose signature held
  // and the unit from the leaf that made it.
  if (requirement != nullptr && !requirement->isSatisfiedBy({code.state()->codeDirectory.identifier,
                                                             verified.leafOrganizationalUnit,
                                                             verified.anchoredAtPlatformRoot})) {
    return Status::requirementFailed;
  }
  return Status::success;
}

// Success says nothing about validity. For unsigned code it returns success with only the path
// set.
Status copySigningInformation(const StaticCode& code, Flags flags,
                              SigningInformation& information) {
  ClearErrors clear;
  if (code.empty() || (flags & ~kSecCSSigningInformation) != 0) return Status::invalidArgument;
  const StaticCode::State& state = *code.state();
  SigningInformation result;
  result.mainExecutable = state.path;
  if (state.signature == Status::malformedSignature) return Status::malformedSignature;
  if (state.signature == Status::success) {
    const format::CodeDirectory& directory = state.codeDirectory;
    result.identifier = directory.identifier;
    result.codeSize = directory.codeLimit;
    result.flags = directory.flags;
    format::Sha256 unique{};
    unsigned int length = 0;
    // The directory contains the code's hash, so its own digest stands for the code and its signed
    // attributes together: 32 bytes, or 64 hex digits.
    if (EVP_Digest(state.codeDirectoryBytes.data(), state.codeDirectoryBytes.size(), unique.data(),
                   &length, ossl::sha256(), nullptr) != 1) {
      return Status::internalError;
    }
    result.unique = hex(unique);
    if ((flags & kSecCSSigningInformation) != 0) {
      result.teamIdentifier = directory.teamIdentifier;
      // Null makes it parse the CMS itself, unless a verification of this state has already
      // supplied the names.
      nameCertificates(state, nullptr);
      if (!state.certificates.readable) return Status::malformedSignature;
      result.certificates = state.certificates.names;
    }
  }
  information = std::move(result);
  return Status::success;
}

}  // namespace kavrel::codesign
