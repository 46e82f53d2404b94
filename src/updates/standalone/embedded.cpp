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

Result<EmbeddedData> EmbeddedData::prepare(bool with_archive) {
  const EmbeddedBlocks blocks = embedded_blocks();
  // A random name: two runs at once never meet, and a directory left by a killed run never collides
  // with a new one. The random source failing aborts the process inside uuid_v4.
  const std::string directory =
      path::join(platform::user_temp_dir(), std::string(kDataDirectoryPrefix) + platform::uuid_v4());
  // Exactly this one directory, owner only; an existing entry of the name is not ours to use or remove.
  if (!platform::make_directory(directory, 0700)) return fail(Code::DIRECTORY_NOT_WRITABLE);
  // From here the object owns the directory: every failure below removes it on the way out.
  EmbeddedData data(directory);

  TRY(storage::write_new_file(path::join(directory, kEnvelopeFile), blocks.envelope, give_back));
  if (!with_archive) return data;
  // Checked for the archive's own length before a byte of it is written, so a full disk leaves no
  // partial archive behind.
  TRY(storage::require_space(directory, blocks.archive.size()));
  TRY(storage::write_new_file(path::join(directory, kArchiveFile), blocks.archive, give_back));
  return data;
}

EmbeddedData::EmbeddedData(EmbeddedData&& other) noexcept : directory_(std::exchange(other.directory_, {})) {}

EmbeddedData& EmbeddedData::operator=(EmbeddedData&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::exchange(other.directory_, {});
  }
  return *this;
}

EmbeddedData::~EmbeddedData() { remove(); }

void EmbeddedData::remove() {
  if (directory_.empty()) return;
  // Best effort: a destructor has nobody to report to. remove_tree never follows a link, so a link
  // planted at the path goes, and whatever it points to stays.
  (void)platform::remove_tree(directory_);
  directory_.clear();
}

}  // namespace updates::standalone
