/*
 * Converts the two structured parts of a signature block, the code directory and the trailer, to
 * and from bytes. Reading works from the end of the file: parseTrailer turns the last bytes into a
 * Layout, whose sizes locate the code directory, and decodeCodeDirectory then reads that. This
 * code works on memory alone; it neither computes the hash nor verifies the CMS signature, and it
 * does not compare the directory's codeLimit with the one derived from the trailer.
 */
#include "platform/codesign/signature_format.h"

#include <algorithm>
#include <cstring>

namespace kavrel::codesign::format {
namespace {

constexpr std::array<std::uint8_t, 4> codeDirectoryMagic{'K', 'V', 'C', 'D'};
constexpr std::uint16_t codeDirectoryVersion = 2;
constexpr std::uint16_t codeDirectoryVersionWithoutFlags = 1;

bool isPrintableToken(std::string_view text, std::size_t maxSize) {
  if (text.empty() || text.size() > maxSize) return false;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7f.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // The highest byte goes first: 0x10000 in 4 bytes becomes 00 01 00 00.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Holds at most 8 bytes; with more, the leading ones would be shifted out.
std::uint64_t getBigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// Consumes bytes from the front of a span; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    // Compares against what is left, and a failed take changes neither the reader nor out.
    if (bytes_.size() < n) return false;
    out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  bool number(std::size_t n, std::uint64_t& out) {
    std::span<const std::uint8_t> field;
    if (!take(n, field)) return false;
    out = getBigEndian(field);
    return true;
  }
  // The length is a single byte, so this yields at most 255 bytes; narrower limits are the
  // caller's to check.
  bool text(std::string& out) {
    std::uint64_t size = 0;
    std::span<const std::uint8_t> field;
    if (!number(1, size) || !take(size, field)) return false;
    out.assign(field.begin(), field.end());
    return true;
  }
  bool atEnd() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

bool isValidIdentifier(std::string_view identifier) {
  return isPrintableToken(identifier, maxIdentifierSize);
}

bool isValidTeamIdentifier(std::string_view team) {
  return isPrintableToken(team, maxTeamIdentifierSize);
}

std::vector<std::uint8_t> encode(const CodeDirectory& directory) {
  std::vector<std::uint8_t> out(codeDirectoryMagic.begin(), codeDirectoryMagic.end());
  putBigEndian(out, codeDirectoryVersion, 2);
  out.push_back(hashTypeSha256);
  out.push_back(sha256Size);
  putBigEndian(out, directory.flags, 4);
  putBigEndian(out, directory.codeLimit, 8);
  // The length must fit one byte, which is why the identifier has to be valid: 256 would be
  // written as 0, with 256 bytes still following.
  out.push_back(static_cast<std::uint8_t>(directory.identifier.size()));
  out.insert(out.end(), directory.identifier.begin(), directory.identifier.end());
  // No team and an empty team are both written as length 0, and decoding gives back no team for
  // either.
  const std::string team = directory.teamIdentifier.value_or("");
  out.push_back(static_cast<std::uint8_t>(team.size()));
  out.insert(out.end(), team.begin(), team.end());
  out.insert(out.end(), directory.hash.begin(), directory.hash.end());
  return out;
}

std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > maxCodeDirectorySize) return std::nullopt;
  Reader reader(bytes);
  std::span<const std::uint8_t> magic;
  std::uint64_t version = 0, hashType = 0, hashSize = 0, flags = 0;
  CodeDirectory directory;
  std::string team;
  std::span<const std::uint8_t> hash;
  // The order of these tests is the format itself: each read moves the reader on, and the first
  // failure ends the chain. The version decides whether four flag bytes are read, so it must come
  // before them; for version 1, flags keeps its initial 0.
  if (!reader.take(codeDirectoryMagic.size(), magic) ||
      !std::equal(magic.begin(), magic.end(), codeDirectoryMagic.begin()) ||
      !reader.number(2, version) ||
      (version != codeDirectoryVersion && version != codeDirectoryVersionWithoutFlags) ||
      !reader.number(1, hashType) || hashType != hashTypeSha256 || !reader.number(1, hashSize) ||
      hashSize != sha256Size ||
      (version == codeDirectoryVersion &&
       (!reader.number(4, flags) || (flags & ~knownFlags) != 0)) ||
      !reader.number(8, directory.codeLimit) || !reader.text(directory.identifier) ||
      !isValidIdentifier(directory.identifier) || !reader.text(team) ||
      !reader.take(sha256Size, hash) || !reader.atEnd()) {
    return std::nullopt;
  }
  directory.flags = static_cast<std::uint32_t>(flags);
  if (!team.empty()) {
    // The reader allows up to 255 bytes, so the limit of 64 is enforced here.
    if (!isValidTeamIdentifier(team)) return std::nullopt;
    directory.teamIdentifier = std::move(team);
  }
  std::copy(hash.begin(), hash.end(), directory.hash.begin());
  return directory;
}

TrailerState parseTrailer(std::uint64_t fileSize, std::span<const std::uint8_t> trailer,
                          Layout& layout) {
  if (fileSize < trailerSize || trailer.size() != trailerSize) return TrailerState::absent;
  if (std::memcmp(trailer.data() + 12, trailerMagic.data(), trailerMagic.size()) != 0) {
    return TrailerState::absent;
  }
  if (trailer[0] != trailerVersion || trailer[1] != 0 || trailer[2] != 0 || trailer[3] != 0) {
    return TrailerState::malformed;
  }
  const std::uint64_t directorySize = getBigEndian(trailer.subspan(4, 4));
  const std::uint64_t cmsSize = getBigEndian(trailer.subspan(8, 4));
  // Both lengths are held in 64 bits, so their sum cannot wrap, and the size test at the top keeps
  // fileSize - trailerSize from going below zero.
  if (directorySize == 0 || directorySize > maxCodeDirectorySize || cmsSize == 0 ||
      cmsSize > maxCmsSize || directorySize + cmsSize > fileSize - trailerSize) {
    return TrailerState::malformed;
  }
  layout.codeDirectorySize = static_cast<std::uint32_t>(directorySize);
  layout.cmsSize = static_cast<std::uint32_t>(cmsSize);
  // The trailer is 40 bytes, so a file of 10000 bytes with a directory of 100 and a CMS signature
  // of 2000 has 7860 bytes of code.
  layout.codeLimit = fileSize - trailerSize - directorySize - cmsSize;
  return TrailerState::present;
}

std::array<std::uint8_t, trailerSize> encodeTrailer(std::uint32_t codeDirectorySize,
                                                    std::uint32_t cmsSize) {
  // Zero-filled because parseTrailer refuses a trailer whose bytes 1 to 3 are not zero.
  std::array<std::uint8_t, trailerSize> out{};
  out[0] = trailerVersion;
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(codeDirectorySize >> (8 * (3 - i)));
    out[8 + i] = static_cast<std::uint8_t>(cmsSize >> (8 * (3 - i)));
  }
  std::memcpy(out.data() + 12, trailerMagic.data(), trailerMagic.size());
  return out;
}

}  // namespace kavrel::codesign::format
