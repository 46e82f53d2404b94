// Catalog checks: signed envelopes, versions, archive URLs and digest texts.
//
// These are pure functions. Their failures are the plain texts of the catalogue ("invalid version",
// "invalid URL", ...), which callers pass on unchanged as their own code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "updates/error.h"

namespace updates::catalog {

// A parsed version text: major.minor.patch with an optional "-beta." number.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool beta = false;
  std::uint64_t beta_number = 0;  // 0 when `beta` is false
};

// (major, minor, patch, stage, number): stage 0 for a beta, 1 for a plain version. Compare with <.
using VersionOrder = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

// Parses a version text; "invalid version" when it is not one.
[[nodiscard]] Result<Version> version(std::string_view text);

// The order key of a version text; "invalid version" when it is not one.
[[nodiscard]] Result<VersionOrder> version_order(std::string_view text);

// An absolute URL as the WHATWG URL Standard parses it. Scheme and host are in their normalised form.
struct Url {
  std::string scheme;    // without ':'
  std::string username;  // percent-encoded, as serialised
  std::string password;
  std::optional<std::string> host;  // serialised host; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when empty or the scheme's default
  std::string path;                   // serialised path
  std::optional<std::string> query;     // without '?'; present (maybe empty) when the URL has one
  std::optional<std::string> fragment;  // without '#'
};

// Parses `text` as an absolute URL; nullopt when the URL Standard says failure.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

// Accepts an archive URL: an absolute https URL with a host, no user name, no password, no fragment.
// "invalid URL" when it does not parse, "untrusted URL" when it breaks one of those rules.
[[nodiscard]] Result<Url> https(std::string_view text);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string hash(std::string_view bytes);

// Whether `text` is exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_digest_text(std::string_view text);

// Verifies a signed envelope ({"payload": text, "signature": minisign text}) against a minisign public
// key text and returns an owned copy of the payload bytes (allocated once, at its exact size). A
// repeated member name keeps its last value. Only the prehashed "ED" algorithm verifies.
// Fails with "signed document too large", "invalid envelope", "invalid object", "unexpected fields",
// "missing text", "invalid signature" or "invalid key".
[[nodiscard]] Result<std::string> verify_payload(std::string_view document, std::string_view public_key_text,
                                                 std::uint64_t max_len);

}  // namespace updates::catalog
