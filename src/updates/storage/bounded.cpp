#include "updates/storage/bounded.h"

#include "platform/files.h"

namespace updates::storage {

Result<std::string> bounded(const std::string& path, std::uint64_t limit) {
  using platform::Open;
  // NO_FOLLOW: a final symbolic link fails to open. NON_BLOCK: a named pipe cannot hang the open.
  auto file = platform::open_file(path, Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!file) return fail(Code::REQUEST_INVALID, file.error());
  auto st = platform::status(file->get());
  if (!st) return fail(Code::REQUEST_INVALID, st.error());
  if (st->type == platform::FileType::SYMLINK) return fail(Code::REQUEST_INVALID);
  // Reading a directory fails here. At most limit + 1 bytes, so a large file costs nothing.
  auto bytes = platform::read_up_to(file->get(), limit);
  if (!bytes) return fail(Code::REQUEST_INVALID, bytes.error());
  if (bytes->size() > limit) return fail(Code::REQUEST_INVALID);
  return std::move(*bytes);
}

}  // namespace updates::storage
