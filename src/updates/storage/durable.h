// Durable changes: the one recipe every file that recovery or verification depends on is written by
// (create exclusively, write all, full sync, close), and the synchronisation of a directory's entries.
#pragma once

#include <string>
#include <string_view>

#include "updates/error.h"

namespace updates::storage {

// Creates a new file exclusively (0666 before the process mask), writes all of `bytes` and forces it to
// stable storage. UPDATE_WRITE_FAILED; a partly written file is left for the caller to remove.
[[nodiscard]] Result<void> write_new_file(const std::string& path, std::string_view bytes);

// Opens a directory (following links) and forces its entries to stable storage. UPDATE_SYNC_FAILED.
[[nodiscard]] Result<void> sync_directory(const std::string& path);

}  // namespace updates::storage
