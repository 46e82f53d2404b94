// The release tool's patches: for each file of a new release that the installed releases do not
// already hold, a zstd patch against the file each old release has at that path (or, for a file added
// under a name that differs from a removed one only in its version numbers, at the old name). A patch
// is made at a high level with a window long enough to reach back over the whole base, applied to its
// base at once with the updater's own decoder and kept only when that gives the new file's digest; a
// content's patches are kept only when every old release the description updates from has one and all
// of them together are smaller than the content deflated whole, and then the whole content is left out
// of the archive. A file more than `kMaxPatchGrowth` larger than its base travels whole: the updater's
// memory bound rests on that margin. The files signing writes (the release file, its signature, the
// code signature) always travel whole: a bundle signed again holds other bytes there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack.h"
#include "updates/package/description.h"
#include "updates/staging/patches.h"

namespace pack {

struct DeltaOptions {
  int level = 19;  // zstd's highest level without --ultra; with the long window it finds what moved
};

// One patch, with its bytes.
struct MadePatch {
  updates::staging::Patch record;  // as the archive's index lists it
  std::string bytes;
};

struct DeltaPlan {
  std::vector<MadePatch> patches;
  std::vector<std::string> omitted;  // contents whose whole blob the archive leaves out
  std::uint64_t wholeBytes = 0;      // what those contents would take deflated (or stored) in the archive
  std::uint64_t patchBytes = 0;      // what their patches take instead
  // Why no patches were made at all, when that was decided for the whole release (empty otherwise).
  std::string skipped;
};

// The patches of `bundle` (described by `description`) against `old_bundles`. Old bundles that leave a
// version of "fromVersions" without its bundle make no patches (`skipped` says which): the whole
// content must stay for the users of that version.
[[nodiscard]] Outcome<DeltaPlan> plan_deltas(const std::string& bundle,
                                             const updates::package::Description& description,
                                             const std::vector<std::string>& old_bundles,
                                             const DeltaOptions& options = {});

// The archive's index "patches.json" for `plan`: compact, members as the updater decodes them.
[[nodiscard]] std::string patch_index_text(const DeltaPlan& plan);

// A patch that makes `target` from `base`: one zstd frame with its content size and a window of
// 2^`window_log` bytes.
[[nodiscard]] Outcome<std::string> make_patch(std::string_view base, std::string_view target, unsigned window_log,
                                              int level);

// The smallest window that reaches from the end of `target` back to the start of `base`, or 0 when
// that is above what the updater accepts.
[[nodiscard]] unsigned window_log_for(std::uint64_t base_size, std::uint64_t target_size);

// Whether `added` differs from `removed` only in the digits of its version numbers
// ("lib-1.2.3.node" and "lib-1.10.0.node"); paths that are equal are not.
[[nodiscard]] bool differs_only_in_version(std::string_view added, std::string_view removed);

}  // namespace pack
