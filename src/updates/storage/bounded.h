// Bounded reads of small files: every small file the updater reads (requests, manifests, journals,
// records) is read through here, with a fixed size limit.
#pragma once

#include <cstdint>
#include <string>

#include "updates/error.h"

namespace updates::storage {

// Reads a small file with a size limit, refusing a final symbolic link and never blocking on a pipe.
// UPDATE_REQUEST_INVALID when it cannot be opened or read or is larger than the limit.
[[nodiscard]] Result<std::string> bounded(const std::string& path, std::uint64_t limit);

}  // namespace updates::storage

namespace updates::helper {
// Callers of the helper flows have always known it under this name.
using storage::bounded;
}  // namespace updates::helper
