// Archive URLs: absolute URLs parsed as the WHATWG URL Standard says, and the rule an archive location
// must satisfy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace updates::catalog {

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

}  // namespace updates::catalog
