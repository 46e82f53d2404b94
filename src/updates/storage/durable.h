// Durable changes: the one recipe every file that recovery or verification depends on is written by
// (create exclusively, write all, full sync, close), and the synchronisation of a directory's entries.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace updates::storage {

// Creates a new file exclusively (0666 before the process mask), writes all of `bytes` and forces it to
// stable storage. UPDATE_WRITE_FAILED; a partly written file is left for the caller to remove.
[[nodiscard]] Result<void> write_new_file(const std::string& path, std::string_view bytes);

// Content of the span form below goes out in stretches of this many bytes.
inline constexpr std::size_t kWriteStretch = 4 * 1024 * 1024;

// Told of each stretch of the content once it was written.
using Written = std::function<void(std::span<const std::byte> stretch)>;

// The same write for content far larger than the process should keep resident (the embedded release):
// after each stretch `written`, when set, is told of it, so a caller writing mapped read-only data can
// give those pages back (platform::release_pages) instead of holding the whole block. UPDATE_WRITE_FAILED.
[[nodiscard]] Result<void> write_new_file(const std::string& path, std::span<const std::byte> bytes,
                                          const Written& written);

// Opens a directory (following links) and forces its entries to stable storage. UPDATE_SYNC_FAILED.
[[nodiscard]] Result<void> sync_directory(const std::string& path);

// What `sync_tree` forces to stable storage besides the directories.
enum class TreeSync { DIRECTORIES, DIRECTORIES_AND_FILES };

// Forces the tree at `root` to stable storage: every directory's entries and mode, and with
// DIRECTORIES_AND_FILES every regular file's data and mode too. Links are never followed. A tree about
// to become the installed bundle needs this: synchronising the folder it is renamed into makes only its
// top-level name durable, not what lies below. UPDATE_SYNC_FAILED.
[[nodiscard]] Result<void> sync_tree(const std::string& root, TreeSync what);

// Returns once every change made so far on the file system holding `path` is on stable storage: the
// data of every file that was written out (platform::write_out), every mode and every directory entry.
// One wait for the drive for a whole batch, where a full sync per file and per directory waits once
// each. UPDATE_SYNC_FAILED.
[[nodiscard]] Result<void> barrier(const std::string& path);

// Forces a tree that someone else wrote, with no promise that any of it was ever synchronised, to
// stable storage: every regular file's data is written out, then one barrier on its file system makes
// the files, their modes, the directories and the links durable. Needed on macOS, where the barrier
// flushes only what has already reached the drive: a file that was never written out is not on it.
// Links are never followed. UPDATE_SYNC_FAILED.
[[nodiscard]] Result<void> write_out_tree(const std::string& root);

}  // namespace updates::storage
