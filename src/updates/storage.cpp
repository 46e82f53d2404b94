// Storage guards: each operation fails with one fixed code and leaves no descriptor open on failure.
#include "updates/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>

namespace updates::storage {

namespace {

// A path holding a NUL byte would reach the system as a shorter, different path; it is refused with
// the operation's usual code instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Result<void> require_space(const std::string& directory, std::uint64_t bytes) {
  if (has_nul(directory)) return fail(Code::SPACE_CHECK_FAILED);
  struct statvfs stats;
  if (::statvfs(directory.c_str(), &stats) != 0) return fail(Code::SPACE_CHECK_FAILED);
  // Both sums saturate: an overflowing product counts as unlimited space, an overflowing need as a need
  // that only unlimited space can meet.
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(stats.f_bavail), static_cast<std::uint64_t>(stats.f_frsize),
                             &available)) {
    available = kMax;
  }
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(bytes, kSpaceMargin, &needed)) needed = kMax;
  if (available < needed) return fail(Code::SPACE_INSUFFICIENT);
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
  if (has_nul(path)) return fail(Code::WRITE_FAILED);
  // Exclusive: whatever exists at the path, a link included, is left alone and the write fails.
  auto fd = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fail(Code::WRITE_FAILED);
  if (!platform::write_all(fd->get(), bytes)) return fail(Code::WRITE_FAILED);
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
