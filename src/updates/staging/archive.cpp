// The blob archive over libzip. The library is lax where this reader must not be, so these checks are
// our own (each measured against the libzip this project builds with):
// - it inflates bzip2, LZMA and other methods without being asked, so every method but stored and
//   deflate is refused here before an entry is opened;
// - it hands out as many bytes as the compressed data yields, whatever size the directory declares,
//   so `copy_verified` counts the bytes itself;
// - it checks that local headers agree with the central directory only when asked (ZIP_CHECKCONS);
//   but asked, it refuses a repeated name while opening, where this reader must report it among the
//   contents, so such an archive is opened again without that check and refused by `check_contents`.
#include "updates/staging/archive.h"

#include <zip.h>

#include <memory>
#include <utility>
#include <variant>

#include "platform/files.h"
#include "updates/digest.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/file_check.h"

namespace updates::staging {

namespace {

constexpr std::size_t kChunk = 128 * 1024;
constexpr std::string_view kBlobPrefix = "blobs/";
// The file type bits of a symbolic link in a Unix mode; an entry whose mode has both set is a link.
constexpr zip_uint32_t kLinkTypeBits = 0xA000;

// Whether the entry can be read as this archive allows: stored or deflated, not encrypted. Decided
// from the central directory, before the library touches the entry's data.
bool plain_method(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return false;
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 || (st.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0) return false;
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return false;
  return st.encryption_method == ZIP_EM_NONE;
}

// Opens the entry for reading with no password; the library's CRC-32 check stays on.
zip_file_t* open_entry(zip_t* archive, zip_uint64_t index) {
  if (!plain_method(archive, index)) return nullptr;
  return zip_fopen_index(archive, index, 0);
}

// A plain file entry: no directory (trailing "/" or "\"), no link by its recorded Unix mode.
bool plain_file_entry(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/') || name.ends_with('\\')) return false;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kLinkTypeBits) == kLinkTypeBits) return false;
  return true;
}

// One pass of the copy loop over any source that reads into a span. `read` maps its own failures.
template <typename Read>
Result<void> copy_stream(Read&& read, int destination, std::uint64_t size, std::string_view sha256,
                         const CancelFlag& cancel, const Progress& progress) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kChunk);
  const std::span<std::byte> chunk(buffer.get(), kChunk);
  digest::Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    const std::size_t n = TRY_VALUE(read(chunk));
    if (n == 0) break;
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(n), &total)) return fail(Code::SIZE_INVALID);
    // Nothing past the announced size is ever written: a blob that inflates without end stops here.
    if (total > size) return fail(Code::SIZE_MISMATCH);
    const std::span<const std::byte> bytes(buffer.get(), n);
    sha.update(bytes);
    TRY(checked(Code::WRITE_FAILED, platform::write_all(destination, bytes)));
    // Reported only once on disk, so the count the user sees never runs ahead of the data.
    if (progress) progress(n);
  }
  if (total != size || sha.finish_hex() != sha256) return fail(Code::HASH_MISMATCH);
  // Only started on its way to the drive: the caller's one barrier after the last file makes the whole
  // batch durable, instead of one wait for the drive per file.
  TRY(checked(Code::SYNC_FAILED, platform::write_out(destination)));
  return {};
}

}  // namespace

std::string blob_name(std::string_view sha256) {
  std::string name(kBlobPrefix);
  name.append(sha256);
  return name;
}

BlobNames expected_blobs(const package::Description& description) {
  BlobNames names;
  for (const package::Entry& entry : description.files) {
    const auto* file = std::get_if<package::File>(&entry);
    if (file != nullptr && !file->reuse) names.insert(blob_name(file->sha256));
  }
  return names;
}

Result<void> verify_archive_file(int archive, std::uint64_t size, std::string_view sha256,
                                 const CancelFlag& cancel) {
  FileCheck check;
  return check.check(archive, size, sha256, cancel);
}

// ---- BlobStream ----------------------------------------------------------------------------------

void BlobStream::Close::operator()(zip_file* file) const { zip_fclose(file); }

BlobStream::~BlobStream() = default;

Result<std::size_t> BlobStream::read(std::span<std::byte> buffer) {
  const zip_int64_t n = zip_fread(file_.get(), buffer.data(), buffer.size());
  if (n < 0) return fail(Code::READ_FAILED);
  return static_cast<std::size_t>(n);
}

// ---- BlobArchive ---------------------------------------------------------------------------------

void BlobArchive::Discard::operator()(zip* archive) const { zip_discard(archive); }

BlobArchive::~BlobArchive() = default;

Result<BlobArchive> BlobArchive::open(int archive) {
  for (const int flags : {ZIP_RDONLY | ZIP_CHECKCONS, ZIP_RDONLY}) {
    // libzip closes the descriptor it is given once it has opened the archive (it reads through a
    // copy of its own), and leaves it alone when it fails; so it gets a copy of ours.
    auto copy = platform::duplicate(archive);
    if (!copy) return fail(Code::ARCHIVE_INVALID, copy.error());
    int error = 0;
    zip_t* opened = zip_fdopen(copy->get(), flags, &error);
    if (opened != nullptr) {
      (void)copy->release();
      return BlobArchive(opened);
    }
    // A repeated name is the one refusal of the strict open that belongs to the contents check; the
    // archive opened without it can never pass that check.
    if (error != ZIP_ER_EXISTS) break;
  }
  return fail(Code::ARCHIVE_INVALID);
}

Result<void> BlobArchive::check_contents(const BlobNames& expected) const {
  zip_t* archive = zip_.get();
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != expected.size()) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  BlobNames seen;
  seen.reserve(expected.size());
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_file_t* entry = open_entry(archive, index);
    if (entry == nullptr) return fail(Code::ARCHIVE_INVALID);
    zip_fclose(entry);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return fail(Code::ARCHIVE_INVALID);
    std::string name(raw);
    if (!plain_file_entry(archive, index, name)) return fail(Code::ARCHIVE_CONTENTS_INVALID);
    if (!expected.contains(name)) return fail(Code::ARCHIVE_CONTENTS_INVALID);
    if (!seen.insert(std::move(name)).second) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  }
  return {};
}

Result<BlobStream> BlobArchive::blob(std::string_view sha256, std::uint64_t size) const {
  return member(blob_name(sha256), size);
}

Result<BlobStream> BlobArchive::member(std::string_view name, std::uint64_t size) const {
  zip_t* archive = zip_.get();
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  const auto at = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, at, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return fail(Code::ARCHIVE_CONTENTS_INVALID);
  }
  if (st.size != size) return fail(Code::SIZE_MISMATCH);
  zip_file_t* entry = open_entry(archive, at);
  if (entry == nullptr) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  return BlobStream(entry);
}

Result<std::optional<std::uint64_t>> BlobArchive::declared_size(std::string_view name) const {
  zip_t* archive = zip_.get();
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::optional<std::uint64_t>();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return fail(Code::ARCHIVE_CONTENTS_INVALID);
  }
  return std::optional<std::uint64_t>(st.size);
}

// ---- copy_verified -------------------------------------------------------------------------------

Result<void> copy_verified(BlobStream source, int destination, std::uint64_t size, std::string_view sha256,
                           const CancelFlag& cancel, const Progress& progress) {
  return copy_stream([&](std::span<std::byte> chunk) { return source.read(chunk); }, destination, size, sha256,
                     cancel, progress);
}

Result<void> copy_verified(const ReadChunk& source, int destination, std::uint64_t size, std::string_view sha256,
                           const CancelFlag& cancel, const Progress& progress) {
  return copy_stream(source, destination, size, sha256, cancel, progress);
}

Result<void> copy_verified(platform::UniqueFd source, int destination, std::uint64_t size, std::string_view sha256,
                           const CancelFlag& cancel, const Progress& progress) {
  platform::advise_sequential(source.get());
  auto read = [&](std::span<std::byte> chunk) -> Result<std::size_t> {
    auto n = platform::read_once(source.get(), chunk);
    if (!n) return fail(Code::READ_FAILED, n.error());
    return *n;
  };
  return copy_stream(read, destination, size, sha256, cancel, progress);
}

}  // namespace updates::staging
