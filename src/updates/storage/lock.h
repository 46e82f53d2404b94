// The update locks: advisory, exclusive, never waited for.
#pragma once

#include <string>

#include "platform/fd.h"
#include "updates/error.h"

namespace updates::storage {

// Opens (creating with 0600) and exclusively locks a lock file without waiting; the lock lasts as long
// as the returned descriptor. UPDATE_LOCK_FAILED, UPDATE_PATH_LINK or UPDATE_ALREADY_RUNNING.
[[nodiscard]] Result<platform::UniqueFd> lock(const std::string& path);

}  // namespace updates::storage
