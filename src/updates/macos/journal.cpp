#include "updates/macos/journal.h"

#include "platform/files.h"
#include "updates/json.h"
#include "updates/macos/work_directory.h"
#include "updates/path.h"
#include "updates/storage/bounded.h"

namespace updates::macos {

namespace {

constexpr std::uint64_t kJournalLimit = 128;
constexpr std::uint64_t kDestinationLimit = 4096;

}  // namespace

Result<bool> journal_holds_line(const std::string& path) {
  const std::string bytes = TRY_VALUE(storage::bounded(path, kJournalLimit));
  return bytes == kJournalLine;
}

Result<void> create_pending_journal(const std::string& directory) {
  using platform::Open;
  const std::string temporary = path::join(directory, kPendingTemporary);
  const std::string pending = path::join(directory, kPending);

  // A leftover from a crash during an earlier attempt holds no meaning: nothing reads this name.
  if (auto removed = platform::remove_file(temporary); !removed && !removed.error().not_found()) {
    return fail(Code::JOURNAL_FAILED, removed.error());
  }
  // The line goes to a temporary file that is forced to stable storage first, and only then does a hard
  // link give it the journal's name; a link never replaces an existing name, so an existing journal is
  // never overwritten.
  auto fd = platform::open_file(temporary, Open::WRITE | Open::CREATE | Open::EXCLUSIVE | Open::NO_FOLLOW, 0666);
  if (!fd) return fail(Code::JOURNAL_FAILED, fd.error());
  platform::SysResult<void> linked = platform::write_all(fd->get(), kJournalLine);
  if (linked) linked = platform::full_sync(fd->get());
  if (linked) linked = fd->close();
  if (linked) linked = platform::hard_link(temporary, pending);
  // Best effort: a temporary name left behind is removed by the next attempt.
  (void)platform::remove_file(temporary);
  if (!linked) return fail(Code::JOURNAL_FAILED, linked.error());
  return {};
}

Result<void> write_destination_record(const std::string& directory, std::string_view name) {
  using platform::Open;
  // Non-blocking: a named pipe planted under this name fails the open instead of hanging the run.
  auto fd = platform::open_file(path::join(directory, kDestinationRecord),
                                Open::WRITE | Open::CREATE | Open::TRUNCATE | Open::NO_FOLLOW | Open::NON_BLOCK, 0666);
  if (!fd) return fail(Code::JOURNAL_FAILED, fd.error());
  platform::SysResult<void> written = platform::write_all(fd->get(), json::quote(name));
  if (written) written = platform::full_sync(fd->get());
  if (written) written = fd->close();
  if (!written) {
    return fail(Code::JOURNAL_FAILED, written.error());
  }
  return {};
}

Result<std::string> read_destination_record(const std::string& directory) {
  const std::string record = TRY_VALUE(storage::bounded(path::join(directory, kDestinationRecord), kDestinationLimit));
  std::string name;
  json::TopFrame top({}, json::to_string(name));
  if (!json::decode(record, top) || !is_bundle_name(name)) return fail(Code::RECOVERY_INVALID);
  return name;
}

}  // namespace updates::macos
