// Staging: bundle paths (the path discipline of the whole library) and tree verification.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "updates/error.h"

namespace updates::package {
struct Description;
}

namespace updates::staging {

// A shared flag read before every step of long loops; no flow of this system sets it.
using CancelFlag = std::atomic<bool>;

// The rule every path inside a description, and every resolved link target, satisfies: 1 to 4096
// bytes of well-formed UTF-8, "/"-separated, no empty, "." or ".." component, no NUL, ':' or '\', no
// control character (C0, DEL, C1), no component ending in a space or '.', no reserved device name as a
// component's stem.
[[nodiscard]] bool valid_relative_path(std::string_view path);

// The bundle-relative path that a link at `link_path` with content `target` points to.
// UPDATE_LINK_INVALID or UPDATE_LINK_OUTSIDE_BUNDLE.
[[nodiscard]] Result<std::string> resolve_link(std::string_view link_path, std::string_view target);

// `root` joined with `relative`, refusing to pass through a symbolic link on disk (the last component
// included). UPDATE_PATH_INVALID, UPDATE_PATH_UNAVAILABLE or UPDATE_PATH_LINK.
[[nodiscard]] Result<std::string> anchored(const std::string& root, std::string_view relative);

// Opens an existing regular file read-only without following a link.
// UPDATE_FILE_UNAVAILABLE or UPDATE_FILE_TYPE_INVALID.
[[nodiscard]] Result<platform::UniqueFd> open_read(const std::string& path);

// Proves that the tree at `root` is exactly `description`: every entry present with its kind, size,
// content, execute bits and link target, and nothing else below the root. Only reads; one 128 KiB
// buffer serves every file. A member whose name holds a backslash is always unexpected.
[[nodiscard]] Result<void> verify_tree(const std::string& root, const package::Description& description,
                                       const CancelFlag& cancel);

}  // namespace updates::staging
