#include "platform/osa/compiled_script.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "platform/osa/parser.h"

namespace kavrel::osa {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only an allocation failure inside OpenSSL gets here; a zero digest then matches no
    // real file, so decoding refuses rather than accepts.
    digest.fill(0);
  }
  return digest;
}

void putLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLittleEndian(std::string_view in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
  }
  return value;
}

}  // namespace

std::string encodeCompiledScript(std::string_view source) {
  std::string out(compiledScriptMagic);
  putLittleEndian(out, compiledScriptVersion, 4);
  putLittleEndian(out, 0, 4);
  putLittleEndian(out, source.size(), 8);
  const Digest digest = sha256(source);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  out.append(source);
  return out;
}

std::optional<std::string> decodeCompiledScript(std::string_view bytes) {
  if (bytes.size() < compiledScriptHeaderSize || !bytes.starts_with(compiledScriptMagic)) {
    return std::nullopt;
  }
  if (getLittleEndian(bytes, 8, 4) != compiledScriptVersion || getLittleEndian(bytes, 12, 4) != 0) {
    return std::nullopt;
  }
  const std::uint64_t length = getLittleEndian(bytes, 16, 8);
  if (length > maxSourceSize || length != bytes.size() - compiledScriptHeaderSize) {
    return std::nullopt;
  }
  const std::string_view source = bytes.substr(compiledScriptHeaderSize);
  const Digest digest = sha256(source);
  if (std::memcmp(digest.data(), bytes.data() + 24, digest.size()) != 0) return std::nullopt;
  return std::string(source);
}

}  // namespace kavrel::osa
