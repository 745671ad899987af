/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them out as PEM. Roots,
 * intermediates and leaves all come from makeCertificate, which differs only in who signs and
 * which extensions go in. Each authority keeps its key, certificate and chain in memory, and an
 * intermediate extends its issuer's chain, so issuing a leaf only has to write the leaf and then
 * that chain. An authority is unusable until createRoot or createIntermediate has filled it;
 * before that its methods return invalidArgument.
 */
#include "platform/codesign/identity.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <vector>

#include "platform/codesign/openssl_handles.h"
#include "platform/posix/io.h"

namespace kavrel::codesign::identity {

struct CertificateAuthority::State {
  ossl::Key key;
  ossl::Certificate certificate;
  // Empty for a root. An intermediate A under the root holds {A}, and B issued by A holds {B, A},
  // which is the order the PEM file needs after the leaf.
  std::vector<ossl::Certificate> chain;  // this certificate and its issuers below the root
};

namespace {

// 3650 days, or 315,360,000 seconds; leap days are not counted, so the end falls two or three days
// short of ten calendar years.
constexpr long validitySeconds = 10L * 365 * 24 * 60 * 60;

// OpenSSL queues errors per thread. Emptying the queue on every return keeps a failure here from
// being read as the result of some later OpenSSL call.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

ossl::Key newKey() {
  return ossl::Key(EVP_EC_gen("P-256"));
}

// The value is in OpenSSL's configuration syntax. The context supplies the certificates that
// "hash" and "keyid" are computed from, so the subject's public key must be set before this is
// called. X509_add_ext stores a copy, so the handle still frees its own extension.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ossl::Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// The value's every byte, a NUL too: the length is given rather than found.
bool addName(X509_NAME* name, const char* field, const std::string& value) {
  // The -1 and 0 append the value as a separate entry, so repeated OUs stay distinct and in call
  // order.
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// An authority has neither OUs nor an extended key usage.
const CertificateAuthority::LeafProfile authorityProfile{{}, std::nullopt};

// A certificate for key, signed by issuerKey as issuer (itself when issuer is null): an
// authority, or a leaf as profile says.
ossl::Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName,
                                  const CertificateAuthority::LeafProfile& profile, X509* issuer,
                                  EVP_PKEY* issuerKey, bool authority) {
  ossl::Certificate certificate(X509_new());
  ossl::Name subject(X509_NAME_new());
  unsigned char serial[16];
  if (!certificate || !subject || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // A first byte of 0xff becomes 0x7f, which leaves 127 random bits and lets the DER integer fit
  // in 16 bytes without a leading zero.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet =
      number != nullptr &&
      BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(number);
  // Version 2 is how X.509 encodes v3, the version that allows extensions. The start lies an hour
  // back so that a machine with a slightly slow clock accepts the certificate at once.
  if (!serialSet || X509_set_version(certificate.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validitySeconds) == nullptr ||
      !addName(subject.get(), "O", "Kavrel Development")) {
    return nullptr;
  }
  for (const std::string& unit : profile.organizationalUnits) {
    if (!addName(subject.get(), "OU", unit)) return nullptr;
  }
  // The issuer name must equal the subject of the signing certificate, or verifiers cannot link
  // the two. A root uses its own subject for both.
  if (!addName(subject.get(), "CN", commonName) ||
      X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer)
                                                                : subject.get()) != 1 ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    return nullptr;
  }
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  // The authority branch sets no path length, so an intermediate may issue further intermediates.
  // A leaf gets CA:FALSE and can only sign data, with the extended key usage added when the
  // profile has one.
  const bool extended =
      authority
          ? addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                addExtension(certificate.get(), signer, NID_key_usage,
                             "critical,keyCertSign,cRLSign")
          : addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                addExtension(certificate.get(), signer, NID_key_usage,
                             "critical,digitalSignature") &&
                (!profile.extendedKeyUsage ||
                 addExtension(certificate.get(), signer, NID_ext_key_usage,
                              profile.extendedKeyUsage->c_str()));
  // The authority key identifier is copied from the issuer's subject key identifier, which every
  // certificate made here carries. Signing comes last because the signature covers all the fields
  // above; X509_sign returns the signature's length, hence the test for <= 0.
  if (!extended || !addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash") ||
      (issuer != nullptr &&
       !addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always")) ||
      X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return certificate;
}

// Writes PEM text produced by write into a new file of the given mode.
template <typename Write>
Status writePem(const std::string& path, mode_t mode, Write write) {
  // The text is built in memory first, so a failed encoding leaves any file already at path
  // untouched.
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return Status::internalError;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  posix::UniqueFd fd =
      posix::openAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  // The mode given at creation is narrowed by the umask and ignored for an existing file, so
  // fchmod sets it exactly, before any content is written. The data still belongs to bio, which
  // must outlive the write.
  if (!fd || ::fchmod(fd.get(), mode) != 0 ||
      posix::writeAll(fd.get(), {data, static_cast<std::size_t>(size)})) {
    return Status::writeFailed;
  }
  return Status::success;
}

}  // namespace

Status CertificateAuthority::createRoot(const std::string& commonName, CertificateAuthority& out) {
  ClearErrors clear;
  auto state = std::make_shared<State>();
  state->key = newKey();
  if (!state->key) return Status::internalError;
  state->certificate =
      makeCertificate(state->key.get(), commonName, authorityProfile, nullptr, nullptr, true);
  if (!state->certificate) return Status::internalError;
  // Assigned only once everything has succeeded, so a failure leaves out as it was.
  out.state_ = std::move(state);
  return Status::success;
}

Status CertificateAuthority::createIntermediate(const std::string& commonName,
                                                CertificateAuthority& out) const {
  ClearErrors clear;
  if (!state_) return Status::invalidArgument;
  auto state = std::make_shared<State>();
  state->key = newKey();
  if (!state->key) return Status::internalError;
  state->certificate = makeCertificate(state->key.get(), commonName, authorityProfile,
                                       state_->certificate.get(), state_->key.get(), true);
  if (!state->certificate) return Status::internalError;
  // Takes a second reference to the same certificate, so the certificate and chain handles can
  // each free theirs.
  state->chain.push_back(ossl::retained(state->certificate.get()));
  for (const ossl::Certificate& issuer : state_->chain) {
    state->chain.push_back(ossl::retained(issuer.get()));
  }
  // Replaced last, after state_ has been read for the final time, so out may even be this same
  // authority.
  out.state_ = std::move(state);
  return Status::success;
}

Status CertificateAuthority::issueCodeSigningIdentity(
    const std::string& commonName, const std::optional<std::string>& teamIdentifier,
    const std::string& keyPath, const std::string& chainPath) const {
  LeafProfile profile;
  // An empty team counts as no team, giving a subject without an OU rather than one with a blank
  // OU.
  if (teamIdentifier && !teamIdentifier->empty()) profile.organizationalUnits = {*teamIdentifier};
  return issueIdentity(commonName, profile, keyPath, chainPath);
}

Status CertificateAuthority::issueIdentity(const std::string& commonName,
                                           const LeafProfile& profile, const std::string& keyPath,
                                           const std::string& chainPath) const {
  ClearErrors clear;
  if (!state_) return Status::invalidArgument;
  ossl::Key key = newKey();
  if (!key) return Status::internalError;
  ossl::Certificate leaf = makeCertificate(key.get(), commonName, profile,
                                           state_->certificate.get(), state_->key.get(), false);
  if (!leaf) return Status::internalError;
  // The key goes out first and unencrypted, with mode 0600 limiting it to its owner. If writing
  // the chain then fails, the key file stays behind, so callers should use the pair only on
  // success.
  if (Status status = writePem(keyPath, 0600,
                               [&](BIO* bio) {
                                 return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr,
                                                                 0, nullptr, nullptr) == 1;
                               });
      status != Status::success) {
    return status;
  }
  // The leaf comes first and each certificate is followed by its issuer. The root is absent
  // because no chain contains it; writeCertificate exports it separately.
  return writePem(chainPath, 0644, [&](BIO* bio) {
    if (PEM_write_bio_X509(bio, leaf.get()) != 1) return false;
    for (const ossl::Certificate& issuer : state_->chain) {
      if (PEM_write_bio_X509(bio, issuer.get()) != 1) return false;
    }
    return true;
  });
}

Status CertificateAuthority::writeCertificate(const std::string& path) const {
  if (!state_) return Status::invalidArgument;
  return writePem(path, 0644, [&](BIO* bio) {
    return PEM_write_bio_X509(bio, state_->certificate.get()) == 1;
  });
}

}  // namespace kavrel::codesign::identity
