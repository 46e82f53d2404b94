// Bundle paths: the path discipline of the whole library. Every member of a bundle on disk is reached
// through `anchored` (which refuses to pass through a symbolic link) and read through `open_read` (which
// refuses to follow one), or opened below its held root through `open_member` (which passes through no
// link in one call), so a link planted inside a bundle or a work directory can never redirect a read,
// a write or a check to somewhere else.
#pragma once

#include <string>
#include <string_view>

#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "updates/error.h"

namespace updates::staging {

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

// The bundle or tree at `root` (a link there followed: the root is the caller's) held open, so that its
// members are reached below it. One that cannot be opened is returned unheld: every open below it then
// fails, and each member is named by the walk of its path.
[[nodiscard]] platform::HeldDirectory hold_root(const std::string& root);

// The member `relative` (held to `valid_relative_path`) opened below the held `root` in one call that
// passes through no symbolic link, in any component: the same refusal as `anchored`, which needs a
// status call per component. Only when the open fails is the path walked as `anchored` walks it, to
// name why: UPDATE_PATH_INVALID, UPDATE_PATH_UNAVAILABLE or UPDATE_PATH_LINK (also when the link met
// is gone by then); otherwise `failed`.
[[nodiscard]] Result<platform::UniqueFd> open_member(const platform::HeldDirectory& root, std::string_view relative,
                                                     platform::Open how, unsigned mode, Code failed);

// An existing regular member opened for reading below the held `root`, and its status read from the
// open file: what `anchored` and then `open_read` prove, in one open and one status call. A named pipe
// cannot hold the open. UPDATE_PATH_INVALID, UPDATE_PATH_UNAVAILABLE, UPDATE_PATH_LINK,
// UPDATE_FILE_UNAVAILABLE or UPDATE_FILE_TYPE_INVALID.
struct ReadMember {
  platform::UniqueFd fd;
  platform::FileStatus status;
};
[[nodiscard]] Result<ReadMember> read_member(const platform::HeldDirectory& root, std::string_view relative);

}  // namespace updates::staging
