// Tree verification: proving that a directory tree on disk is exactly a description.
#pragma once

#include <string>

#include "updates/error.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"

namespace updates::staging {

// Proves that the tree at `root` is exactly `description`: every entry present with its kind, size,
// content, execute bits and link target, and nothing else below the root. Only reads; one 128 KiB
// buffer serves every file. A member whose name holds a backslash is always unexpected.
[[nodiscard]] Result<void> verify_tree(const std::string& root, const package::Description& description,
                                       const CancelFlag& cancel);

}  // namespace updates::staging
