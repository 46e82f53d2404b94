#include "updates/helper/application.h"

#include <array>
#include <charconv>
#include <chrono>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updates/build_config.h"
#include "updates/helper/ready_record.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/path.h"
#include "updates/staging/cancel.h"
#include "updates/staging/modes.h"
#include "updates/storage/bounded.h"
#include "updates/storage/durable.h"
#include "updates/storage/run_directory.h"
#include "updates/text.h"
#include "updates/verification/candidate.h"
#include "updates/verification/installed.h"

namespace updates::helper {

namespace {

constexpr std::string_view kExecutable = "Contents/MacOS/Orvandelle";
constexpr std::string_view kLaunchPrefix = "orvandelle-launch-";
constexpr std::string_view kReadyFile = "window-ready.json";
constexpr const char* kReadyVariable = "ORVANDELLE_LAUNCH_READY_FILE";
// An Electron binary started with these would run as plain Node or with injected options instead of as
// the application; a relaunch must never inherit them from whoever started the updater.
constexpr std::array<const char*, 2> kRemovedVariables = {"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS"};

constexpr std::chrono::seconds kStartDeadline{120};
constexpr std::chrono::milliseconds kPollInterval{200};

// How a path is compared with the bundle prefix: resolved where possible, as text.
std::string comparable(const std::string& file) {
  return text::to_utf8_lossy(platform::real_path(file).value_or(file));
}

// The application of a bundle, started without the variables that would turn it into something else.
platform::SpawnOptions application(const std::string& bundle) {
  platform::SpawnOptions options;
  options.program = path::join(bundle, kExecutable);
  for (const char* name : kRemovedVariables) options.unset_environment.emplace_back(name);
  return options;
}

// The work directory of `bundle`, named as the replacement names it: from the resolved parent.
std::string work_directory_of(const std::string& bundle) {
  const std::string parent = path::parent(bundle).value_or("/");
  const std::string resolved = platform::real_path(parent).value_or(parent);
  return path::join(resolved, macos::work_directory_name(path::join(resolved, path::last_component(bundle))));
}

// The record of a launch folder: which bundle it started, by its root's identity, which a rename keeps,
// and the work directory that holds the bundle once recovery has moved it aside. "<device> <inode>",
// a line feed, then the work directory's path to the end (any bytes but NUL).
std::string launch_record(const platform::FileStatus& bundle, const std::string& work) {
  return std::to_string(bundle.device) + " " + std::to_string(bundle.inode) + "\n" + work;
}

struct LaunchRecord {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string work;
};

std::optional<LaunchRecord> read_launch_record(std::string_view text) {
  LaunchRecord record;
  const char* const end = text.data() + text.size();
  auto [after_device, e1] = std::from_chars(text.data(), end, record.device);
  if (e1 != std::errc() || after_device == end || *after_device != ' ') return std::nullopt;
  auto [after_inode, e2] = std::from_chars(after_device + 1, end, record.inode);
  if (e2 != std::errc() || after_inode == end || *after_inode != '\n') return std::nullopt;
  record.work.assign(after_inode + 1, end);
  if (record.work.empty() || record.work.front() != '/') return std::nullopt;
  return record;
}

// Whether the entry at `path` is the bundle of `record`; nullopt when that cannot be told.
std::optional<bool> is_launched_bundle(const std::string& path, const LaunchRecord& record) {
  const auto st = platform::status(path, platform::Follow::NO);
  if (!st) return st.error().not_found() ? std::optional<bool>(false) : std::nullopt;
  return st->type == platform::FileType::DIRECTORY && st->device == record.device && st->inode == record.inode;
}

// A launch folder whose run has ended stays while the start it belongs to may still be looked into:
// while its swap is pending (the new release may still be running, or starting), and then for as long
// as recovery's "unconfirmed-" copy of that bundle is kept. Whatever cannot be told keeps it.
bool launch_still_wanted(std::string_view text) {
  const auto record = read_launch_record(text);
  if (!record) return false;
  const auto pending = platform::exists(path::join(record->work, macos::kPending));
  if (!pending || *pending) return true;
  auto entries = platform::list_directory(record->work);
  if (!entries) return !entries.error().not_found();
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.name.starts_with(macos::kUnconfirmedPrefix) || !entry.name.ends_with(macos::kUnconfirmedSuffix)) continue;
    const auto kept = is_launched_bundle(path::join(record->work, entry.name), *record);
    if (!kept || *kept) return true;
  }
  return false;
}

// Whether `a` and `b` lead to the same directory entry once resolved.
bool same_resolved(const std::string& a, const std::string& b) {
  const auto real_a = platform::real_path(a);
  const auto real_b = platform::real_path(b);
  return real_a && real_b && path::same_path(*real_a, *real_b);
}

}  // namespace

Result<void> ensure_stopped(const std::string& bundle) {
  const std::string prefix = comparable(bundle) + "/";
  for (const platform::ProcessInfo& process : platform::process_table()) {
    if (process.executable.empty()) continue;  // its path could not be read
    if (comparable(process.executable).starts_with(prefix)) return fail(Code::APPLICATION_RUNNING);
  }
  return {};
}

void reclaim_launch_folders() {
  storage::reclaim_abandoned(platform::user_temp_dir(), kLaunchPrefix, launch_still_wanted);
}

Result<Launch> launch_and_confirm(const std::string& bundle, const platform::Waiting& waiting) {
  const auto started = platform::status(bundle, platform::Follow::NO);
  if (!started) return fail(Code::RESTART_FAILED, started.error());
  // Only the user's own processes may write into the launch directory: a ready record planted by
  // anyone else would make an application that never started count as confirmed.
  static constexpr std::string_view kMembers[] = {kReadyFile};
  storage::RunDirectory launch = TRY_VALUE(storage::RunDirectory::create(
      platform::user_temp_dir(), kLaunchPrefix, kMembers, launch_record(*started, work_directory_of(bundle)),
      {.create = Code::RESTART_FAILED, .lock = Code::RESTART_FAILED}));
  const std::string ready = path::join(launch.path(), kReadyFile);

  platform::SpawnOptions options = application(bundle);
  options.set_environment.emplace_back(kReadyVariable, ready);
  // Not started: nothing will ever write into the folder, which goes with the run.
  auto child = platform::spawn(options);
  if (!child) return fail(Code::RESTART_FAILED, child.error());

  const auto deadline = waiting.now() + kStartDeadline;
  for (;;) {
    // The process first, then the record: an application that confirms and exits at once has still
    // confirmed, and once it is seen ended, whatever it wrote is there to read. The other order misses
    // a record written between the two looks and takes a good start for a failed one.
    const auto ended = child->try_wait();
    if (auto record = storage::bounded(ready, kMaxReadyRecord); record && confirms(*record, child->pid())) {
      return Launch::CONFIRMED;  // the folder goes with the run
    }
    // A start that did not confirm keeps its folder for as long as its bundle is kept (the next runs
    // reclaim it with the bundle): the application may still write there.
    if (!ended) {
      launch.keep();
      return Launch::NOT_CONFIRMED;
    }
    if (ended->has_value()) {
      // It ended without confirming. If some other process of the bundle still runs (the application
      // handed itself over to it), the start may yet be real; the swap then stays pending.
      launch.keep();
      if (ensure_stopped(bundle)) return fail(Code::RESTART_FAILED);
      return Launch::NOT_CONFIRMED;
    }
    if (waiting.now() >= deadline) {
      launch.keep();
      return Launch::NOT_CONFIRMED;
    }
    waiting.sleep(kPollInterval);
  }
}

void launch_installed(const Request& request, std::string_view target) {
  // Only the release that ran before the update is started again; whatever else is in place now (a
  // new release after a failed install, a damaged bundle) stays as it is.
  const auto release = verification::verify_installed(request.destination, target);
  if (!release || !verification::is_installed(*release, target, build::kProductId, request.currentVersion)) return;
  // The old release is started as it was, not asked to confirm: an inherited ready-file path would make it
  // believe it was, and keep that path for its whole life.
  platform::SpawnOptions options = application(request.destination);
  options.unset_environment.emplace_back(kReadyVariable);
  // Started and left to itself: the updater never waits for the application to end.
  (void)platform::spawn(options);
}

Result<void> install_and_launch(const Request& request, const package::VerifiedPackage& package,
                                const platform::Waiting& waiting) {
  const std::string_view target = package.description.target;
  const staging::CancelFlag never_cancelled{false};
  TRY(ensure_stopped(request.destination));
  if (auto verified = verification::verify_release(request.candidate, package.description, never_cancelled);
      !verified) {
    launch_installed(request, target);
    return std::unexpected(verified.error());
  }

  // Held from here through the launch and the wait, so no other updater touches this bundle meanwhile.
  macos::Replacement replacement = TRY_VALUE(macos::Replacement::open(request.destination));

  // Only the candidate staged in this bundle's own work directory is swapped in: the one that was
  // verified above is the one the swap renames.
  const std::string candidate = path::join(replacement.directory(), macos::kCandidate);
  if (!same_resolved(candidate, request.candidate)) return fail(Code::CANDIDATE_INVALID);

  // The application built the candidate under its own file creation mask: every directory and file is
  // brought to the mode the updater installs with, before the barrier below makes the changes durable
  // and before the swap's last proof holds the candidate to them.
  if (auto brought = staging::bring_to_modes(candidate, package.description); !brought) {
    launch_installed(request, target);
    return std::unexpected(brought.error());
  }

  // The application built the candidate, and nothing says its writes reached the disk. The swap makes
  // durable only the candidate's name; once the start is confirmed the old bundle is deleted, so every
  // file and directory of the new one must be durable before it is swapped in: each file written out,
  // then one barrier for them all.
  if (auto synced = storage::write_out_tree(candidate); !synced) {
    launch_installed(request, target);
    return std::unexpected(synced.error());
  }

  if (auto installed = replacement.install(package, never_cancelled); !installed) {
    launch_installed(request, target);
    return std::unexpected(installed.error());
  }

  const Result<Launch> launched = launch_and_confirm(request.destination, waiting);
  if (launched) {
    if (*launched == Launch::CONFIRMED) {
      TRY(replacement.confirm_started());
      // The confirmation swept the bundles of earlier failed starts aside: their launch folders go too.
      reclaim_launch_folders();
      return {};
    }
    // The new release may still be starting; the next run of either flow rolls back if it never does.
    return fail(Code::RESTART_NOT_CONFIRMED);
  }
  // The new release did not start. Something of the bundle still running must not be pulled away.
  if (!ensure_stopped(request.destination)) return fail(Code::APPLICATION_RUNNING);
  TRY(replacement.recover(package));
  launch_installed(request, target);
  return fail(Code::RESTART_FAILED);
}

}  // namespace updates::helper
