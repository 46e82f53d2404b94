// The free-space test made before anything large is written.
#pragma once

#include <cstdint>
#include <string>

#include "updates/error.h"

namespace updates::storage {

// Safety margin added to every free-space request.
inline constexpr std::uint64_t kSpaceMargin = 268'435'456;

// Succeeds when the file system holding `directory` has `bytes` plus the margin available.
// UPDATE_SPACE_CHECK_FAILED or UPDATE_SPACE_INSUFFICIENT.
[[nodiscard]] Result<void> require_space(const std::string& directory, std::uint64_t bytes);

}  // namespace updates::storage
