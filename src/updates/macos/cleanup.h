// Deleting what a confirmed swap left behind: the old bundle and the journal that permitted its deletion.
#pragma once

#include <string>

#include "updates/error.h"

namespace updates::macos {

// Deletes the old bundle "previous.app" of a confirmed swap in `directory`. It is first renamed, durably,
// to a discarded name of its own and only then taken apart. UPDATE_CLEANUP_FAILED or UPDATE_SYNC_FAILED.
[[nodiscard]] Result<void> discard_previous(const std::string& directory);

// Best-effort removal of old bundles whose discarding was interrupted. They only ever come from a
// "previous.app" that a confirmed start had already superseded, so nothing can need them any more; one
// that cannot be removed now is left for a later run and never fails this one.
void sweep_discarded(const std::string& directory);

// Best-effort removal of the new bundles that earlier recoveries moved aside ("unconfirmed-" names), all
// but the most recent one, which may still be needed to see why that start failed. For after a later
// update has confirmed its start: a bundle that cannot be removed now is left for the next one and never
// fails this one. Nothing else in the directory is touched.
void sweep_unconfirmed(const std::string& directory);

// Deletes the leftovers of a confirmed swap in a work directory: "previous.app" and then
// "replace.complete". Nothing to do without "replace.complete".
[[nodiscard]] Result<void> finish_completed(const std::string& directory);

}  // namespace updates::macos
