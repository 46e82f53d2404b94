// Bundle replacement: the journaled swap of an installed bundle for a verified candidate, and its
// confirmation.
//
// The promise: whatever moment a crash, a power cut or a failed start strikes, the destination holds the
// old release or the new one, or it is empty while "previous.app" and a durable "replace.pending" say how
// to put the old one back. Every change that recovery depends on is made durable (file data with a full
// synchronisation, directory entries with a synchronisation of their directory) before the next change
// that relies on it.
#pragma once

#include <string>

#include "platform/fd.h"
#include "updates/error.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"

namespace updates::macos {

// The open, locked journal of one bundle. Destroying it releases the lock; nothing on disk changes.
class Replacement {
 public:
  // Computes the destination and work directory of the bundle at `path`, creates the work directory
  // (0700) and takes its lock without waiting.
  [[nodiscard]] static Result<Replacement> open(const std::string& path);

  // Whether "replace.pending" exists. Only "not found" means no swap is pending: when the journal
  // cannot be queried, a swap may be half done, so this fails with UPDATE_RECOVERY_REQUIRED and nothing
  // but a recovery may act on the bundle.
  [[nodiscard]] Result<bool> pending() const;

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

}  // namespace updates::macos
