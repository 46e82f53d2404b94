// The minisign text formats (public keys and signatures) and signature verification with libcrypto.
// Shared by the envelope and release-file checks and by the release tool, which also writes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updates/text.h"

namespace updates::minisign {

inline constexpr std::array<char, 2> kPrehashed{'E', 'D'};  // Ed25519 over BLAKE2b-512 of the data
inline constexpr std::array<char, 2> kLegacy{'E', 'd'};     // Ed25519 over the data itself

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<char, 2> algorithm{};
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string untrusted_comment;  // the whole first line
  std::string trusted_comment;    // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The key and signature lines are base64, whose one home is the shared text primitives; the names stay
// reachable here for the callers of the minisign formats.
using text::base64_decode;
using text::base64_encode;

// The 56-character base64 text of a public key ("Ed" + key id + key); nullopt when it does not decode.
[[nodiscard]] std::optional<PublicKey> decode_public_key(std::string_view text);
[[nodiscard]] std::string encode_public_key(const PublicKey& key);

// A signature text: comment line, base64 line, "trusted comment: " line, base64 line, separated by
// line feeds, with one optional final line feed. A carriage return is not a separator (minisign writes
// none), so CR LF texts do not decode. nullopt when it does not decode (either algorithm is accepted
// here; `verify` refuses the legacy one).
[[nodiscard]] std::optional<Signature> decode_signature(std::string_view text);
// Writes the four lines exactly as minisign does, final line feed included. The comments must be single
// lines.
[[nodiscard]] std::string encode_signature(const Signature& signature);

// Checks a decoded signature over `data` with `key`: same key id, prehashed algorithm, the Ed25519
// signature over BLAKE2b-512(data), and the global signature over signature bytes + trusted comment.
[[nodiscard]] bool verify(const Signature& signature, const PublicKey& key, std::string_view data);

// BLAKE2b-512 of `data`.
[[nodiscard]] std::array<unsigned char, 64> blake2b_512(std::string_view data);

}  // namespace updates::minisign
