// Finding an interrupted swap whose bundle is missing from its folder.
#pragma once

#include <string>

#include "updates/error.h"

namespace updates::macos {

// The destination of the one interrupted swap whose work directory lies in `directory`.
// UPDATE_APP_PATH_INVALID, UPDATE_RECOVERY_INVALID, UPDATE_RECOVERY_AMBIGUOUS or UPDATE_RECOVERY_NOT_FOUND.
[[nodiscard]] Result<std::string> recovery_destination(const std::string& directory);

}  // namespace updates::macos
