#include "updates/storage/durable.h"

#include <algorithm>

#include "platform/files.h"

namespace updates::storage {

using platform::Open;

Result<void> write_new_file(const std::string& path, std::string_view bytes) {
  return write_new_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())), {});
}

Result<void> write_new_file(const std::string& path, std::span<const std::byte> bytes, const Written& written) {
  // Exclusive: whatever exists at the path, a link included, is left alone and the write fails.
  auto fd = platform::open_file(path, Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0666);
  if (!fd) return fail(Code::WRITE_FAILED);
  while (!bytes.empty()) {
    const std::span<const std::byte> stretch = bytes.first(std::min(bytes.size(), kWriteStretch));
    if (!platform::write_all(fd->get(), stretch)) return fail(Code::WRITE_FAILED);
    if (written) written(stretch);
    bytes = bytes.subspan(stretch.size());
  }
  if (!platform::full_sync(fd->get())) return fail(Code::WRITE_FAILED);
  // A failing close can report a write that never reached the disk.
  if (!fd->close()) return fail(Code::WRITE_FAILED);
  return {};
}

Result<void> sync_directory(const std::string& path) {
  // Non-blocking so that a named pipe at the path fails the sync instead of hanging the open.
  auto fd = platform::open_file(path, Open::READ | Open::NON_BLOCK);
  if (!fd) return fail(Code::SYNC_FAILED);
  if (!platform::full_sync(fd->get())) return fail(Code::SYNC_FAILED);
  if (!fd->close()) return fail(Code::SYNC_FAILED);
  return {};
}

}  // namespace updates::storage
