// Digest texts as descriptions and release files carry them: 64 lower-case hexadecimal digits of a
// SHA-256, compared as text.
#pragma once

#include <string>
#include <string_view>

namespace updates::catalog {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string hash(std::string_view bytes);

// Whether `text` is exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_digest_text(std::string_view text);

}  // namespace updates::catalog
