// Proving that an installed bundle is an intact release before anything touches it.
#pragma once

#include <string>
#include <string_view>

#include "updates/build_config.h"
#include "updates/error.h"
#include "updates/verification/release.h"

namespace updates::verification {

// The signature of the release file, every protected file it lists on disk, and the platform's tools.
// Returns the release record. The release file may be signed with a key this build retired.
[[nodiscard]] Result<Release> verify_installed(const std::string& bundle, std::string_view target,
                                               const ReleaseKeys& keys = installed_release_keys());
// The same with one key alone, as the release tool checks a bundle against the key it is given.
[[nodiscard]] Result<Release> verify_installed(const std::string& bundle, std::string_view target,
                                               std::string_view public_key);

}  // namespace updates::verification
