// The embedded release and its update data directory.
#include "updates/standalone/embedded.h"

#include <cstdint>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "updates/path.h"
#include "updates/storage/space.h"
#include "updates/storage/durable.h"

// The blocks and their lengths, defined by the assembler object the build generates around the two
// embedded files (cmake/embedded.cmake). Only the updater links the real release; each test links a
// small block object of its own under the same names.
extern "C" {
extern const unsigned char orvandelle_embedded_envelope[];
extern const std::uint64_t orvandelle_embedded_envelope_length;
extern const unsigned char orvandelle_embedded_archive[];
extern const std::uint64_t orvandelle_embedded_archive_length;
}

namespace updates::standalone {

namespace {

std::span<const std::byte> block(const unsigned char* start, std::uint64_t length) {
  return {reinterpret_cast<const std::byte*>(start), static_cast<std::size_t>(length)};
}

// Written blocks are not read again by this process: their pages go back to the system, so writing a
// block of hundreds of megabytes never keeps more than one stretch of it resident.
void give_back(std::span<const std::byte> stretch) { platform::release_pages(stretch); }

}  // namespace

EmbeddedBlocks embedded_blocks() {
  return {block(orvandelle_embedded_envelope, orvandelle_embedded_envelope_length),
          block(orvandelle_embedded_archive, orvandelle_embedded_archive_length)};
}

void reclaim_data_directories() { storage::reclaim_abandoned(platform::user_temp_dir(), kDataDirectoryPrefix); }

Result<EmbeddedData> EmbeddedData::prepare(bool with_archive) {
  const EmbeddedBlocks blocks = embedded_blocks();
  // A killed run leaves its directory (with the whole archive) behind; each run reclaims those first.
  reclaim_data_directories();
  static constexpr std::string_view kMembers[] = {kEnvelopeFile, kArchiveFile};
  // From here the object owns the directory: every failure below removes it on the way out.
  EmbeddedData data(TRY_VALUE(storage::RunDirectory::create(
      platform::user_temp_dir(), kDataDirectoryPrefix, kMembers, {},
      {.create = Code::DIRECTORY_NOT_WRITABLE, .lock = Code::WRITE_FAILED})));
  const std::string& directory = data.directory();

  TRY(storage::write_new_file(path::join(directory, kEnvelopeFile), blocks.envelope, give_back));
  if (!with_archive) return data;
  // Checked for the archive's own length before a byte of it is written, so a full disk leaves no
  // partial archive behind.
  TRY(storage::require_space(directory, blocks.archive.size()));
  TRY(storage::write_new_file(path::join(directory, kArchiveFile), blocks.archive, give_back));
  return data;
}

}  // namespace updates::standalone
