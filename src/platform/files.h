// Files, links and directory entries: every call the update logic makes on the file system goes through
// here. A path holding a NUL byte is refused by every call in this file (EINVAL): the system would read
// it as a shorter, different path. Every open adds close-on-exec; interrupted calls are repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

// How a file is opened. Combine with |.
enum class Open : unsigned {
  READ = 0,
  WRITE = 1u << 0,
  READ_WRITE = 1u << 1,
  CREATE = 1u << 2,
  EXCLUSIVE = 1u << 3,  // with CREATE: fail when anything, a link included, exists at the path
  TRUNCATE = 1u << 4,
  NO_FOLLOW = 1u << 5,  // a final symbolic link fails the open
  NON_BLOCK = 1u << 6,  // a named pipe cannot hang the open
  DIRECTORY = 1u << 7,  // only a directory opens
};
[[nodiscard]] constexpr Open operator|(Open a, Open b) {
  return static_cast<Open>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
[[nodiscard]] constexpr bool has(Open set, Open flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// Whether a call looks through a final symbolic link.
enum class Follow { YES, NO };

[[nodiscard]] SysResult<UniqueFd> open_file(const std::string& path, Open how, unsigned mode = 0);
// `name` relative to the open directory `dir_fd`.
[[nodiscard]] SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, Open how, unsigned mode = 0);
// A second descriptor for the same open file.
[[nodiscard]] SysResult<UniqueFd> duplicate(int fd);

// ---- Reading and writing -------------------------------------------------------------------------

// Writes every byte, repeating partial writes; a write that reports zero bytes is a failure.
[[nodiscard]] SysResult<void> write_all(int fd, std::string_view bytes);
[[nodiscard]] SysResult<void> write_all(int fd, std::span<const std::byte> bytes);

// One read of at most `buffer.size()` bytes; 0 at end of file.
[[nodiscard]] SysResult<std::size_t> read_once(int fd, std::span<std::byte> buffer);

// Reads as many bytes as fit into `buffer` (fewer only at end of file).
[[nodiscard]] SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer);

// Reads until end of file but never more than `limit` + 1 bytes in total, so a caller can tell "larger
// than the limit" without reading a large file. A read error fails.
[[nodiscard]] SysResult<std::string> read_up_to(int fd, std::uint64_t limit);

// Moves the file offset back to the start.
[[nodiscard]] SysResult<void> rewind(int fd);

// Tells the system the file will be read once from start to end (a larger read-ahead). Only a hint.
void advise_sequential(int fd);

// Makes reads of the descriptor block again after a non-blocking open.
[[nodiscard]] SysResult<void> set_blocking(int fd);

// Forces a file's or directory's data and metadata to stable storage: F_FULLFSYNC on macOS (the plain
// fsync there only reaches the drive's cache), fsync here. A failure is never retried into a success.
[[nodiscard]] SysResult<void> full_sync(int fd);

// Starts writing a file's data to the drive without waiting for it to get there: nothing is durable
// until a later `barrier` on its file system returns. sync_file_range here; a plain fsync on macOS,
// which hands the data to the drive but does not flush the drive's cache. Far cheaper than a full sync
// per file, so a batch of new files pays for one flush instead of one each.
[[nodiscard]] SysResult<void> write_out(int fd);

// Returns once every earlier change on the file system holding `path` (files' data written out, modes,
// directory entries) is on stable storage: syncfs here, whose error is a failure; F_FULLFSYNC on macOS,
// which flushes the whole drive cache. `path` is opened without blocking (a named pipe fails instead of
// hanging), links followed. A failure is never retried into a success.
[[nodiscard]] SysResult<void> barrier(const std::string& path);

// ---- Status --------------------------------------------------------------------------------------

enum class FileType { REGULAR, DIRECTORY, SYMLINK, OTHER };

struct FileStatus {
  FileType type = FileType::OTHER;
  unsigned mode = 0;  // permission and special bits (07777)
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // When the entry's status last changed (a rename, a mode change, an entry added or removed inside a
  // directory), in nanoseconds since the epoch.
  std::int64_t changed = 0;
};

[[nodiscard]] SysResult<FileStatus> status(const std::string& path, Follow follow);
[[nodiscard]] SysResult<FileStatus> status_at(int dir_fd, const std::string& name, Follow follow);
[[nodiscard]] SysResult<FileStatus> status(int fd);

// Whether anything can be reached at `path`, symbolic links followed. False only when the system says
// nothing is there (a dangling link counts as nothing); any other failure to look (no permission, an I/O
// error, a loop of links) is an error, never "absent": where presence decides recovery or a swap, a
// question that could not be answered must not pass for a "no".
[[nodiscard]] SysResult<bool> exists(const std::string& path);

// The content of the symbolic link at `path`.
[[nodiscard]] SysResult<std::string> read_link(const std::string& path);

// The absolute path with every symbolic link, "." and ".." resolved.
[[nodiscard]] SysResult<std::string> real_path(const std::string& path);

// Bytes available to this user on the file system holding `path`; saturates at the largest value.
[[nodiscard]] SysResult<std::uint64_t> available_space(const std::string& path);

// ---- Changing entries ----------------------------------------------------------------------------

[[nodiscard]] SysResult<void> make_directory(const std::string& path, unsigned mode);
[[nodiscard]] SysResult<void> remove_directory(const std::string& path);
[[nodiscard]] SysResult<void> remove_file(const std::string& path);  // any non-directory, links as links
[[nodiscard]] SysResult<void> rename_entry(const std::string& from, const std::string& to);
// A second name for a file; fails when `to` exists, so an existing entry is never replaced.
[[nodiscard]] SysResult<void> hard_link(const std::string& from, const std::string& to);
[[nodiscard]] SysResult<void> make_symlink(const std::string& content, const std::string& path);
[[nodiscard]] SysResult<void> change_mode(const std::string& path, unsigned mode);
[[nodiscard]] SysResult<void> change_mode(int fd, unsigned mode);

// ---- Locks ---------------------------------------------------------------------------------------

// An advisory exclusive whole-file lock, never waited for: a held lock fails with would_block(). It
// lasts as long as the open file.
[[nodiscard]] SysResult<void> try_lock_exclusive(int fd);

// ---- Pipes and memory ----------------------------------------------------------------------------

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
[[nodiscard]] SysResult<Pipe> make_pipe();

// Lets the system drop the resident pages of read-only data that was already used (the embedded release
// after it was written out); they are read again from the executable if ever touched. Only a hint.
void release_pages(std::span<const std::byte> data);

}  // namespace platform
