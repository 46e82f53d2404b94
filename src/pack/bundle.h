// What the release tool checks of a bundle where it is typed, before any command works on it: that it
// is an application bundle of this product, and that its release file says what the command is told.
// A mistake found here costs the release maker one message; found on a user's machine it costs an
// update.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pack/pack.h"
#include "updates/verification/release.h"

namespace pack {

// The application's bundle identifier and main executable, as Info.plist must name them.
inline constexpr std::string_view kBundleIdentifier = "com.tolmir.orvandelle";
inline constexpr std::string_view kExecutableName = "Orvandelle";
inline constexpr std::string_view kMainExecutable = "Contents/MacOS/Orvandelle";

// `bundle` is a real directory with Contents/Info.plist naming kBundleIdentifier and kExecutableName,
// and the main executable is a regular file reached through real directories. The message names the
// bundle and the member that is missing or wrong.
[[nodiscard]] Outcome<void> check_bundle(const std::string& bundle);

// check_bundle, then the bundle's release file, its signature verified with `public_key` (unless it
// is empty), naming
// `target`, and every protected file it lists present with the size and digest it records. Returns the
// release record.
[[nodiscard]] Outcome<updates::verification::Release> check_released_bundle(const std::string& bundle,
                                                                            std::string_view target,
                                                                            std::string_view public_key);

// What the new bundle must be: the release `describe` and `ship` are told it is.
struct Announced {
  std::string version;
  std::string releaseId;
  std::string productId;
};

// check_released_bundle, then the release file names `announced`'s version, release id and product.
[[nodiscard]] Outcome<updates::verification::Release> check_new_bundle(const std::string& bundle,
                                                                       std::string_view target,
                                                                       std::string_view public_key,
                                                                       const Announced& announced);

// The updater's own check of an installed bundle, its release file signed by `public_key` or, when
// only that signature fails, by one of `retired_keys`: after a key rotation the releases users have
// installed carry the old key's signature.
[[nodiscard]] updates::Result<updates::verification::Release> verify_installed(
    const std::string& bundle, std::string_view target, std::string_view public_key,
    const std::vector<std::string>& retired_keys);

// An old bundle the update applies to: check_bundle, then the updater's own check of an installed
// bundle (release file, protected files, code signature), then the product. Returns its release.
[[nodiscard]] Outcome<updates::verification::Release> check_old_bundle(
    const std::string& bundle, std::string_view target, std::string_view public_key, std::string_view product_id,
    const std::vector<std::string>& retired_keys = {});

}  // namespace pack
