// The modes every member of a bundle the updater installs ends with, whoever built it and under
// whatever file creation mask: directories 0755, files 0755 or 0644 as the description's `executable`
// says. No other account may add, remove or replace anything in the installed application, and
// everyone the old bundle let open it can open the new one. The bundle's top directory is left to the
// swap, which gives it the permission bits of the bundle it replaces.
#pragma once

#include <string>

#include "updates/error.h"
#include "updates/package/description.h"

namespace updates::staging {

inline constexpr unsigned kDirectoryMode = 0755;
inline constexpr unsigned kExecutableMode = 0755;
inline constexpr unsigned kPlainMode = 0644;

// The mode a file entry ends with.
[[nodiscard]] constexpr unsigned file_mode(bool executable) { return executable ? kExecutableMode : kPlainMode; }

// Brings every directory and file that `description` lists below `root` to its mode, each through a
// descriptor of the member itself opened below the held root through no link (helper mode's candidate,
// which the application built). Links and the root are left as they are. Nothing is made durable here:
// the caller's barrier covers the changes. The codes of `open_member` and `read_member`, or
// UPDATE_WRITE_FAILED when a mode cannot be changed.
[[nodiscard]] Result<void> bring_to_modes(const std::string& root, const package::Description& description);

}  // namespace updates::staging
