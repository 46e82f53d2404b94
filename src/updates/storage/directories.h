// The directory guard the replacement relies on before it moves anything.
#pragma once

#include <string>

#include "updates/error.h"

namespace updates::storage {

// Succeeds only for a real directory, not a symbolic link to one.
// UPDATE_DIRECTORY_UNAVAILABLE or UPDATE_PATH_LINK.
[[nodiscard]] Result<void> require_real_directory(const std::string& path);

}  // namespace updates::storage
