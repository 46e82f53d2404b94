// Directories that live exactly as long as one run: the update data directory and the launch folder.
//
// Whatever moment a run ends at, its directory must not outlive the next run, and no run may take a
// live run's directory for a leftover. Both follow from one rule: a directory stands under its public
// name ("<prefix><uuid>") only while its run lock is held or after its run has ended. It is made under a
// private name that carries the maker's process identifier and start ("<prefix><uuid>.pid-<pid>-<start>"),
// its lock is taken there, and only then is it renamed into place; on the way out it is renamed back
// before anything inside it goes. So a leftover is always recognisable:
//   - a public name whose run lock is free: its run has ended (a live run holds it from before the name
//     appeared to after it was gone);
//   - a private name whose process no longer exists (none has that identifier, or the one that has it
//     started at another time): its maker has ended.
// A directory of an earlier version of the updater under the public name without a run lock, or with one
// that was never marked as held, may still be in the middle of that version's creation (it made the
// directory first and locked it afterwards, the oldest ones never): nothing can tell it from an
// abandoned one, so it is left alone.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/signals.h"
#include "updates/error.h"

namespace updates::storage {

// The lock inside a run directory, held by its run for as long as the run lives. Its content is the
// marker below, then the run's record (what a reclaimer needs to judge the leftover).
inline constexpr std::string_view kRunLockFile = "run.lock";
inline constexpr std::string_view kRunLockMarker = "held\n";

// The codes a creation fails with: `create` when the directory cannot be made or put in place, `lock`
// when its run lock cannot be created, taken or marked.
struct RunDirectoryCodes {
  Code create;
  Code lock;
};

// One run directory and the duty to remove it. While the object lives the directory stands at `path()`
// with its run lock held; destroying it removes the directory with everything in it. A process that ends
// by SIGTERM, SIGINT or SIGHUP meanwhile removes it on its way out (the handler is armed before the
// directory is made); one that is killed outright leaves it to the next run's `reclaim_abandoned`.
class RunDirectory {
 public:
  // Makes "<prefix><random uuid>" in `parent`, owner only, holding its run lock with `record` in it.
  // `members` are the names of the files the run will put into it, removed on a terminating signal.
  // On failure nothing is left behind.
  [[nodiscard]] static Result<RunDirectory> create(const std::string& parent, std::string_view prefix,
                                                   std::span<const std::string_view> members,
                                                   std::string_view record, RunDirectoryCodes codes);

  RunDirectory() = default;
  RunDirectory(RunDirectory&& other) noexcept;
  RunDirectory& operator=(RunDirectory&& other) noexcept;
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  // Removes the directory recursively and ignores every error; a symbolic link found at the path is
  // removed as a link, never followed.
  ~RunDirectory();

  // Leaves the directory in place for good: from now on it is a leftover of this run like any other,
  // which `reclaim_abandoned` judges once the run has ended. Its lock is released.
  void keep();

  // The directory's public path.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void remove();

  std::string path_;      // empty once moved from: nothing to remove
  std::string private_;   // the name it was made under and goes back to before it is taken apart
  platform::UniqueFd lock_;
  platform::TerminationCleanup on_termination_;
};

// Told the record of a leftover whose run has ended; true keeps the leftover for now.
using KeepLeftover = std::function<bool(std::string_view record)>;

// Removes from `parent` the run directories named with `prefix` whose runs have ended (see above),
// except those `keep` keeps. Best effort: a leftover that cannot be judged or removed now is tried again
// by the next run. Never follows a symbolic link, and never touches another user's directory.
void reclaim_abandoned(const std::string& parent, std::string_view prefix, const KeepLeftover& keep = {});

}  // namespace updates::storage
