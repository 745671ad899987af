/*
 * Keeps the results of signature verifications in a fixed ring of entries, found again by a
 * SHA-256 key. A caller gets the key from keyFor, tries find, and hands a newly verified block to
 * remember. Readers share the lock and writers take it alone.
 */
#include "platform/codesign/signature_memo.h"

#include <openssl/evp.h>

#include <mutex>

#include "platform/codesign/openssl_handles.h"

namespace kavrel::codesign {
namespace {

bool addWithLength(EVP_MD_CTX* md, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 8> length{};
  for (std::size_t i = 0; i < length.size(); ++i) {
    // Most significant byte first: a size of 256 gives six zero bytes, then 1, then 0.
    length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes.size()) >> (56 - 8 * i));
  }
  return EVP_DigestUpdate(md, length.data(), length.size()) == 1 &&
         EVP_DigestUpdate(md, bytes.data(), bytes.size()) == 1;
}

}  // namespace

SignatureMemo& SignatureMemo::shared() {
  static SignatureMemo memo;
  return memo;
}

std::optional<SignatureMemo::Key> SignatureMemo::keyFor(const format::Sha256& anchors,
                                                        std::span<const std::uint8_t> codeDirectory,
                                                        std::span<const std::uint8_t> cms) {
  ossl::Md md(EVP_MD_CTX_new());
  Key key{};
  unsigned int length = 0;
  // The anchors' digest has a fixed size, so it needs no length in front; the other two inputs
  // vary.
  if (!md || EVP_DigestInit_ex(md.get(), ossl::sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), anchors.data(), anchors.size()) != 1 ||
      !addWithLength(md.get(), codeDirectory) || !addWithLength(md.get(), cms) ||
      EVP_DigestFinal_ex(md.get(), key.data(), &length) != 1 || length != key.size()) {
    return std::nullopt;
  }
  return key;
}

std::shared_ptr<const VerifiedBlock> SignatureMemo::find(const Key& key, std::time_t now) const {
  std::shared_ptr<const VerifiedBlock> block;
  {
    std::shared_lock lock(mutex_);
    for (const Entry& entry : entries_) {
      // A slot not yet used has no block, and this test keeps it from matching.
      if (entry.block && entry.key == key) {
        block = entry.block;
        break;
      }
    }
  }
  // Runs after the lock is released: the copied pointer keeps the block alive even if its entry is
  // overwritten meanwhile. Both end points count as valid.
  if (block && (now < block->validFrom || now > block->validUntil)) return nullptr;
  return block;
}

void SignatureMemo::remember(const Key& key, std::shared_ptr<const VerifiedBlock> block) {
  std::unique_lock lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.block && entry.key == key) {
      // next_ stays put, so a replaced entry keeps its place in the eviction order.
      entry.block = std::move(block);
      return;
    }
  }
  entries_[next_] = Entry{key, std::move(block)};
  next_ = (next_ + 1) % entries_.size();
}

}  // namespace kavrel::codesign
