// The release the standalone updater carries inside its executable, and the private directory each
// standalone run writes it into.
//
// Checking and unpacking a release works on files, so a run first writes the embedded signed envelope
// and, when it is about to install, the embedded blob archive into a fresh directory of its own, and
// removes that directory again when it ends. Nothing here reads, parses or checks the blocks; the flow
// verifies the written files.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "updates/error.h"
#include "updates/storage/run_directory.h"

namespace updates::standalone {

// The two blocks as the build stored them in the executable's read-only data, back to back.
struct EmbeddedBlocks {
  std::span<const std::byte> envelope;  // the signed envelope of the update description
  std::span<const std::byte> archive;   // the blob archive
};

// The blocks of this executable.
[[nodiscard]] EmbeddedBlocks embedded_blocks();

// Names of the written blocks inside the update data directory.
inline constexpr std::string_view kEnvelopeFile = "update.json";
inline constexpr std::string_view kArchiveFile = "update.zip";

// Prefix of an update data directory's name; a random version 4 UUID follows it.
inline constexpr std::string_view kDataDirectoryPrefix = "orvandelle-update-data-";
// The lock inside an update data directory, held by its run for as long as the run lives.
inline constexpr std::string_view kRunLockFile = storage::kRunLockFile;

// Removes the update data directories that runs which have ended left in the temporary directory
// (storage/run_directory.h says how they are told from live ones). Best effort.
void reclaim_data_directories();

// One update data directory and the duty to remove it. While the object lives, the directory exists,
// holds complete files and its run lock is held; destroying it removes the directory with everything in
// it. A process that ends by SIGTERM, SIGINT or SIGHUP meanwhile removes it on its way out; one that is
// killed outright leaves it, with its lock free, to the next run.
class EmbeddedData {
 public:
  // Removes the update data directories that earlier runs left behind, then creates a new directory
  // (mode 0700) in the temporary directory, visible only once its run lock is held, and writes
  // the envelope into it as "update.json", and, with `with_archive`, the archive as "update.zip" after
  // checking that it fits. UPDATE_DIRECTORY_NOT_WRITABLE when the directory cannot be created;
  // UPDATE_WRITE_FAILED, UPDATE_SPACE_INSUFFICIENT or UPDATE_SPACE_CHECK_FAILED afterwards, when the
  // directory is removed again before returning.
  [[nodiscard]] static Result<EmbeddedData> prepare(bool with_archive);

  EmbeddedData(EmbeddedData&& other) noexcept = default;
  // Taking over another directory gives up the one held before.
  EmbeddedData& operator=(EmbeddedData&& other) noexcept = default;
  EmbeddedData(const EmbeddedData&) = delete;
  EmbeddedData& operator=(const EmbeddedData&) = delete;
  // Removes the directory recursively and ignores every error; a symbolic link found at the path is
  // removed as a link, never followed.
  ~EmbeddedData() = default;

  // The directory's path; the caller joins kEnvelopeFile and kArchiveFile to it.
  [[nodiscard]] const std::string& directory() const { return directory_.path(); }

 private:
  explicit EmbeddedData(storage::RunDirectory directory) : directory_(std::move(directory)) {}

  storage::RunDirectory directory_;
};

}  // namespace updates::standalone
