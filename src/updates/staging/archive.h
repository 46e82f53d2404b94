// The blob archive: a ZIP file whose entries are the release's file contents, each stored once under
// "blobs/" + its SHA-256. The whole file is proven against the signed description before the ZIP
// reader sees it; its names must then be exactly the blobs the description needs; every blob is proven
// again by its own digest while `copy_verified` writes it into the candidate.
//
// Accepted: methods 0 (stored) and 8 (deflate), ZIP64 records, an archive comment. Refused: multi-disk
// archives, encrypted entries, every other method. Memory stays at one 128 KiB buffer per call plus
// the decompressor's state, whatever the size of a blob or of the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/fd.h"
#include "updates/error.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"

struct zip;       // libzip's archive; kept out of this header
struct zip_file;  // libzip's open entry

namespace updates::package {
struct Description;
}

namespace updates::staging {

// Receives the number of bytes just written to the candidate (after they were written).
using Progress = std::function<void(std::uint64_t)>;

// Blob names: "blobs/" followed by 64 lower-case hexadecimal digits.
using BlobNames = std::unordered_set<std::string>;

// "blobs/" + `sha256`.
[[nodiscard]] std::string blob_name(std::string_view sha256);

// The names of the blobs `description` needs: one per distinct digest of its files that are not
// reused. Reused files, directories and links need none.
[[nodiscard]] BlobNames expected_blobs(const package::Description& description);

// Reads the open archive file from its current offset to its end and proves it has exactly `size`
// bytes with SHA-256 `sha256`. Stops with UPDATE_SIZE_MISMATCH as soon as it runs past `size`; a short
// file or another digest is UPDATE_HASH_MISMATCH. Also UPDATE_CANCELLED, UPDATE_READ_FAILED,
// UPDATE_SIZE_INVALID.
[[nodiscard]] Result<void> verify_archive_file(int archive, std::uint64_t size, std::string_view sha256,
                                               const CancelFlag& cancel);

// One blob's decompressed bytes, read once from start to end. Borrows the BlobArchive it came from,
// which must outlive it.
class BlobStream {
 public:
  BlobStream(BlobStream&&) noexcept = default;
  BlobStream& operator=(BlobStream&&) noexcept = default;
  ~BlobStream();

  // At most `buffer.size()` bytes; 0 at the end. Damaged or truncated DEFLATE data and a CRC-32 that
  // does not match are UPDATE_READ_FAILED, like a failed read of the file.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer);

 private:
  friend class BlobArchive;
  struct Close {
    void operator()(zip_file* file) const;
  };
  explicit BlobStream(zip_file* file) : file_(file) {}
  std::unique_ptr<zip_file, Close> file_;
};

// The archive file opened as a ZIP archive, read-only.
class BlobArchive {
 public:
  // Parses the end records and the central directory of the archive file (which stays the caller's;
  // the archive reads through a descriptor of its own). UPDATE_ARCHIVE_INVALID for anything that is
  // not a sound single-disk ZIP archive.
  [[nodiscard]] static Result<BlobArchive> open(int archive);

  BlobArchive(BlobArchive&&) noexcept = default;
  BlobArchive& operator=(BlobArchive&&) noexcept = default;
  ~BlobArchive();

  // Proves that the entries are exactly `expected`: as many entries as names, each one a readable
  // plain file entry with an expected name not seen before. UPDATE_ARCHIVE_INVALID for an entry that
  // cannot be opened (encrypted, another method, a bad local header), UPDATE_ARCHIVE_CONTENTS_INVALID
  // for the wrong count, a directory or link entry, an unexpected or repeated name.
  [[nodiscard]] Result<void> check_contents(const BlobNames& expected) const;

  // The blob with digest `sha256`, whose directory must declare `size` bytes (UPDATE_SIZE_MISMATCH,
  // before any byte is read). UPDATE_ARCHIVE_CONTENTS_INVALID when it is missing or cannot be opened.
  [[nodiscard]] Result<BlobStream> blob(std::string_view sha256, std::uint64_t size) const;

  // Any member by its name, with the same checks as `blob` (the patches and their index).
  [[nodiscard]] Result<BlobStream> member(std::string_view name, std::uint64_t size) const;

  // The size the directory declares for the member `name`, or nullopt when there is none of that name.
  // UPDATE_ARCHIVE_CONTENTS_INVALID when the directory does not say.
  [[nodiscard]] Result<std::optional<std::uint64_t>> declared_size(std::string_view name) const;

 private:
  struct Discard {
    void operator()(zip* archive) const;
  };
  explicit BlobArchive(zip* archive) : zip_(archive) {}
  std::unique_ptr<zip, Discard> zip_;
};

// Streams `source` into `destination` (open for writing, empty) and proves it: every chunk is counted
// and hashed, then written, then reported to `progress`; more bytes than `size` stop the copy at once
// with UPDATE_SIZE_MISMATCH; at the end a total other than `size` or another digest is
// UPDATE_HASH_MISMATCH; last, the destination's data is started on its way to the drive
// (platform::write_out, UPDATE_SYNC_FAILED): it is durable only after a later barrier on its file
// system, which the caller owes. Also UPDATE_CANCELLED, UPDATE_READ_FAILED, UPDATE_SIZE_INVALID,
// UPDATE_WRITE_FAILED. The destination stays open and holds what was written; the source is closed
// when the call returns.
[[nodiscard]] Result<void> copy_verified(BlobStream source, int destination, std::uint64_t size,
                                         std::string_view sha256, const CancelFlag& cancel,
                                         const Progress& progress);
// The same from any source that reads into a span (a patch being decoded); its failures pass on.
using ReadChunk = std::function<Result<std::size_t>(std::span<std::byte>)>;
[[nodiscard]] Result<void> copy_verified(const ReadChunk& source, int destination, std::uint64_t size,
                                         std::string_view sha256, const CancelFlag& cancel,
                                         const Progress& progress);
// The same from an open regular file (a file reused from the installed bundle).
[[nodiscard]] Result<void> copy_verified(platform::UniqueFd source, int destination, std::uint64_t size,
                                         std::string_view sha256, const CancelFlag& cancel,
                                         const Progress& progress);

}  // namespace updates::staging
