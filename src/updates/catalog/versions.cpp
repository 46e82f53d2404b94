#include "updates/catalog/versions.h"

#include <charconv>
#include <optional>

namespace updates::catalog {

namespace {

constexpr std::string_view kBetaMarker = "-beta.";

// One or more ASCII digits, no leading zero unless the component is "0", within 64 bits.
std::optional<std::uint64_t> numeric_component(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;  // out of range
  return value;
}

}  // namespace

Result<Version> version(std::string_view text) {
  Version parsed;
  std::string_view core = text;
  // The first "-beta." splits the text, so a second one lands in the suffix and fails there.
  if (const std::size_t marker = text.find(kBetaMarker); marker != std::string_view::npos) {
    core = text.substr(0, marker);
    const auto number = numeric_component(text.substr(marker + kBetaMarker.size()));
    if (!number) return fail(Code::INVALID_VERSION);
    parsed.beta = true;
    parsed.beta_number = *number;
  }

  std::uint64_t* const fields[] = {&parsed.major, &parsed.minor, &parsed.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    const bool last = i == 2;
    // Exactly three pieces: a dot after each of the first two, none after the third.
    if (last != (dot == std::string_view::npos)) return fail(Code::INVALID_VERSION);
    const auto number = numeric_component(core.substr(0, dot));
    if (!number) return fail(Code::INVALID_VERSION);
    *fields[i] = *number;
    if (!last) core.remove_prefix(dot + 1);
  }
  return parsed;
}

Result<VersionOrder> version_order(std::string_view text) {
  const Version v = TRY_VALUE(version(text));
  // A beta sorts before the plain version of the same numbers.
  return VersionOrder{v.major, v.minor, v.patch, v.beta ? 0 : 1, v.beta ? v.beta_number : 0};
}

}  // namespace updates::catalog
