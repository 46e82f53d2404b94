// Text primitives every module shares: strict UTF-8, lower-case hexadecimal and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace updates::text {

// Decodes one UTF-8 sequence at `text[i]` and advances `i` past it. Returns the code point, or -1 for
// anything that is not well-formed UTF-8 (stray continuation bytes, cut-off sequences, overlong forms,
// surrogates, values above U+10FFFF); `i` is then unchanged.
[[nodiscard]] long next_code_point(std::string_view text, std::size_t& i);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
[[nodiscard]] bool is_utf8(std::string_view text);

// The bytes as UTF-8 text, each invalid sequence (its maximal valid prefix) replaced by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string hex(std::span<const unsigned char> bytes);

// Whether every character is a hexadecimal digit (either case).
[[nodiscard]] bool is_hex(std::string_view text);

// Standard base64 with padding; nullopt on any invalid character or length, misplaced padding, or
// non-zero bits under the padding (only the canonical text of a byte string decodes).
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace updates::text
