// Storage guards: the free-space test, the update locks, the durable whole-file write and the
// directory guards the replacement relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "updates/error.h"

namespace updates::storage {

// Safety margin added to every free-space request.
inline constexpr std::uint64_t kSpaceMargin = 268'435'456;

// Succeeds when the file system holding `directory` has `bytes` plus the margin available.
// UPDATE_SPACE_CHECK_FAILED or UPDATE_SPACE_INSUFFICIENT.
[[nodiscard]] Result<void> require_space(const std::string& directory, std::uint64_t bytes);

// Opens (creating with 0600) and exclusively locks a lock file without waiting; the lock lasts as long
// as the returned descriptor. UPDATE_LOCK_FAILED, UPDATE_PATH_LINK or UPDATE_ALREADY_RUNNING.
[[nodiscard]] Result<platform::UniqueFd> lock(const std::string& path);

// Creates a new file exclusively, writes all of `bytes` and forces it to stable storage.
// UPDATE_WRITE_FAILED; a partly written file is left for the caller to remove.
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

// Succeeds only for a real directory, not a symbolic link to one.
// UPDATE_DIRECTORY_UNAVAILABLE or UPDATE_PATH_LINK.
[[nodiscard]] Result<void> require_real_directory(const std::string& path);

}  // namespace updates::storage
