#pragma once

// What verifying a signature block established, remembered by a digest of exactly what the
// verification reads: the code directory's bytes, the CMS signature's bytes and the anchors.
// It says nothing about any file or process: the file's bytes are hashed and the process is
// examined on every check, whatever is remembered here. Only verifications that passed are
// kept, and one is used only while every certificate of its chain is still within its
// validity period, the one input besides the bytes.

#include <array>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/signature_format.h"

namespace kavrel::codesign {

// Facts established by a successful static validation.
struct VerifiedSignature {
  std::optional<std::string> leafOrganizationalUnit;
  bool anchoredAtPlatformRoot = false;
};

// A signature block that verified: what it established, the common names of the chain it
// carries (leaf first), and the span of time in which every certificate of the verified
// chain is valid.
struct VerifiedBlock {
  VerifiedSignature facts;
  std::vector<std::string> certificateNames;
  std::time_t validFrom = 0;
  std::time_t validUntil = 0;
};

class SignatureMemo {
 public:
  using Key = format::Sha256;
  static constexpr std::size_t capacity = 64;

  // The memo every verification in this process shares.
  static SignatureMemo& shared();

  // The digest of the anchors' digest, the code directory and the CMS signature, each
  // with its length, so that no two different inputs run together into the same bytes.
  // nullopt only when the digest cannot be computed.
  static std::optional<Key> keyFor(const format::Sha256& anchors,
                                   std::span<const std::uint8_t> codeDirectory,
                                   std::span<const std::uint8_t> cms);

  // The block remembered under key when now lies within its validity, else nullptr.
  std::shared_ptr<const VerifiedBlock> find(const Key& key, std::time_t now) const;
  // Remembers a verified block; when full, the longest remembered entry makes room.
  void remember(const Key& key, std::shared_ptr<const VerifiedBlock> block);

 private:
  struct Entry {
    Key key{};
    std::shared_ptr<const VerifiedBlock> block;
  };
  // Lookups share the lock and only copy a pointer; entries change only on a miss.
  mutable std::shared_mutex mutex_;
  std::array<Entry, capacity> entries_;
  std::size_t next_ = 0;
};

}  // namespace kavrel::codesign
