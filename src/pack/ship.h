// One command from the new bundle and its old bundles to a checked release: the new bundle's release
// file and seal, the description over every old bundle, the blob archive, the description with the
// archive's real size and digest, the envelope, and a rehearsal of the update from each old bundle.
// Each step is a function of its own, so a step can go between two of them (a patch per old bundle,
// made between the description and the archive).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "pack/rehearsal.h"
#include "updates/verification/release.h"

namespace pack {

struct ShipOptions {
  std::string newBundle;
  std::vector<std::string> oldBundles;
  std::string output;  // the folder the release is written to
  std::string productId;
  std::string version;
  std::string releaseId;
  std::string channel;  // empty: from the version
  std::string target = "darwin-arm64";
  std::string archiveUrl;
  std::string requirement;         // the code-signing requirement the release file carries
  std::vector<std::string> files;  // protected files (default: write_release's)
  // The new bundle already carries its release file and its code signature (on macOS: release, then
  // codesign, then ship): they are checked, not written.
  bool released = false;
  bool force = false;  // replace output files that exist
  // Keys that signed the old bundles' release files before a key rotation (never the new bundle's).
  std::vector<std::string> retiredKeys;
  // Files the old bundles hold in another version travel as patches against them where that is
  // smaller than the whole content (pack/delta.h); false writes whole contents only.
  bool delta = true;
};

// What ship tells as it goes: each file written, and the archive's progress (0 to 1).
struct ShipReport {
  std::function<void(const std::string&)> wrote;
  std::function<void(double)> progress;
};

// The files ship writes into the output folder.
inline constexpr std::string_view kShipDescription = "description.json";
inline constexpr std::string_view kShipArchive = "update.zip";
inline constexpr std::string_view kShipEnvelope = "update.json";

// The steps, in the order ship takes them.

// Every old bundle checked as the updater checks an installed bundle of this product; their versions,
// in order. Two old bundles of one version are refused: reuse is judged per version.
[[nodiscard]] Outcome<std::vector<std::string>> old_versions(const std::vector<std::string>& old_bundles,
                                                             std::string_view target, std::string_view public_key,
                                                             std::string_view product_id,
                                                             const std::vector<std::string>& retired_keys = {});

// The new bundle's release file and stand-in seal, written and then checked against what it is told.
[[nodiscard]] Outcome<void> release_new_bundle(const ShipOptions& options, const SecretKey& key,
                                               const ShipReport& report);

// The draft description (what `write_archive` takes), over every old bundle.
[[nodiscard]] Outcome<std::string> draft_description(const ShipOptions& options,
                                                     const std::vector<std::string>& from_versions);

// The description with the archive's real size and digest, proven against the archive.
[[nodiscard]] Outcome<std::string> final_description(const ShipOptions& options,
                                                     const std::vector<std::string>& from_versions,
                                                     const std::string& archive);

// All of it, ending with the rehearsal from every old bundle.
[[nodiscard]] Outcome<std::vector<Rehearsed>> ship(const ShipOptions& options, const SecretKey& key,
                                                   const ShipReport& report);

}  // namespace pack
