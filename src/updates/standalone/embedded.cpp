// The embedded release and its update data directory.
#include "updates/standalone/embedded.h"

#include <cstdint>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "updates/path.h"
#include "updates/storage/space.h"
#include "updates/storage/durable.h"

// The blocks and their lengths, defined by the assembler object the build generates around the two
// embedded files (cmake/embedded.cmake). Only the updater links the real release; each test links a
// small block object of its own under the same names.
extern "C" {
extern const unsigned char orvandelle_embedded_envelope[];
extern const std::uint64_t orvandelle_embedded_envelope_length;
extern const unsigned char orvandelle_embedded_archive[];
extern const std::uint64_t orvandelle_embedded_archive_length;
}

namespace updates::standalone {

namespace {

std::span<const std::byte> block(const unsigned char* start, std::uint64_t length) {
  return {reinterpret_cast<const std::byte*>(start), static_cast<std::size_t>(length)};
}

// Written blocks are not read again by this process: their pages go back to the system, so writing a
// block of hundreds of megabytes never keeps more than one stretch of it resident.
void give_back(std::span<const std::byte> stretch) { platform::release_pages(stretch); }

// What a run writes into its run lock once it holds it. Creating the lock and taking it are two steps,
// so a lock that is still empty may belong to a run between them: it is never taken for abandoned.
constexpr std::string_view kHeld = "held\n";

// Creates and takes the run lock of a new update data directory. UPDATE_WRITE_FAILED.
Result<platform::UniqueFd> hold_run_lock(const std::string& directory) {
  using platform::Open;
  auto fd = platform::open_file(path::join(directory, kRunLockFile),
                                Open::WRITE | Open::CREATE | Open::EXCLUSIVE | Open::NO_FOLLOW, 0600);
  if (!fd || !platform::try_lock_exclusive(fd->get()) || !platform::write_all(fd->get(), kHeld)) {
    return fail(Code::WRITE_FAILED);
  }
  return std::move(*fd);
}

// Removes the update data directory `name` in `temp` when the run that made it is gone: its run lock
// exists, was taken once, and is free now. Held while the removal runs, so two runs reclaiming at once
// never both work on one directory. Nothing is ever reached through a symbolic link.
void reclaim(const std::string& temp, const std::string& name) {
  using platform::Open;
  const std::string directory = path::join(temp, name);
  // Another user's directory does not open (owner only), and a link planted under the name fails here.
  auto dir = platform::open_file(directory, Open::READ | Open::DIRECTORY | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!dir) return;
  auto lock = platform::open_at(dir->get(), std::string(kRunLockFile), Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!lock) return;  // none yet, or not ours to judge: the directory stays
  const auto st = platform::status(lock->get());
  if (!st || st->type != platform::FileType::REGULAR) return;
  // Judged before trying the lock: an empty one may belong to a run about to take it, which must then
  // find it free.
  if (st->size == 0) return;
  if (!platform::try_lock_exclusive(lock->get())) return;  // its run is alive
  // remove_tree looks at the path afresh and never follows a link there: a directory swapped for a link
  // meanwhile costs only the link.
  (void)platform::remove_tree(directory);
}

// Best effort: a leftover that cannot be judged or removed now is tried again by the next run.
void reclaim_abandoned(const std::string& temp) {
  auto entries = platform::list_directory(temp);
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.name.starts_with(kDataDirectoryPrefix) && entry.type == platform::FileType::DIRECTORY) {
      reclaim(temp, entry.name);
    }
  }
}

}  // namespace

EmbeddedBlocks embedded_blocks() {
  return {block(orvandelle_embedded_envelope, orvandelle_embedded_envelope_length),
          block(orvandelle_embedded_archive, orvandelle_embedded_archive_length)};
}

Result<EmbeddedData> EmbeddedData::prepare(bool with_archive) {
  const EmbeddedBlocks blocks = embedded_blocks();
  const std::string temp = platform::user_temp_dir();
  // A killed run leaves its directory (with the whole archive) behind; each run reclaims those first.
  reclaim_abandoned(temp);
  // A random name: two runs at once never meet, and a directory left by a killed run never collides
  // with a new one. The random source failing aborts the process inside uuid_v4.
  const std::string directory = path::join(temp, std::string(kDataDirectoryPrefix) + platform::uuid_v4());
  // Exactly this one directory, owner only; an existing entry of the name is not ours to use or remove.
  if (!platform::make_directory(directory, 0700)) return fail(Code::DIRECTORY_NOT_WRITABLE);
  // From here the object owns the directory: every failure below removes it on the way out.
  EmbeddedData data(directory);
  // Best effort: without it a terminated run leaves the directory to the next run's reclaiming.
  static constexpr std::string_view kMembers[] = {kEnvelopeFile, kArchiveFile, kRunLockFile};
  if (auto cleanup = platform::TerminationCleanup::remove_on_termination(directory, kMembers)) {
    data.on_termination_ = std::move(*cleanup);
  }
  data.lock_ = TRY_VALUE(hold_run_lock(directory));

  TRY(storage::write_new_file(path::join(directory, kEnvelopeFile), blocks.envelope, give_back));
  if (!with_archive) return data;
  // Checked for the archive's own length before a byte of it is written, so a full disk leaves no
  // partial archive behind.
  TRY(storage::require_space(directory, blocks.archive.size()));
  TRY(storage::write_new_file(path::join(directory, kArchiveFile), blocks.archive, give_back));
  return data;
}

EmbeddedData::EmbeddedData(EmbeddedData&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      lock_(std::move(other.lock_)),
      on_termination_(std::move(other.on_termination_)) {}

EmbeddedData& EmbeddedData::operator=(EmbeddedData&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::exchange(other.directory_, {});
    lock_ = std::move(other.lock_);
    on_termination_ = std::move(other.on_termination_);
  }
  return *this;
}

EmbeddedData::~EmbeddedData() { remove(); }

void EmbeddedData::remove() {
  if (directory_.empty()) return;
  // Best effort: a destructor has nobody to report to. remove_tree never follows a link, so a link
  // planted at the path goes, and whatever it points to stays.
  (void)platform::remove_tree(directory_);
  directory_.clear();
  // Only now: a signal during the removal still finishes it. The lock goes last, so no other run starts
  // reclaiming a directory this one is still removing.
  on_termination_ = {};
  lock_.reset();
}

}  // namespace updates::standalone
