#include "updates/catalog/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace updates::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::size_t kPublicKeyText = 56;  // base64 of the 42 bytes below
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

template <std::size_t N>
void copy_out(std::string_view bytes, std::size_t offset, std::array<unsigned char, N>& out) {
  std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, N, out.begin());
}

template <std::size_t N>
std::string_view as_chars(const std::array<unsigned char, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

bool ed25519_verify(const std::array<unsigned char, 32>& public_key, const std::array<unsigned char, 64>& signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  // A 32-byte Ed25519 key is always accepted here (points are checked during verification), so a
  // null result can only mean the allocator failed.
  if (!key) std::abort();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<PublicKey> decode_public_key(std::string_view text) {
  if (text.size() != kPublicKeyText) return std::nullopt;
  const auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != kPublicKeyBytes) return std::nullopt;
  if ((*bytes)[0] != kLegacy[0] || (*bytes)[1] != kLegacy[1]) return std::nullopt;  // keys say "Ed"
  PublicKey key;
  copy_out(*bytes, 2, key.key_id);
  copy_out(*bytes, 10, key.key);
  return key;
}

std::string encode_public_key(const PublicKey& key) {
  std::string bytes(kLegacy.begin(), kLegacy.end());
  bytes += as_chars(key.key_id);
  bytes += as_chars(key.key);
  return base64_encode(bytes);
}

// Lines are separated by LF alone. A CR is not a separator: it stays part of its line, where it makes
// a base64 line undecodable and changes the authenticated trusted comment. minisign writes LF only.
std::optional<Signature> decode_signature(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);  // one final line feed is allowed
  std::array<std::string_view, 4> lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t end = text.find('\n');
    if (i + 1 < lines.size()) {
      if (end == std::string_view::npos) return std::nullopt;  // fewer than four lines
      lines[i] = text.substr(0, end);
      text.remove_prefix(end + 1);
    } else {
      if (end != std::string_view::npos) return std::nullopt;  // more than four lines
      lines[i] = text;
    }
  }

  const auto signature_bytes = base64_decode(lines[1]);
  if (!signature_bytes || signature_bytes->size() != kSignatureBytes) return std::nullopt;
  Signature signature;
  signature.algorithm = {(*signature_bytes)[0], (*signature_bytes)[1]};
  if (signature.algorithm != kPrehashed && signature.algorithm != kLegacy) return std::nullopt;
  copy_out(*signature_bytes, 2, signature.key_id);
  copy_out(*signature_bytes, 10, signature.signature);

  if (!lines[2].starts_with(kTrustedPrefix)) return std::nullopt;
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != signature.global_signature.size()) return std::nullopt;
  copy_out(*global, 0, signature.global_signature);

  signature.untrusted_comment = lines[0];
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  return signature;
}

std::string encode_signature(const Signature& signature) {
  std::string bytes(signature.algorithm.begin(), signature.algorithm.end());
  bytes += as_chars(signature.key_id);
  bytes += as_chars(signature.signature);

  std::string out = signature.untrusted_comment;
  out += '\n';
  out += base64_encode(bytes);
  out += '\n';
  out += kTrustedPrefix;
  out += signature.trusted_comment;
  out += '\n';
  out += base64_encode(as_chars(signature.global_signature));
  out += '\n';
  return out;
}

bool verify(const Signature& signature, const PublicKey& key, std::string_view data) {
  if (signature.key_id != key.key_id) return false;
  // The legacy algorithm signs the data itself; only the prehashed one is trusted.
  if (signature.algorithm != kPrehashed) return false;
  const auto digest = blake2b_512(data);
  if (!ed25519_verify(key.key, signature.signature, as_chars(digest))) return false;
  // The global signature binds the trusted comment to this very signature.
  std::string global_message(as_chars(signature.signature));
  global_message += signature.trusted_comment;
  return ed25519_verify(key.key, signature.global_signature, global_message);
}

std::array<unsigned char, 64> blake2b_512(std::string_view data) {
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  // BLAKE2b-512 is part of OpenSSL's default provider; failure here means the library is unusable.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace updates::minisign
