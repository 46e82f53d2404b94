// Tree verification: proving that a directory tree on disk is exactly a description.
#pragma once

#include <string>

#include "updates/error.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"

namespace updates::staging {

// How much of each member's mode a proof holds to.
enum class ModeCheck {
  // The description's own rule, all an installed bundle is held to: a file's execute bits agree with
  // its `executable` and no file has a set-id or sticky bit. Directories' modes are not looked at.
  EXECUTE_BITS,
  // What a candidate about to be installed must show besides: every file exactly 0755 or 0644 and
  // every directory below the root exactly 0755 (staging/modes.h), so nothing another account could
  // write into is ever swapped in. The root is left to the swap.
  EXACT,
};

// Proves that the tree at `root` is exactly `description`: every entry present with its kind, size,
// content, mode (as `modes` says) and link target, and nothing else below the root. Only reads; one
// 128 KiB buffer serves every file. A member whose name holds a backslash is always unexpected.
// UPDATE_MODE_MISMATCH for a mode that breaks `modes`.
[[nodiscard]] Result<void> verify_tree(const std::string& root, const package::Description& description,
                                       const CancelFlag& cancel, ModeCheck modes = ModeCheck::EXECUTE_BITS);

}  // namespace updates::staging
