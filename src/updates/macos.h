// Bundle replacement: the journaled swap of an installed bundle for a verified candidate, its
// confirmation and its recovery, and the directory guards they rely on.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "updates/error.h"
#include "updates/staging.h"

namespace updates::package {
struct VerifiedPackage;
}

namespace updates::macos {

// The one line both journal files hold.
inline constexpr std::string_view kJournalLine = "orvandelle-bundle-replacement-v1\n";

// ".orvandelle-update-" and the first 16 hex digits of the SHA-256 of the destination path.
[[nodiscard]] std::string work_directory_name(std::string_view destination);

// The open, locked journal of one bundle. Destroying it releases the lock; nothing on disk changes.
class Replacement {
 public:
  // Computes the destination and work directory of the bundle at `path`, creates the work directory
  // (0700) and takes its lock without waiting.
  [[nodiscard]] static Result<Replacement> open(const std::string& path);

  // Whether "replace.pending" exists (any failure to query counts as absent).
  [[nodiscard]] bool pending() const;

  // Frees the work directory of a confirmed earlier swap.
  [[nodiscard]] Result<void> prepare_next(const package::VerifiedPackage& package);

  // Swaps the verified "candidate.app" in under the journal; returns once the swap is durable.
  [[nodiscard]] Result<void> install(const package::VerifiedPackage& package, const staging::CancelFlag& cancel);

  // Makes a swap final after a confirmed start and deletes the old bundle.
  [[nodiscard]] Result<void> confirm_started();

  // Deletes the leftovers of a confirmed swap once the installed bundle is exactly the package.
  [[nodiscard]] Result<void> cleanup_completed(const package::VerifiedPackage& package);

  // Resolves an interrupted swap back to the old release.
  [[nodiscard]] Result<void> recover(const package::VerifiedPackage& package);

  [[nodiscard]] const std::string& destination() const { return destination_; }
  [[nodiscard]] const std::string& directory() const { return directory_; }

 private:
  Replacement(std::string destination, std::string directory, platform::UniqueFd lock)
      : destination_(std::move(destination)), directory_(std::move(directory)), lock_(std::move(lock)) {}

  std::string destination_;
  std::string directory_;
  platform::UniqueFd lock_;
};

// Whether `bundle` holds a signed darwin-arm64 release of a version this package applies to.
[[nodiscard]] Result<void> supported_base(const std::string& bundle, const package::VerifiedPackage& package);

// Deletes the leftovers of a confirmed swap in a work directory.
[[nodiscard]] Result<void> finish_completed(const std::string& directory);

// The destination of the one interrupted swap whose work directory lies in `directory`.
[[nodiscard]] Result<std::string> recovery_destination(const std::string& directory);

}  // namespace updates::macos
