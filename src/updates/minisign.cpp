// Stub: replaced by the real implementation.
#include "updates/minisign.h"

namespace updates::minisign {

// The decoders give nullopt whatever the text, so a caller cannot tell malformed input from
// well-formed input by the result.
std::optional<std::string> base64_decode(std::string_view) { return std::nullopt; }
std::string base64_encode(std::string_view) { return {}; }
std::optional<PublicKey> decode_public_key(std::string_view) { return std::nullopt; }
std::string encode_public_key(const PublicKey&) { return {}; }
std::optional<Signature> decode_signature(std::string_view) { return std::nullopt; }
std::string encode_signature(const Signature&) { return {}; }
// False for every signature, key and message, so a caller that requires true stops here.
bool verify(const Signature&, const PublicKey&, std::string_view) { return false; }
// The empty braces value-initialise the array: 64 zero bytes for any input.
std::array<unsigned char, 64> blake2b_512(std::string_view) { return {}; }

}  // namespace updates::minisign
