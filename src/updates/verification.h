// Release integrity: a bundle's own signed release file, the installed and candidate checks, the
// platform's code-signing verdict, and the updater's distribution identity.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updates/build_config.h"
#include "updates/error.h"
#include "updates/staging.h"

namespace updates::package {
struct Description;
}

namespace updates::verification {

// Largest release file and release signature read.
inline constexpr std::uint64_t kMaxReleaseFile = 4'194'304;
inline constexpr std::uint64_t kMaxReleaseSignature = 4096;

// The resources directory of a bundle, relative to its root ("Contents/Resources" on darwin-arm64).
[[nodiscard]] std::string_view resources_directory(std::string_view target);

// Reads the bundle's release file and its signature, verifies the signature with `public_key` and
// returns the release file as a JSON value (its shape is not examined).
[[nodiscard]] Result<nlohmann::json> load_release(const std::string& bundle, std::string_view target,
                                                  std::string_view public_key = build::kPublicKey);

// Proves an installed bundle is an intact release: signature, every listed file on disk, and the
// platform's tools. Returns the release value.
[[nodiscard]] Result<nlohmann::json> verify_installed(const std::string& bundle, std::string_view target,
                                                      std::string_view public_key = build::kPublicKey);

// Proves a candidate bundle is exactly the release `description` announces.
[[nodiscard]] Result<void> verify_release(const std::string& candidate, const package::Description& description,
                                          const staging::CancelFlag& cancel,
                                          std::string_view public_key = build::kPublicKey);

// The platform's code-signature and assessment tools on `bundle`, with the requirement text from the
// release value. No check for targets other than darwin-arm64 and win32-x64 (refused).
[[nodiscard]] Result<void> verify_platform(const std::string& bundle, std::string_view target,
                                           const nlohmann::json& release);

// The updater's build-time distribution identity.
struct Identity {
  std::string mode;
  std::string releaseId;
  std::string version;
  std::string target;
  std::string publicKey;
};

// Reads the built-in identity text.
[[nodiscard]] Result<Identity> read_distribution_identity();
// Reads an identity text (header line, line feed, compact object, optional trailing NULs).
// Fails with UPDATE_HELPER_IDENTITY_INVALID.
[[nodiscard]] Result<Identity> read_distribution_identity(std::string_view text);

}  // namespace updates::verification
