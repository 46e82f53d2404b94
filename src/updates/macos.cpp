// Bundle replacement: the journaled swap of an installed bundle for a verified candidate.
//
// The promise: whatever moment a crash, a power cut or a failed start strikes, the destination holds
// the old release or the new one, or it is empty while "previous.app" and a durable "replace.pending"
// say how to put the old one back. Every change that recovery depends on is made durable (file data
// with a full synchronisation, directory entries with a synchronisation of their directory) before the
// next change that relies on it.
#include "updates/macos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/catalog.h"
#include "updates/helper.h"
#include "updates/json.h"
#include "updates/package.h"
#include "updates/storage.h"
#include "updates/verification.h"
#include "updates/utf8.h"

namespace updates::macos {

namespace {

constexpr std::string_view kTarget = "darwin-arm64";
constexpr std::string_view kWorkPrefix = ".orvandelle-update-";

constexpr std::uint64_t kJournalLimit = 128;
constexpr std::uint64_t kDestinationLimit = 4096;

constexpr const char* kLock = "lock";
constexpr const char* kPending = "replace.pending";
constexpr const char* kPendingTemporary = "replace.pending.tmp";
constexpr const char* kComplete = "replace.complete";
constexpr const char* kPrevious = "previous.app";
// Name of an old bundle while it is being deleted.
constexpr const char* kDiscarded = "previous.removing";
constexpr const char* kCandidate = "candidate.app";
constexpr const char* kDestinationRecord = "destination.json";

std::string join(const std::string& directory, std::string_view name) {
  std::string out = directory;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The directory part of an absolute path built by `join` ("/" for a name directly under the root).
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// stat(2), following links: whether something can be reached at `path`.
bool reachable(const std::string& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// A bundle name: a normal path component whose extension (the text after the last dot, where that dot
// is not the first character) is exactly "app".
bool is_bundle_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos || has_nul(name)) {
    return false;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "app";
}

// Owns a directory stream.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in an open directory (without "." and ".."), in listing order. The stream gets its own
// descriptor, so `dir_fd` stays open for the caller.
platform::SysResult<std::vector<std::string>> list_names(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return platform::last_error();
  DirHandle dir(::fdopendir(copy));
  if (!dir) {
    const int saved = errno;
    ::close(copy);
    return std::unexpected(platform::SysError{saved});
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return platform::last_error();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Removes everything inside the open directory without following any symbolic link: a link is removed
// as an entry, never entered, and subdirectories are opened relative to their parent with O_NOFOLLOW,
// so a link swapped in meanwhile cannot lead the removal outside the tree.
platform::SysResult<void> remove_contents(int dir_fd) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return platform::last_error();
    }
    if (S_ISDIR(st.st_mode)) {
      auto child = platform::open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!child) return std::unexpected(child.error());
      if (auto removed = remove_contents(child->get()); !removed) return removed;
      child->reset();
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return platform::last_error();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return platform::last_error();
    }
  }
  return {};
}

// Removes the directory tree at `path` (which must be a real directory, not a link to one).
platform::SysResult<void> remove_tree(const std::string& path) {
  if (has_nul(path)) return std::unexpected(platform::SysError{EINVAL});
  auto dir = platform::open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return std::unexpected(dir.error());
  if (auto removed = remove_contents(dir->get()); !removed) return removed;
  dir->reset();
  if (::rmdir(path.c_str()) != 0) return platform::last_error();
  return {};
}

// Deletes the old bundle "previous.app" of a confirmed swap. It is first renamed, durably, to a name of
// its own and only then taken apart: a crash part-way through a removal in place would leave a
// half-deleted "previous.app" that can never again pass the checks guarding its deletion, so every
// later install would refuse. A crash now leaves "previous.removing" instead, which
// `sweep_discarded` removes on a later run.
Result<void> discard_previous(const std::string& directory) {
  const std::string doomed = join(directory, kDiscarded);
  if (reachable(doomed) && !remove_tree(doomed)) return fail(Code::CLEANUP_FAILED);
  if (::rename(join(directory, kPrevious).c_str(), doomed.c_str()) != 0) return fail(Code::CLEANUP_FAILED);
  TRY(storage::sync_directory(directory));
  if (!remove_tree(doomed)) return fail(Code::CLEANUP_FAILED);
  return {};
}

// Best-effort removal of an old bundle whose discarding a crash interrupted. It only ever comes from a
// "previous.app" that a confirmed start had already superseded, so nothing can need it any more.
void sweep_discarded(const std::string& directory) {
  const std::string doomed = join(directory, kDiscarded);
  struct stat st {};
  if (::lstat(doomed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)remove_tree(doomed);
}

// lstat-based test that `path` is a real directory: UPDATE_DIRECTORY_UNAVAILABLE when nothing is there,
// UPDATE_PATH_LINK for a link or anything else.
Result<void> real_directory(const std::string& path) {
  if (has_nul(path)) return fail(Code::DIRECTORY_UNAVAILABLE);
  return storage::require_real_directory(path);
}

// Reads a journal file and tells whether it holds exactly the journal line. The read's own failure
// (UPDATE_REQUEST_INVALID) is passed on; callers map it where their behaviour asks for another code.
Result<bool> journal_holds_line(const std::string& path) {
  auto bytes = TRY_VALUE(helper::bounded(path, kJournalLimit));
  return bytes == kJournalLine;
}

// The string member `name` of a JSON object, or nullptr.
const std::string* string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// "licensing"."productId" of a release value, or nullptr.
const std::string* licensed_product(const nlohmann::json& release) {
  if (!release.is_object()) return nullptr;
  const auto licensing = release.find("licensing");
  if (licensing == release.end()) return nullptr;
  return string_member(*licensing, "productId");
}

// Writes the 33-byte journal line as "replace.pending" so that the name appears whole or not at all:
// the line goes to a temporary file that is forced to stable storage first, and only then does a hard
// link give it the journal's name. link(2) refuses an existing name, so an existing journal is never
// replaced. The caller synchronises the work directory afterwards.
Result<void> create_pending_journal(const std::string& directory) {
  const std::string temporary = join(directory, kPendingTemporary);
  const std::string pending = join(directory, kPending);

  // A leftover from a crash during an earlier attempt holds no meaning: nothing reads this name.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(Code::JOURNAL_FAILED);

  auto fd = platform::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return fail(Code::JOURNAL_FAILED);
  const bool written = platform::write_all(fd->get(), kJournalLine).has_value() &&
                       platform::full_sync(fd->get()).has_value() && fd->close().has_value();
  const bool linked = written && ::linkat(AT_FDCWD, temporary.c_str(), AT_FDCWD, pending.c_str(), 0) == 0;
  // Best effort: a temporary name left behind is removed by the next attempt.
  ::unlink(temporary.c_str());
  if (!linked) return fail(Code::JOURNAL_FAILED);
  return {};
}

}  // namespace

std::string work_directory_name(std::string_view destination) {
  return std::string(kWorkPrefix) + catalog::hash(destination).substr(0, 16);
}

// ---- Opening --------------------------------------------------------------------------------------

Result<Replacement> Replacement::open(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail(Code::APP_PATH_INVALID);
  // Trailing slashes name the same directory; the last component is the text before them.
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return fail(Code::APP_PATH_INVALID);  // the root itself
  const auto slash = path.rfind('/', end);
  const std::string name = path.substr(slash + 1, end - slash);
  if (!is_bundle_name(name)) return fail(Code::APP_PATH_INVALID);

  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (has_nul(parent)) return fail(Code::DIRECTORY_UNAVAILABLE);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(parent.c_str(), nullptr), &std::free);
  if (!resolved) return fail(Code::DIRECTORY_UNAVAILABLE);

  // Both names come from the resolved parent, so every path that leads to the same folder reaches the
  // same work directory and journal.
  std::string destination = join(resolved.get(), name);
  std::string directory = join(resolved.get(), work_directory_name(destination));

  if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return fail(Code::DIRECTORY_NOT_WRITABLE);
  TRY(storage::require_real_directory(directory));
  if (::chmod(directory.c_str(), 0700) != 0) return fail(Code::DIRECTORY_NOT_WRITABLE);

  auto lock = platform::open_file(join(directory, kLock), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock) return fail(Code::LOCK_FAILED);
  // Never waited for: a second updater on the same bundle gives up at once. The descriptor closes on
  // every failing path with `lock`.
  if (platform::retry_eintr([&] { return ::flock(lock->get(), LOCK_EX | LOCK_NB); }) != 0) {
    return fail(Code::ALREADY_RUNNING);
  }
  return Replacement(std::move(destination), std::move(directory), std::move(*lock));
}

bool Replacement::pending() const { return reachable(join(directory_, kPending)); }

// ---- Base check -----------------------------------------------------------------------------------

Result<void> supported_base(const std::string& bundle, const package::VerifiedPackage& package) {
  const auto& description = package.description;
  const nlohmann::json release = TRY_VALUE(verification::load_release(bundle, kTarget));

  const std::string* target = string_member(release, "target");
  const std::string* product = licensed_product(release);
  const std::string* version = string_member(release, "version");
  bool listed = false;
  if (version != nullptr) {
    for (const auto& base : description.fromVersions) listed = listed || *version == base;
  }
  if (target == nullptr || *target != kTarget || product == nullptr || *product != description.productId ||
      !listed) {
    return fail(Code::BASE_UNSUPPORTED);
  }
  return verification::verify_platform(bundle, kTarget, release);
}

// ---- Freeing the work directory of a confirmed swap ----------------------------------------------

Result<void> Replacement::prepare_next(const package::VerifiedPackage& package) {
  if (pending()) return fail(Code::RECOVERY_REQUIRED);
  sweep_discarded(directory_);
  const std::string previous = join(directory_, kPrevious);
  if (!reachable(previous)) return {};

  // "previous.app" is deleted only on the word of a valid "replace.complete": without it the old
  // bundle may still be needed to roll back.
  {
    auto fd = platform::open_file(join(directory_, kComplete), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return fail(Code::RECOVERY_REQUIRED);
    auto bytes = platform::read_up_to(fd->get(), kJournalLimit);
    if (!bytes || *bytes != kJournalLine) return fail(Code::RECOVERY_REQUIRED);
  }

  TRY(supported_base(destination_, package));

  // What is about to be deleted must be a signed bundle of this product.
  TRY(storage::require_real_directory(previous));
  const nlohmann::json release = TRY_VALUE(verification::load_release(previous, kTarget));
  const std::string* product = licensed_product(release);
  if (product == nullptr || *product != package.description.productId) return fail(Code::RECOVERY_INVALID);
  TRY(verification::verify_platform(previous, kTarget, release));

  TRY(discard_previous(directory_));
  // The removal of "previous.app" must be durable before the journal that permits it disappears: a
  // power cut that kept only the second removal would leave an old bundle without any journal, a
  // state from which neither install nor recovery can move on.
  TRY(storage::sync_directory(directory_));
  if (::unlink(join(directory_, kComplete).c_str()) != 0) return fail(Code::CLEANUP_FAILED);
  TRY(storage::sync_directory(directory_));
  return {};
}

Result<void> finish_completed(const std::string& directory) {
  const std::string complete = join(directory, kComplete);
  struct stat st {};
  if (has_nul(complete)) return fail(Code::CLEANUP_FAILED);
  if (::stat(complete.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Code::CLEANUP_FAILED);
  }
  // A read failure stays UPDATE_REQUEST_INVALID; only wrong content is a recovery matter.
  if (!TRY_VALUE(journal_holds_line(complete))) return fail(Code::RECOVERY_INVALID);

  const std::string previous = join(directory, kPrevious);
  if (::stat(previous.c_str(), &st) == 0) {
    TRY(storage::require_real_directory(previous));
    TRY(discard_previous(directory));
    // Same ordering as in prepare_next: the old bundle is durably gone before its journal goes.
    TRY(storage::sync_directory(directory));
  } else if (errno != ENOENT) {
    return fail(Code::CLEANUP_FAILED);
  }

  if (::unlink(complete.c_str()) != 0) return fail(Code::CLEANUP_FAILED);
  TRY(storage::sync_directory(directory));
  sweep_discarded(directory);
  return {};
}

Result<void> Replacement::cleanup_completed(const package::VerifiedPackage& package) {
  if (pending()) return fail(Code::RECOVERY_REQUIRED);
  const staging::CancelFlag never_set{false};
  TRY(verification::verify_release(destination_, package.description, never_set));
  return finish_completed(directory_);
}

// ---- The swap -------------------------------------------------------------------------------------

Result<void> Replacement::install(const package::VerifiedPackage& package, const staging::CancelFlag& cancel) {
  TRY(prepare_next(package));
  const std::string previous = join(directory_, kPrevious);
  const std::string candidate = join(directory_, kCandidate);
  if (pending() || reachable(previous)) return fail(Code::RECOVERY_REQUIRED);

  TRY(real_directory(destination_));
  TRY(supported_base(destination_, package));
  TRY(real_directory(candidate));
  TRY(verification::verify_release(candidate, package.description, cancel));

  const std::string name = destination_.substr(destination_.rfind('/') + 1);
  if (!is_utf8(name)) return fail(Code::APP_PATH_INVALID);

  // Nothing has been claimed yet. A crash while writing the destination record leaves at worst a
  // partial record that no journal points at; the next install rewrites it.
  {
    auto fd = platform::open_file(join(directory_, kDestinationRecord), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                  0666);
    if (!fd) return fail(Code::JOURNAL_FAILED);
    if (!platform::write_all(fd->get(), json::quote(name)) || !platform::full_sync(fd->get()) || !fd->close()) {
      return fail(Code::JOURNAL_FAILED);
    }
  }

  // The journal's content is durable before its name exists, so "replace.pending" is either absent or
  // whole; a crash before the directory synchronisation below may lose the name, which is harmless
  // because nothing has moved yet.
  TRY(create_pending_journal(directory_));

  // COMMIT POINT of the journal: once the work directory is synchronised, "replace.pending" and the
  // destination record survive any crash. Every later crash leaves a pending state (Journaled, Moved
  // aside, Installed unconfirmed) that recovery resolves by putting the old release back.
  TRY(storage::sync_directory(directory_));

  // Moved aside: the destination is empty and "previous.app" holds the old release.
  if (::rename(destination_.c_str(), previous.c_str()) != 0) return fail(Code::REPLACE_FAILED);

  // Installed, unconfirmed. If the candidate cannot be moved in, put the old release back now rather
  // than leaving the destination empty.
  if (::rename(candidate.c_str(), destination_.c_str()) != 0) {
    TRY(recover(package));
    return fail(Code::REPLACE_FAILED);
  }

  // Both renames are durable once both directories are synchronised; until then a crash may show
  // either pending state, and recovery handles both.
  TRY(storage::sync_directory(parent_of(destination_)));
  TRY(storage::sync_directory(directory_));
  return {};
}

Result<void> Replacement::confirm_started() {
  if (!reachable(join(directory_, kPrevious))) return fail(Code::CONFIRMATION_INVALID);
  if (::rename(join(directory_, kPending).c_str(), join(directory_, kComplete).c_str()) != 0) {
    return fail(Code::CONFIRMATION_FAILED);
  }
  // COMMIT POINT of the swap: once this synchronisation returns, "replace.complete" stands in place of
  // "replace.pending" and the new release is final. A crash before it may leave "replace.pending", and
  // recovery then rolls back to the old release, which is still whole in "previous.app".
  TRY(storage::sync_directory(directory_));
  return finish_completed(directory_);
}

// ---- Recovery -------------------------------------------------------------------------------------

Result<void> Replacement::recover(const package::VerifiedPackage& package) {
  const std::string pending_path = join(directory_, kPending);
  if (!reachable(pending_path)) return {};

  auto holds = journal_holds_line(pending_path);
  if (!holds || !*holds) return fail(Code::RECOVERY_INVALID);

  const std::string previous = join(directory_, kPrevious);
  if (reachable(previous)) {
    // The swap had begun: whatever stands at the destination is untrusted and is kept aside, and the
    // old release goes back.
    TRY(storage::require_real_directory(previous));
    TRY(supported_base(previous, package));
    if (reachable(destination_)) {
      TRY(real_directory(destination_));
      const std::string aside = join(directory_, "unconfirmed-" + platform::uuid_v4() + ".app");
      if (::rename(destination_.c_str(), aside.c_str()) != 0) return fail(Code::RECOVERY_FAILED);
    }
    // A crash between the two renames leaves the destination empty with "previous.app" present: the
    // Moved aside state, which the next recovery resolves like any other.
    if (::rename(previous.c_str(), destination_.c_str()) != 0) return fail(Code::RECOVERY_FAILED);
    TRY(storage::sync_directory(parent_of(destination_)));
  } else {
    // Nothing had moved: the bundle in place must still be the old release.
    TRY(real_directory(destination_));
    TRY(supported_base(destination_, package));
  }

  // The old release is durably in place; only now may the journal go. A crash before the removal is
  // durable repeats this recovery, which finds the old release in place and drops the journal.
  if (::unlink(pending_path.c_str()) != 0) return fail(Code::RECOVERY_FAILED);
  TRY(storage::sync_directory(directory_));
  return {};
}

// ---- Finding an interrupted swap whose bundle is missing ----------------------------------------

Result<std::string> recovery_destination(const std::string& directory) {
  if (has_nul(directory)) return fail(Code::APP_PATH_INVALID);
  std::unique_ptr<char, decltype(&std::free)> resolved_c(::realpath(directory.c_str(), nullptr), &std::free);
  if (!resolved_c) return fail(Code::APP_PATH_INVALID);
  const std::string resolved = resolved_c.get();

  auto folder = platform::open_file(resolved, O_RDONLY | O_DIRECTORY);
  if (!folder) return fail(Code::APP_PATH_INVALID);
  auto names = list_names(folder->get());
  if (!names) return fail(Code::APP_PATH_INVALID);

  std::optional<std::string> found;
  for (const auto& entry : *names) {
    if (!entry.starts_with(kWorkPrefix)) continue;
    const std::string work = join(resolved, entry);
    struct stat st {};
    if (::lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!reachable(join(work, kPending))) continue;

    const std::string record = TRY_VALUE(helper::bounded(join(work, kDestinationRecord), kDestinationLimit));
    std::string name;
    json::TopFrame top({}, json::to_string(name));
    if (!json::decode(record, top)) return fail(Code::RECOVERY_INVALID);
    if (!is_bundle_name(name)) return fail(Code::RECOVERY_INVALID);

    std::string destination = join(resolved, name);
    if (work_directory_name(destination) != entry) return fail(Code::RECOVERY_INVALID);
    if (found) return fail(Code::RECOVERY_AMBIGUOUS);
    found = std::move(destination);
  }
  if (!found) return fail(Code::RECOVERY_NOT_FOUND);
  return *found;
}

}  // namespace updates::macos
