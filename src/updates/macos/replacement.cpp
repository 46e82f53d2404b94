#include "updates/macos/replacement.h"

#include "platform/files.h"
#include "platform/system.h"
#include "updates/build_config.h"
#include "updates/json.h"
#include "updates/macos/base.h"
#include "updates/macos/cleanup.h"
#include "updates/macos/journal.h"
#include "updates/macos/work_directory.h"
#include "updates/path.h"
#include "updates/storage/directories.h"
#include "updates/storage/durable.h"
#include "updates/storage/lock.h"
#include "updates/text.h"
#include "updates/verification/candidate.h"
#include "updates/verification/code_signing.h"
#include "updates/verification/release.h"

namespace updates::macos {

namespace {

// The directory part of an absolute path ("/" for a name directly under the root).
std::string parent_of(const std::string& file) { return path::parent(file).value_or("/"); }

// Read, write and execute for owner, group and others. Set-id and sticky bits are never carried over:
// nothing in a bundle needs them, and the tree checks refuse them on files.
constexpr unsigned kPermissionBits = 0777;

// Gives the candidate's root the permission bits of the bundle it replaces. The candidate was built
// private (or however the application staged it), and the swap keeps a directory's mode; without this,
// an update in a folder shared by several users would leave an application only its owner can open.
// The change is forced to stable storage here, because the swap's own synchronisations cover only the
// entries of the two folders it renames between, never the moved directory's own inode.
// UPDATE_DIRECTORY_UNAVAILABLE, UPDATE_WRITE_FAILED or UPDATE_SYNC_FAILED.
Result<void> adopt_permissions(const std::string& candidate, const std::string& destination) {
  using platform::Open;
  const auto old = platform::status(destination, platform::Follow::NO);
  if (!old) return fail(Code::DIRECTORY_UNAVAILABLE, old.error());
  const unsigned bits = old->mode & kPermissionBits;
  // Through one descriptor of the real directory: no link swapped in meanwhile can redirect the change.
  auto root = platform::open_file(candidate, Open::READ | Open::DIRECTORY | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!root) return fail(Code::WRITE_FAILED, root.error());
  const auto st = platform::status(root->get());
  if (!st) return fail(Code::WRITE_FAILED, st.error());
  if (st->mode == bits) return {};  // nothing changes, so there is nothing to make durable
  TRY(checked(Code::WRITE_FAILED, platform::change_mode(root->get(), bits)));
  TRY(checked(Code::SYNC_FAILED, platform::full_sync(root->get())));
  TRY(checked(Code::SYNC_FAILED, root->close()));
  return {};
}

}  // namespace

// ---- Opening --------------------------------------------------------------------------------------

Result<Replacement> Replacement::open(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail(Code::APP_PATH_INVALID);
  // Trailing slashes name the same directory; the last component is the text before them.
  const std::string_view name = path::last_component(path);
  if (name.empty()) return fail(Code::APP_PATH_INVALID);  // the root itself
  if (!is_bundle_name(name)) return fail(Code::APP_PATH_INVALID);

  const auto resolved = platform::real_path(path::parent(path).value_or("/"));
  if (!resolved) return fail(Code::DIRECTORY_UNAVAILABLE, resolved.error());

  // Both names come from the resolved parent, so every path that leads to the same folder reaches the
  // same work directory and journal.
  std::string destination = path::join(*resolved, name);
  std::string directory = path::join(*resolved, work_directory_name(destination));

  if (auto made = platform::make_directory(directory, 0777); !made && !made.error().already_exists()) {
    return fail(Code::DIRECTORY_NOT_WRITABLE, made.error());
  }
  TRY(storage::require_real_directory(directory));
  TRY(checked(Code::DIRECTORY_NOT_WRITABLE, platform::change_mode(directory, 0700)));

  // Never waited for: a second updater on the same bundle gives up at once.
  platform::UniqueFd lock = TRY_VALUE(storage::lock(path::join(directory, kLock)));
  return Replacement(std::move(destination), std::move(directory), std::move(lock));
}

Result<bool> Replacement::pending() const {
  auto found = platform::exists(path::join(directory_, kPending));
  if (!found) return fail(Code::RECOVERY_REQUIRED, found.error());
  return *found;
}

// ---- Freeing the work directory of a confirmed swap ----------------------------------------------

Result<void> Replacement::prepare_next(const package::VerifiedPackage& package) {
  if (TRY_VALUE(pending())) return fail(Code::RECOVERY_REQUIRED);
  sweep_discarded(directory_);
  const std::string previous = path::join(directory_, kPrevious);
  // An old bundle that cannot be looked at can be neither kept track of nor freed.
  const auto kept = platform::exists(previous);
  if (!kept) return fail(Code::CLEANUP_FAILED, kept.error());
  if (!*kept) return {};

  // "previous.app" is deleted only on the word of a valid "replace.complete": without it the old
  // bundle may still be needed to roll back.
  auto complete = journal_holds_line(path::join(directory_, kComplete));
  if (!complete) return fail(Code::RECOVERY_REQUIRED, complete.error());
  if (!*complete) return fail(Code::RECOVERY_REQUIRED);

  TRY(supported_base(destination_, package));

  // What is about to be deleted must be a signed bundle of this product.
  TRY(storage::require_real_directory(previous));
  const verification::Release release =
      TRY_VALUE(verification::load_release(previous, build::kTarget, verification::installed_release_keys()));
  if (!verification::is_product(release, package.description.productId)) return fail(Code::RECOVERY_INVALID);
  TRY(verification::verify_platform(previous, build::kTarget, release));

  // Durable as a discarded name before the journal that permits its deletion goes.
  TRY(discard_previous(directory_));
  TRY(checked(Code::CLEANUP_FAILED, platform::remove_file(path::join(directory_, kComplete))));
  TRY(storage::sync_directory(directory_));
  return {};
}

Result<void> Replacement::cleanup_completed(const package::VerifiedPackage& package) {
  if (TRY_VALUE(pending())) return fail(Code::RECOVERY_REQUIRED);
  const staging::CancelFlag never_set{false};
  TRY(verification::verify_release(destination_, package.description, never_set));
  return finish_completed(directory_);
}

// ---- The swap -------------------------------------------------------------------------------------

Result<void> Replacement::install(const package::VerifiedPackage& package, const staging::CancelFlag& cancel) {
  TRY(prepare_next(package));
  const std::string previous = path::join(directory_, kPrevious);
  const std::string candidate = path::join(directory_, kCandidate);
  // Swapped only over a work directory known to hold neither journal nor old bundle: a state that
  // cannot be told is refused like a pending one.
  if (TRY_VALUE(pending())) return fail(Code::RECOVERY_REQUIRED);
  const auto kept = platform::exists(previous);
  if (!kept) return fail(Code::RECOVERY_REQUIRED, kept.error());
  if (*kept) return fail(Code::RECOVERY_REQUIRED);

  TRY(storage::require_real_directory(destination_));
  TRY(supported_base(destination_, package));
  TRY(storage::require_real_directory(candidate));
  // The last proof before the swap holds every member to the mode it is installed with, so nothing
  // another account could write into becomes the application.
  TRY(verification::verify_release(candidate, package.description, cancel, staging::ModeCheck::EXACT));

  const std::string_view name = path::last_component(destination_);
  if (!text::is_utf8(name)) return fail(Code::APP_PATH_INVALID);

  // Durable before the journal exists: from the journal's commit point on, the candidate may become the
  // installed bundle at any moment, and it must then be openable by everyone the old one was.
  TRY(adopt_permissions(candidate, destination_));

  // Nothing has been claimed yet. A crash while writing the destination record leaves at worst a
  // partial record that no journal points at; the next install rewrites it.
  TRY(write_destination_record(directory_, name));

  // The journal's content is durable before its name exists, so "replace.pending" is either absent or
  // whole; a crash before the directory synchronisation below may lose the name, which is harmless
  // because nothing has moved yet.
  TRY(create_pending_journal(directory_));

  // COMMIT POINT of the journal: once the work directory is synchronised, "replace.pending" and the
  // destination record survive any crash. Every later crash leaves a pending state (Journaled, Moved
  // aside, Installed unconfirmed) that recovery resolves by putting the old release back.
  TRY(storage::sync_directory(directory_));

  // Moved aside: the destination is empty and "previous.app" holds the old release.
  TRY(checked(Code::REPLACE_FAILED, platform::rename_entry(destination_, previous)));

  // Installed, unconfirmed. If the candidate cannot be moved in, put the old release back now rather
  // than leaving the destination empty.
  if (auto moved_in = platform::rename_entry(candidate, destination_); !moved_in) {
    TRY(recover(package));
    return fail(Code::REPLACE_FAILED, moved_in.error());
  }

  // Both renames are durable once both directories are synchronised; until then a crash may show
  // either pending state, and recovery handles both.
  TRY(storage::sync_directory(parent_of(destination_)));
  TRY(storage::sync_directory(directory_));
  return {};
}

Result<void> Replacement::confirm_started() {
  // The swap is made final only while the old bundle is known to be there to delete; when that cannot
  // be told, the journal stays pending and recovery keeps the old release.
  const auto kept = platform::exists(path::join(directory_, kPrevious));
  if (!kept) return fail(Code::CONFIRMATION_FAILED, kept.error());
  if (!*kept) return fail(Code::CONFIRMATION_INVALID);
  if (auto renamed = platform::rename_entry(path::join(directory_, kPending), path::join(directory_, kComplete));
      !renamed) {
    return fail(Code::CONFIRMATION_FAILED, renamed.error());
  }
  // COMMIT POINT of the swap: once this synchronisation returns, "replace.complete" stands in place of
  // "replace.pending" and the new release is final. A crash before it may leave "replace.pending", and
  // recovery then rolls back to the old release, which is still whole in "previous.app".
  TRY(storage::sync_directory(directory_));
  TRY(finish_completed(directory_));
  // A later release has started: of the bundles that earlier failed starts left aside, only the most
  // recent may still be wanted.
  sweep_unconfirmed(directory_);
  return {};
}

// ---- Recovery -------------------------------------------------------------------------------------

Result<void> Replacement::recover(const package::VerifiedPackage& package) {
  // Only a journal the system reports as missing means there is nothing to recover. A journal that
  // cannot be looked at may stand for a half-done swap: reporting success would leave it unresolved.
  const std::string pending_path = path::join(directory_, kPending);
  const auto journaled = platform::exists(pending_path);
  if (!journaled) return fail(Code::RECOVERY_FAILED, journaled.error());
  if (!*journaled) return {};

  auto holds = journal_holds_line(pending_path);
  if (!holds) return fail(Code::RECOVERY_INVALID, holds.error());
  if (!*holds) return fail(Code::RECOVERY_INVALID);

  const std::string previous = path::join(directory_, kPrevious);
  const auto begun = platform::exists(previous);
  if (!begun) return fail(Code::RECOVERY_FAILED, begun.error());
  if (*begun) {
    // The swap had begun: whatever stands at the destination is untrusted and is kept aside, and the
    // old release goes back.
    TRY(storage::require_real_directory(previous));
    TRY(supported_base(previous, package));
    const auto occupied = platform::exists(destination_);
    if (!occupied) return fail(Code::RECOVERY_FAILED, occupied.error());
    if (*occupied) {
      TRY(storage::require_real_directory(destination_));
      const std::string aside = path::join(directory_, "unconfirmed-" + platform::uuid_v4() + ".app");
      TRY(checked(Code::RECOVERY_FAILED, platform::rename_entry(destination_, aside)));
    }
    // A crash between the two renames leaves the destination empty with "previous.app" present: the
    // Moved aside state, which the next recovery resolves like any other.
    TRY(checked(Code::RECOVERY_FAILED, platform::rename_entry(previous, destination_)));
    // Both renames changed both directories. With only the destination's folder synchronised, a power
    // cut could keep the journal's removal below and lose the work directory's side of the renames:
    // "previous.app" without any journal, which nothing can resolve.
    TRY(storage::sync_directory(parent_of(destination_)));
    TRY(storage::sync_directory(directory_));
  } else {
    // Nothing had moved: the bundle in place must still be the old release.
    TRY(storage::require_real_directory(destination_));
    TRY(supported_base(destination_, package));
  }

  // The old release is durably in place; only now may the journal go. A crash before the removal is
  // durable repeats this recovery, which finds the old release in place and drops the journal.
  TRY(checked(Code::RECOVERY_FAILED, platform::remove_file(pending_path)));
  TRY(storage::sync_directory(directory_));
  return {};
}

}  // namespace updates::macos
