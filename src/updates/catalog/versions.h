// Version texts: three dot-separated decimal numbers with an optional "-beta." number, and their order.
//
// Pure functions; their failure is the plain text "invalid version", which callers pass on as their own
// code.
#pragma once

#include <cstdint>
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

}  // namespace updates::catalog
