/*
 * Loads a private key with its certificates and uses them to turn an executable into its signed
 * form. SigningIdentity::load gathers everything in a State and hands it out only after every
 * check has passed. signFile works out where the file's code ends, reads that much, has
 * makeSignatureBlock hash and sign it, and replaces the file with the code followed by the block.
 * Failures are returned as a Status, and load and signFile can add a message for people.
 */
#include "platform/codesign/signing.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/codesign/code_internal.h"

namespace kavrel::codesign {

// Filled once by load and reached as const afterwards, so copies of a SigningIdentity can share
// one State. The handles free their OpenSSL objects when the last copy goes.
struct SigningIdentity::State {
  ossl::Key key;
  ossl::Certificate leaf;
  ossl::Certificates issuers;
  std::optional<std::string> teamIdentifier;
};

namespace {

// 1 MiB, which also keeps the cast to int in readPem within range.
constexpr std::size_t maxPemSize = 1 << 20;
// 4 GiB. The shift is done in 64 bits because the result does not fit in a 32-bit int.
constexpr std::uint64_t maxExecutableSize = std::uint64_t{4} << 30;

// Empties the thread's OpenSSL error queue on every way out of a scope, early returns included, so
// that later OpenSSL calls on the thread do not find stale errors. Even a successful load needs
// this: reading past the last PEM certificate leaves an error behind.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

Status fail(Status status, std::string message, std::string* error) {
  if (error != nullptr) *error = std::move(message);
  return status;
}

// Never prompts for a passphrase: a key that needs one cannot be used here.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

// The BIO reads straight from storage without copying it, so storage must outlive the BIO and stay
// unmodified while it is being read. A null result means the file could not be read or the BIO
// could not be made.
ossl::Bio readPem(const std::string& path, std::string& storage) {
  if (!io::readSmallFile(AT_FDCWD, path.c_str(), storage, maxPemSize)) return nullptr;
  return ossl::Bio(BIO_new_mem_buf(storage.data(), static_cast<int>(storage.size())));
}

std::string openSslReason() {
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// preadExactly fills the span it is given, so the vector must have its full size first.
bool readFile(int fd, std::uint64_t size, std::vector<std::uint8_t>& bytes) {
  bytes.resize(size);
  return io::preadExactly(fd, bytes, 0);
}

}  // namespace

const std::optional<std::string>& SigningIdentity::teamIdentifier() const {
  // The function returns a reference, so an empty identity needs an object that lives on; a
  // temporary would dangle.
  static const std::optional<std::string> none;
  return state_ ? state_->teamIdentifier : none;
}

Status SigningIdentity::load(const std::string& keyPath, const std::string& chainPath,
                             SigningIdentity& out, std::string* error) {
  ClearErrors clear;
  // Built apart from out and moved into it only at the end, so a failed load leaves the caller's
  // identity as it was.
  auto state = std::make_shared<State>();
  std::string keyPem;
  ossl::Bio keyBio = readPem(keyPath, keyPem);
  if (!keyBio) return fail(Status::identityInvalid, keyPath + ": cannot read the key", error);
  state->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  // Wipes the key's text as soon as it has been parsed and before the result is tested, so that
  // both outcomes pass through here. keyBio still points at this buffer and must not be read
  // again.
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (!state->key) {
    return fail(Status::identityInvalid, keyPath + ": not a usable private key", error);
  }

  std::string chainPem;
  ossl::Bio chainBio = readPem(chainPath, chainPem);
  if (!chainBio) {
    return fail(Status::identityInvalid, chainPath + ": cannot read the certificates", error);
  }
  state->issuers.reset(sk_X509_new_null());
  if (!state->issuers) return fail(Status::internalError, "out of memory", error);
  // The first certificate becomes the leaf and later ones join the issuers in file order: a file
  // with leaf, intermediate and root gives one leaf and two issuers. A null result ends the loop.
  while (
      ossl::Certificate certificate{PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)}) {
    if (!state->leaf) {
      state->leaf = std::move(certificate);
    } else if (sk_X509_push(state->issuers.get(), certificate.get()) > 0) {
      static_cast<void>(certificate.release());  // the stack owns it now
    } else {
      return fail(Status::internalError, "out of memory", error);
    }
  }
  if (!state->leaf) {
    return fail(Status::identityInvalid, chainPath + ": holds no certificate", error);
  }
  // Compares the public key in the certificate with that of the private key. A chain file that
  // starts with an issuer instead of the leaf is refused here.
  if (X509_check_private_key(state->leaf.get(), state->key.get()) != 1) {
    return fail(Status::identityInvalid,
                keyPath + ": the key does not belong to the first certificate of " + chainPath,
                error);
  }
  bool ok = false;
  state->teamIdentifier = organizationalUnit(state->leaf.get(), ok);
  // A certificate without an OU is accepted and gives an identity without a team; an OU that is
  // present has to pass the format's rules.
  if (!ok || (state->teamIdentifier && !format::isValidTeamIdentifier(*state->teamIdentifier))) {
    return fail(Status::identityInvalid,
                chainPath + ": the certificate's subject OU is not a usable team identifier",
                error);
  }
  out.state_ = std::move(state);
  return Status::success;
}

Status makeSignatureBlock(std::span<const std::uint8_t> code, const std::string& identifier,
                          const std::optional<std::string>& teamIdentifier,
                          const SigningIdentity& identity, std::vector<std::uint8_t>& block,
                          std::uint32_t flags) {
  ClearErrors clear;
  // Any flag bit outside knownFlags is refused before anything is hashed or signed.
  if (identity.empty() || !format::isValidIdentifier(identifier) ||
      (flags & ~format::knownFlags) != 0 ||
      (teamIdentifier && !format::isValidTeamIdentifier(*teamIdentifier))) {
    return Status::invalidArgument;
  }
  format::CodeDirectory directory;
  directory.identifier = identifier;
  directory.teamIdentifier = teamIdentifier;
  directory.flags = flags;
  // The limit and the hash both describe the whole of code, so the caller must pass exactly the
  // bytes that will stand before the block.
  directory.codeLimit = code.size();
  unsigned int length = 0;
  if (EVP_Digest(code.data(), code.size(), directory.hash.data(), &length, EVP_sha256(), nullptr) !=
      1) {
    return Status::internalError;
  }
  // These bytes are both what the CMS signature covers and what goes into the block, so they must
  // not change between the two uses.
  const std::vector<std::uint8_t> encoded = format::encode(directory);

  ossl::Bio content(BIO_new_mem_buf(encoded.data(), static_cast<int>(encoded.size())));
  if (!content) return Status::internalError;
  const SigningIdentity::State& signer = *identity.state();
  // CMS_DETACHED leaves the content out of the signature, since the block carries the directory
  // itself. CMS_BINARY signs the bytes as they are; without it OpenSSL would translate them as
  // text and alter line endings.
  ossl::Cms cms(CMS_sign(signer.leaf.get(), signer.key.get(), signer.issuers.get(), content.get(),
                         CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return Status::identityInvalid;
  // Starting from null makes i2d_CMS_ContentInfo allocate the buffer, which is copied and then
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int derSize = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derSize <= 0) return Status::internalError;
  std::vector<std::uint8_t> signature(der, der + derSize);
  OPENSSL_free(der);
  // parseTrailer reports a larger signature as malformed, so such a block is never handed out.
  if (signature.size() > format::maxCmsSize) return Status::identityInvalid;

  const auto trailer = format::encodeTrailer(static_cast<std::uint32_t>(encoded.size()),
                                             static_cast<std::uint32_t>(signature.size()));
  // The trailer goes last because it is looked for at the end of the file. A directory of 100
  // bytes and a signature of 2000 make a block of 2100 + trailerSize bytes.
  block = encoded;
  block.insert(block.end(), signature.begin(), signature.end());
  block.insert(block.end(), trailer.begin(), trailer.end());
  return Status::success;
}

Status signFile(const std::string& path, const SigningIdentity& identity,
                const SigningOptions& options, std::string* error) {
  if (identity.empty()) return fail(Status::invalidArgument, "no signing identity", error);
  if (!format::isValidIdentifier(options.identifier)) {
    return fail(Status::invalidArgument,
                "'" + options.identifier + "' is not a valid identifier (1 to " +
                    std::to_string(format::maxIdentifierSize) + " printable characters, no spaces)",
                error);
  }
  std::shared_ptr<const StaticCode::State> existing;
  posix::UniqueFd file = posix::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY);
  if (!file) return fail(Status::staticCodeNotFound, path + ": " + posix::errorText(errno), error);
  if (Status status = openStaticCode(std::move(file), path, existing); status != Status::success) {
    return fail(status, path + ": not a regular file that can be read", error);
  }
  std::uint64_t codeSize = static_cast<std::uint64_t>(existing->status.st_size);
  // Refused even with replaceSignature: without a readable layout there is no telling where the
  // code ends.
  if (existing->signature == Status::malformedSignature) {
    return fail(Status::malformedSignature, path + ": has a signature that cannot be read", error);
  }
  if (existing->signature == Status::success) {
    if (!options.replaceSignature)
      return fail(Status::alreadySigned, path + ": is already signed", error);
    // Drops the old block, so the new signature covers the code alone and repeated signing does
    // not stack blocks.
    codeSize = existing->layout.codeLimit;
  }
  if (codeSize > maxExecutableSize)
    return fail(Status::invalidArgument, path + ": too large", error);
  std::vector<std::uint8_t> code;
  // Reads through the descriptor that was examined above, so the code and the layout belong to the
  // same file even if the path is replaced meanwhile.
  if (!readFile(existing->file.get(), codeSize, code)) {
    return fail(Status::staticCodeNotFound, path + ": cannot be read", error);
  }
  std::vector<std::uint8_t> block;
  if (Status status = makeSignatureBlock(code, options.identifier, identity.teamIdentifier(),
                                         identity, block, options.flags);
      status != Status::success) {
    return fail(status, path + ": cannot be signed: " + openSslReason(), error);
  }

  // Written beside the file and renamed over it, so the file is never half-signed. Only
  // root may give the file back to its owner; otherwise the signer keeps it.
  std::string signedFile(io::asText(code));
  signedFile += io::asText(block);
  std::optional<posix::FileOwner> owner;
  if (::geteuid() == 0) owner = posix::FileOwner{existing->status.st_uid, existing->status.st_gid};
  // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100755 becomes
  // 0755.
  if (const std::error_code written =
          posix::writeFileAtomically(path, signedFile, existing->status.st_mode & 07777, owner)) {
    return fail(Status::writeFailed, path + ": " + written.message(), error);
  }
  return Status::success;
}

}  // namespace kavrel::codesign
