// Building the candidate: the new release as a fresh tree beside the installed bundle, from files
// reused out of the installed bundle and blobs out of the archive, every byte proven against the
// signed description while it is written, the finished tree proven again as a whole.
#pragma once

#include <string>

#include "updates/error.h"
#include "updates/package/description.h"
#include "updates/staging/archive.h"
#include "updates/staging/cancel.h"
#include "updates/staging/tree.h"

namespace updates::package {
struct Description;
}

namespace updates::staging {

// Builds `candidate` (which must not exist; its parent must, outside the installed bundle) as the
// release `description` names, then proves it with `verify_tree`. Nothing is created before the
// archive at `archive` has been proven whole and its names are exactly the blobs needed. The staging
// root is private (0700) while it is built and ends with the installed bundle's permission bits, files
// at 0755 or 0644, whatever the file creation mask. The installed bundle is only read. On failure the partly built candidate stays for the caller to remove.
[[nodiscard]] Result<void> reconstruct(const std::string& installed, const std::string& candidate,
                                       const std::string& archive, const package::Description& description,
                                       const CancelFlag& cancel, const Progress& progress);

}  // namespace updates::staging
