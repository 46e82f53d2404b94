// Opening below a held directory: the members of a tree reached in one call each, through no symbolic
// link, from a descriptor of its root rather than by walking the root's path again.
#pragma once

#include <string>

#include "platform/fd.h"
#include "platform/files.h"

namespace platform {

// A directory held open, so that what lies below it is reached from it: a component of its path
// renamed or swapped for a link later changes nothing below.
struct HeldDirectory {
  UniqueFd fd;       // invalid when the directory could not be opened: every open below it then fails
  std::string path;  // the path it was opened at, naming the calls made below it
};

// Opens the directory at `path`; `follow` says whether `path` itself may be a symbolic link.
[[nodiscard]] SysResult<HeldDirectory> hold_directory(const std::string& path, Follow follow);

// Opens `relative` below `dir` in one call, without following a symbolic link in any of its components,
// the last included, and without leaving `dir`: a link anywhere on the way fails it (`through_link`),
// so a component swapped for a link at any moment is refused as surely as a status call per component
// would refuse it, without that walk. An absolute path or a ".." component fails it too (EXDEV),
// before the system sees it. openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH here, openat with
// O_NOFOLLOW_ANY on macOS. The observer sees an open of the whole path, `dir.path` + "/" + `relative`,
// as if it had been opened by that path.
[[nodiscard]] SysResult<UniqueFd> open_beneath(const HeldDirectory& dir, const std::string& relative, Open how,
                                               unsigned mode = 0);

// Creates the directory `relative` below `dir` (`mode` less the file creation mask) and returns it
// opened, so that its mode is set through a descriptor of the very directory made. Its parent is
// opened below `dir` as `open_beneath` opens (through no link, never leaving `dir`), the directory is
// made relative to that descriptor (mkdirat) and opened from it without following a link: a component
// swapped for a link at any moment leads nothing outside the tree. The observer sees the creation and
// the open of `dir.path` + "/" + `relative`.
[[nodiscard]] SysResult<UniqueFd> make_directory_beneath(const HeldDirectory& dir, const std::string& relative,
                                                         unsigned mode);

// Creates the symbolic link `relative` below `dir` with `content` (never resolved), relative to a
// descriptor of its parent reached as above (symlinkat). The observer sees `dir.path` + "/" + `relative`.
[[nodiscard]] SysResult<void> make_symlink_beneath(const HeldDirectory& dir, const std::string& relative,
                                                   const std::string& content);

// The content of the symbolic link `relative` below `dir` (never resolved), read relative to a
// descriptor of its parent reached as above (readlinkat, which never follows the last component): a
// component on the way swapped for a link fails the read (`through_link`) instead of leading it to a
// link outside the tree. The observer sees the open of the parent and the read of `dir.path` + "/" +
// `relative`.
[[nodiscard]] SysResult<std::string> read_link_beneath(const HeldDirectory& dir, const std::string& relative);

// Whether an open that follows no link failed because it met one (ELOOP).
[[nodiscard]] bool through_link(const SysError& error);

}  // namespace platform
