// Storage guards: each operation fails with one fixed code and leaves no descriptor open on failure.
#include "updates/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "platform/files.h"

namespace updates::storage {

namespace {

// A path holding a NUL byte would reach the system as a shorter, different path; it is refused with
// the operation's usual code instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Result<void> require_space(const std::string& directory, std::uint64_t bytes) {
  // The available count saturates in the platform layer; the need saturates here, so an overflowing
  // request can only be met by a file system whose count saturated too.
  auto available = platform::available_space(directory);
  if (!available) return fail(Code::SPACE_CHECK_FAILED);
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(bytes, kSpaceMargin, &needed)) needed = kMax;
  if (*available < needed) return fail(Code::SPACE_INSUFFICIENT);
  return {};
}

Result<platform::UniqueFd> lock(const std::string& path) {
  if (has_nul(path)) return fail(Code::LOCK_FAILED);
  // Never truncated or written: the lock is the open description's, the content is nobody's business.
  auto fd = platform::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fail(Code::LOCK_FAILED);
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Code::LOCK_FAILED);
  if (!S_ISREG(st.st_mode)) return fail(Code::PATH_LINK);
  // Never waited for: a second updater fails at once instead of queueing behind the first.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return fail(Code::ALREADY_RUNNING);
  return std::move(*fd);
}

Result<void> write_new_file(const std::string& path, std::string_view bytes) {
  return write_new_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())), {});
}

Result<void> write_new_file(const std::string& path, std::span<const std::byte> bytes, const Written& written) {
  using platform::Open;
  // Exclusive: whatever exists at the path, a link included, is left alone and the write fails. A path
  // holding a NUL byte is refused by the platform layer.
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
  if (has_nul(path)) return fail(Code::SYNC_FAILED);
  // Non-blocking so that a named pipe at the path fails the sync instead of hanging the open.
  auto fd = platform::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(Code::SYNC_FAILED);
  if (!platform::full_sync(fd->get())) return fail(Code::SYNC_FAILED);
  if (!fd->close()) return fail(Code::SYNC_FAILED);
  return {};
}

Result<void> require_real_directory(const std::string& path) {
  if (has_nul(path)) return fail(Code::DIRECTORY_UNAVAILABLE);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Code::DIRECTORY_UNAVAILABLE);
  if (!S_ISDIR(st.st_mode)) return fail(Code::PATH_LINK);
  return {};
}

}  // namespace updates::storage
