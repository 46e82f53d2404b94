// The signed envelope: {"payload": text, "signature": minisign text}, verified before anything in the
// payload is looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace updates::catalog {

// Verifies a signed envelope against a minisign public key text and returns an owned copy of the payload
// bytes (allocated once, at its exact size). A repeated member name keeps its last value. Only the
// prehashed "ED" algorithm verifies.
// Fails with "signed document too large", "invalid envelope", "invalid object", "unexpected fields",
// "missing text", "invalid signature" or "invalid key".
[[nodiscard]] Result<std::string> verify_payload(std::string_view document, std::string_view public_key_text,
                                                 std::uint64_t max_len);

}  // namespace updates::catalog
