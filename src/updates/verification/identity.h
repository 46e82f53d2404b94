// The updater's build-time distribution identity: which release channel and key it belongs to.
#pragma once

#include <string>
#include <string_view>

#include "updates/build_config.h"
#include "updates/error.h"

namespace updates::verification {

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

// Reads the built-in identity and requires this build's target and public key.
// UPDATE_HELPER_IDENTITY_INVALID.
[[nodiscard]] Result<void> require_identity();

}  // namespace updates::verification
