// A verified package: a description whose envelope signature was verified and which was validated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "updates/build_config.h"
#include "updates/error.h"
#include "updates/package/description.h"

namespace updates::package {

// Whose signature a package must carry and which product it must name. The updater always uses the
// built-in values; the release tool verifies with explicit ones.
struct TrustAnchor {
  std::string_view public_key = build::kPublicKey;
  std::string_view product_id = build::kProductId;
};

// Largest envelope either entry point accepts.
inline constexpr std::uint64_t kMaxEnvelope = 16'777'216;

// A description whose signature was verified and which was validated; immutable once built.
struct VerifiedPackage {
  Description description;
  std::string digest;  // SHA-256 of the payload text, lower-case hexadecimal

  // A package that carries its own expectations: validated against itself (channel, first base
  // version and version from the description).
  [[nodiscard]] static Result<VerifiedPackage> standalone(std::string_view envelope, std::string_view target,
                                                          const TrustAnchor& trust = {});

  // A package that must match what the caller knows.
  [[nodiscard]] static Result<VerifiedPackage> verify(std::string_view envelope, std::string_view product_id,
                                                      std::string_view target, std::string_view channel,
                                                      std::string_view current_version, std::string_view version,
                                                      const TrustAnchor& trust = {});
};

}  // namespace updates::package
