// The platform's code-signing verdict on a bundle: the signature tool with the requirement the release
// file carries, then the assessment tool.
#pragma once

#include <string>
#include <string_view>

#include "updates/error.h"
#include "updates/verification/release.h"

namespace updates::verification {

// No check for targets other than darwin-arm64 and win32-x64 (refused: UPDATE_PLATFORM_UNAVAILABLE).
// UPDATE_APPLE_IDENTITY_MISSING or UPDATE_APPLE_VERIFICATION_FAILED.
[[nodiscard]] Result<void> verify_platform(const std::string& bundle, std::string_view target, const Release& release);

}  // namespace updates::verification
