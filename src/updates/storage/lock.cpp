#include "updates/storage/lock.h"

#include "platform/files.h"

namespace updates::storage {

Result<platform::UniqueFd> lock(const std::string& path) {
  using platform::Open;
  // Never truncated or written: the lock is the open description's, the content is nobody's business.
  auto fd = platform::open_file(path, Open::READ_WRITE | Open::CREATE | Open::NO_FOLLOW, 0600);
  if (!fd) return fail(Code::LOCK_FAILED, fd.error());
  auto st = platform::status(fd->get());
  if (!st) return fail(Code::LOCK_FAILED, st.error());
  if (st->type != platform::FileType::REGULAR) return fail(Code::PATH_LINK);
  // Never waited for: a second updater fails at once instead of queueing behind the first.
  TRY(checked(Code::ALREADY_RUNNING, platform::try_lock_exclusive(fd->get())));
  return std::move(*fd);
}

}  // namespace updates::storage
