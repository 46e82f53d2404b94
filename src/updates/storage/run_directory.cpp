// Run directories: made under a private name, published once locked, taken back before removal.
#include "updates/storage/run_directory.h"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "updates/path.h"

namespace updates::storage {

namespace {

constexpr std::string_view kPrivateMark = ".pid-";
constexpr std::size_t kUuidLength = 36;
// More than any record a run writes; a larger run lock is not one of ours.
constexpr std::uint64_t kMaxRunLock = 4096;

// This process, as a private name names it: its identifier and when it started, so a later process
// that was given the same identifier is never taken for it.
struct Maker {
  platform::ProcessId pid = 0;
  std::uint64_t started = 0;
};

Maker this_process() {
  const platform::ProcessId pid = platform::current_process();
  return Maker{pid, platform::process_started(pid).value_or(0)};
}

// The private name of a run directory whose public path is `path`, for the process `maker`.
std::string private_name(const std::string& path, const Maker& maker) {
  return path + std::string(kPrivateMark) + std::to_string(maker.pid) + "-" + std::to_string(maker.started);
}

// Reads a whole decimal number without a sign or a leading zero.
template <typename T>
std::optional<T> decimal(std::string_view digits) {
  T value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return value;
}

// Whether the maker of a private name may still be alive: a process of its identifier runs and, where
// its start can be read, started when the maker did. One that has ended but was not reaped yet is gone.
bool may_be_alive(const Maker& maker) { return platform::may_still_run(maker.pid, maker.started); }

bool is_uuid_text(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The maker of a private name's rest ("<uuid>.pid-<pid>-<start>"), or nullopt when it is no such name.
std::optional<Maker> maker_of(std::string_view rest) {
  if (rest.size() <= kUuidLength + kPrivateMark.size() || !is_uuid_text(rest.substr(0, kUuidLength))) {
    return std::nullopt;
  }
  if (rest.substr(kUuidLength, kPrivateMark.size()) != kPrivateMark) return std::nullopt;
  const std::string_view numbers = rest.substr(kUuidLength + kPrivateMark.size());
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = decimal<platform::ProcessId>(numbers.substr(0, dash));
  const auto started = decimal<std::uint64_t>(numbers.substr(dash + 1));
  if (!pid || *pid <= 0 || !started) return std::nullopt;
  return Maker{*pid, *started};
}

// A public leftover `path`: removed when its run lock was marked as held and is free now. The lock is
// held while the directory is taken back under this process's private name, so two runs reclaiming at
// once never both work on one directory, and a reclaim cut short leaves a private name of a process
// that has ended, which the next run removes in turn.
void reclaim_public(const std::string& path, const KeepLeftover& keep) {
  using platform::Open;
  // Another user's directory does not open (owner only), and a link planted under the name fails here.
  auto dir = platform::open_file(path, Open::READ | Open::DIRECTORY | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!dir) return;
  auto lock = platform::open_at(dir->get(), std::string(kRunLockFile), Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!lock) return;  // none: an earlier version's directory, perhaps still being made; it stays
  const auto st = platform::status(lock->get());
  if (!st || st->type != platform::FileType::REGULAR) return;
  // Judged before trying the lock: an empty one may belong to an earlier version's run about to take
  // it, which must then find it free.
  if (st->size == 0) return;
  if (!platform::try_lock_exclusive(lock->get())) return;  // its run is alive
  const auto content = platform::read_up_to(lock->get(), kMaxRunLock);
  if (!content || content->size() > kMaxRunLock || !content->starts_with(kRunLockMarker)) return;
  if (keep && keep(std::string_view(*content).substr(kRunLockMarker.size()))) return;
  const std::string taken = private_name(path, this_process());
  // rename never follows a link at either name: a directory swapped for a link meanwhile moves only the
  // link, and remove_tree removes a link as a link.
  if (!platform::rename_entry(path, taken)) return;
  (void)platform::remove_tree(taken);
}

}  // namespace

Result<RunDirectory> RunDirectory::create(const std::string& parent, std::string_view prefix,
                                          std::span<const std::string_view> members, std::string_view record,
                                          RunDirectoryCodes codes) {
  // A random name: two runs at once never meet, and a leftover never collides with a new directory.
  // The random source failing aborts the process inside uuid_v4.
  const std::string path = path::join(parent, std::string(prefix) + platform::uuid_v4());
  RunDirectory made;
  made.private_ = private_name(path, this_process());

  // Armed before the directory exists, so no moment of its life is left uncovered.
  std::vector<std::string_view> names(members.begin(), members.end());
  names.push_back(kRunLockFile);
  auto cleanup = platform::TerminationCleanup::remove_on_termination(made.private_, path, names);
  if (!cleanup) return fail(codes.create, cleanup.error());
  made.on_termination_ = std::move(*cleanup);

  // Exactly this one directory, owner only; an existing entry of the name is not ours to use or remove.
  TRY(checked(codes.create, platform::make_directory(made.private_, 0700)));
  // From here the object owns the directory: every failure below removes it on the way out. Until the
  // rename it is found under the private name only.
  made.path_ = made.private_;

  using platform::Open;
  auto lock = platform::open_file(path::join(made.private_, kRunLockFile),
                                  Open::WRITE | Open::CREATE | Open::EXCLUSIVE | Open::NO_FOLLOW, 0600);
  if (!lock) return fail(codes.lock, lock.error());
  TRY(checked(codes.lock, platform::try_lock_exclusive(lock->get())));
  made.lock_ = std::move(*lock);
  TRY(checked(codes.lock, platform::write_all(made.lock_.get(), std::string(kRunLockMarker) + std::string(record))));

  // Published: from now on the public name exists only with its lock held, until the run has ended.
  TRY(checked(codes.create, platform::rename_entry(made.private_, path)));
  made.path_ = path;
  return made;
}

RunDirectory::RunDirectory(RunDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      private_(std::exchange(other.private_, {})),
      lock_(std::move(other.lock_)),
      on_termination_(std::move(other.on_termination_)) {}

RunDirectory& RunDirectory::operator=(RunDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    private_ = std::exchange(other.private_, {});
    lock_ = std::move(other.lock_);
    on_termination_ = std::move(other.on_termination_);
  }
  return *this;
}

RunDirectory::~RunDirectory() { remove(); }

void RunDirectory::keep() {
  // Kept only under its public name: a private one would be taken for abandoned as soon as this
  // process has ended.
  if (path_ == private_) return;
  path_.clear();
  on_termination_ = {};
  lock_.reset();
}

void RunDirectory::remove() {
  if (path_.empty()) {
    on_termination_ = {};
    lock_.reset();
    return;
  }
  // Best effort: a destructor has nobody to report to. Back under the private name first, the lock
  // still held: a kill during the removal leaves a private name of an ended process, never a public
  // one without its lock. remove_tree never follows a link, so a link planted at the path goes, and
  // whatever it points to stays.
  std::string doomed = path_;
  if (path_ != private_ && platform::rename_entry(path_, private_)) doomed = private_;
  (void)platform::remove_tree(doomed);
  path_.clear();
  // Only now: a signal during the removal still finishes it. The lock goes last.
  on_termination_ = {};
  lock_.reset();
}

void reclaim_abandoned(const std::string& parent, std::string_view prefix, const KeepLeftover& keep) {
  auto entries = platform::list_directory(parent);
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.name.starts_with(prefix) || entry.type != platform::FileType::DIRECTORY) continue;
    const std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    const std::string path = path::join(parent, entry.name);
    if (is_uuid_text(rest)) {
      reclaim_public(path, keep);
    } else if (const auto maker = maker_of(rest); maker && !may_be_alive(*maker)) {
      // Its maker has ended, so nothing holds it: made and not yet published, or taken back and not yet
      // removed. Another user's directory fails to open inside remove_tree.
      (void)platform::remove_tree(path);
    }
  }
}

}  // namespace updates::storage
