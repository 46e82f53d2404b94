// The blob archive written with libzip. Two things libzip does not do on its own are done here: it
// deflates whatever it is given even when the result is larger (measured: 200,000 random bytes came
// out as 200,035), so each blob is first deflated once with the same settings to decide between
// deflate and store; and it reads a file whenever it likes, so every blob comes through a source of
// our own that proves the bytes against the description while libzip writes them.
#include "pack/archive.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "pack/delta.h"
#include "pack/members.h"
#include "platform/files.h"
#include "updates/digest.h"
#include "updates/package/description.h"
#include "updates/path.h"
#include "updates/staging/archive.h"
#include "updates/staging/cancel.h"
#include "updates/staging/patches.h"

namespace pack {

namespace {

constexpr std::size_t kChunk = 128 * 1024;
// Below this many bytes of blobs the archive is written before anyone would wait for a progress line.
constexpr std::uint64_t kProgressBytes = 64ull << 20;
// libzip's own deflate settings (raw stream, best compression, largest memory level), so the trial
// deflate predicts the size of what libzip writes.
constexpr int kDeflateLevel = 9;
constexpr int kDeflateMemLevel = 9;
// 1980-01-01 00:00, the earliest DOS date: entries carry no real time, so archives are reproducible.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t kBlobAttributes = 0100644u << 16;  // a plain file, in the Unix mode's place

struct Blob {
  std::string name;  // "blobs/" + sha256
  std::string path;  // the file in the bundle that holds it
  std::uint64_t size = 0;
  std::string sha256;
};

std::string mismatch(const Blob& blob) {
  return blob.path + " does not match the description (size " + std::to_string(blob.size) + ", sha256 " +
         blob.sha256 + ")";
}

// Deflate, measured only: how many bytes the raw stream of everything fed so far takes.
class TrialDeflate {
 public:
  TrialDeflate() {
    if (deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kDeflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::fputs("orvandelle-pack: deflateInit2 failed\n", stderr);
      std::abort();
    }
  }
  TrialDeflate(const TrialDeflate&) = delete;
  TrialDeflate& operator=(const TrialDeflate&) = delete;
  ~TrialDeflate() { deflateEnd(&stream_); }

  void feed(std::span<const std::byte> bytes) { deflate_all(bytes, Z_NO_FLUSH); }
  // Ends the stream, so that compressed() counts its last block.
  void finish() { deflate_all({}, Z_FINISH); }
  [[nodiscard]] std::uint64_t compressed() const { return stream_.total_out; }

 private:
  void deflate_all(std::span<const std::byte> bytes, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    do {
      stream_.next_out = out_;
      stream_.avail_out = sizeof out_;
      status = deflate(&stream_, flush);
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  }

  z_stream stream_{};
  Bytef out_[kChunk];
};

// Reads the blob's file once: proves it against the description, and tells whether deflating it makes
// it smaller. The trial stops as soon as the deflated stream is no longer smaller.
Outcome<bool> deflate_helps(const std::string& bundle, const Blob& blob) {
  auto fd = open_member(bundle, blob.path);
  if (!fd) return std::unexpected(fd.error());
  platform::advise_sequential(fd->get());
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kChunk);
  auto trial = std::make_unique<TrialDeflate>();
  bool helps = true;
  updates::digest::Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_once(fd->get(), std::span(buffer.get(), kChunk));
    if (!n) return std::unexpected(system_message("cannot read " + updates::path::join(bundle, blob.path), n.error()));
    const std::span<const std::byte> bytes(buffer.get(), *n);
    total += *n;
    if (total > blob.size) return std::unexpected(mismatch(blob));
    sha.update(bytes);
    if (helps) {
      if (*n == 0) {
        trial->finish();
      } else {
        trial->feed(bytes);
      }
      helps = trial->compressed() < blob.size;
    }
    if (*n == 0) break;
  }
  if (total != blob.size || sha.finish_hex() != blob.sha256) return std::unexpected(mismatch(blob));
  return helps;
}

// What libzip reads a blob through: the file opened afresh, every byte counted and hashed, and the
// end of the file refused unless the size and digest are the description's.
struct ProvingSource {
  std::string bundle;
  Blob blob;
  std::string* failure;  // where the first refusal is told, for the engineer's message
  platform::UniqueFd fd;
  updates::digest::Sha256 sha;
  std::uint64_t total = 0;
  zip_error_t error{};

  zip_int64_t refuse(int code, std::string message) {
    if (failure->empty()) *failure = std::move(message);
    zip_error_set(&error, code, 0);
    return -1;
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    auto n = platform::read_once(fd.get(), std::span(static_cast<std::byte*>(data), std::min<zip_uint64_t>(length, kChunk)));
    if (!n) return refuse(ZIP_ER_READ, system_message("cannot read " + blob.path, n.error()));
    total += *n;
    if (total > blob.size) return refuse(ZIP_ER_INCONS, mismatch(blob));
    sha.update(std::span<const std::byte>(static_cast<const std::byte*>(data), *n));
    if (*n == 0 && (total != blob.size || sha.finish_hex() != blob.sha256)) {
      return refuse(ZIP_ER_INCONS, mismatch(blob));
    }
    return static_cast<zip_int64_t>(*n);
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<ProvingSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN: {
        auto opened = open_member(self->bundle, self->blob.path);
        if (!opened) return self->refuse(ZIP_ER_OPEN, opened.error());
        self->fd = std::move(*opened);
        self->sha.reset();
        self->total = 0;
        return 0;
      }
      case ZIP_SOURCE_READ:
        return self->read(data, length);
      case ZIP_SOURCE_CLOSE:
        self->fd.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = self->blob.size;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The blobs a description needs, each distinct digest once, in description order, less the contents
// `omitted` (which patches deliver).
std::vector<Blob> needed_blobs(const updates::package::Description& description,
                               const std::vector<std::string>& omitted) {
  std::vector<Blob> blobs;
  std::unordered_set<std::string> seen(omitted.begin(), omitted.end());
  for (const updates::package::Entry& entry : description.files) {
    const auto* file = std::get_if<updates::package::File>(&entry);
    if (file == nullptr || file->reuse || !seen.insert(file->sha256).second) continue;
    blobs.push_back(Blob{updates::staging::blob_name(file->sha256), file->path, file->size, file->sha256});
  }
  return blobs;
}

// Adds a member whose bytes `bytes` holds (which must outlive the archive's closing).
Outcome<void> add_bytes(zip_t* archive, const std::string& name, std::string_view bytes, bool deflated) {
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return std::unexpected(std::string("cannot make a source: ") + zip_strerror(archive));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected("cannot add " + name + ": " + zip_strerror(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflated ? kDeflateLevel : 0) != 0 ||
      zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kBlobAttributes) != 0) {
    return std::unexpected("cannot set up " + name + ": " + zip_strerror(archive));
  }
  return {};
}

// The patches of `plan`, each distinct one once, stored, and their index, deflated.
Outcome<void> add_patches(zip_t* archive, const DeltaPlan& plan) {
  std::unordered_set<std::string> added;
  for (const MadePatch& patch : plan.patches) {
    if (!added.insert(patch.record.patchSha256).second) continue;
    if (auto a = add_bytes(archive, updates::staging::patch_name(patch.record.patchSha256), patch.bytes, false); !a) {
      return a;
    }
  }
  return {};
}

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

std::uint64_t deflated_size(std::string_view bytes) {
  auto trial = std::make_unique<TrialDeflate>();
  trial->feed(std::as_bytes(std::span(bytes.data(), bytes.size())));
  trial->finish();
  return trial->compressed();
}

Outcome<void> write_archive(const std::string& bundle, std::string_view description_text,
                            const std::string& archive_path, const ArchiveOptions& options) {
  auto description = updates::package::Description::decode(description_text);
  if (!description) return std::unexpected("the description is not valid: " + std::string(description.error().text()));
  auto root = platform::real_path(bundle);
  if (!root) return std::unexpected(system_message("cannot resolve " + bundle, root.error()));
  auto plan = plan_deltas(*root, *description, options.oldBundles, DeltaOptions{options.deltaLevel});
  if (!plan) return std::unexpected(plan.error());
  if (options.report != nullptr) {
    *options.report = DeltaReport{plan->patches.size(), plan->omitted.size(), plan->wholeBytes, plan->patchBytes,
                                  plan->skipped};
  }
  const std::vector<Blob> blobs = needed_blobs(*description, plan->omitted);

  // Decided before libzip writes anything; a file that does not match stops here already.
  std::vector<bool> deflate;
  deflate.reserve(blobs.size());
  for (const Blob& blob : blobs) {
    auto helps = deflate_helps(*root, blob);
    if (!helps) return std::unexpected(helps.error());
    deflate.push_back(*helps);
  }

  int code = 0;
  // libzip writes a temporary file beside the target and renames it into place only when all went
  // well; ZIP_EXCL refuses an existing target.
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = "cannot create " + archive_path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(message);
  }
  std::string failure;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto state = std::make_unique<ProvingSource>();
    state->bundle = *root;
    state->blob = blobs[i];
    state->failure = &failure;
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function(archive.get(), &ProvingSource::callback, state.get());
    if (source == nullptr) return std::unexpected(std::string("cannot make a source: ") + zip_strerror(archive.get()));
    (void)state.release();  // the source frees it
    const zip_int64_t index = zip_file_add(archive.get(), blobs[i].name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected("cannot add " + blobs[i].name + ": " + zip_strerror(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    const bool deflated = deflate[i];
    if (zip_set_file_compression(archive.get(), at, deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 deflated ? kDeflateLevel : 0) != 0 ||
        zip_file_set_dostime(archive.get(), at, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, kBlobAttributes) != 0) {
      return std::unexpected("cannot set up " + blobs[i].name + ": " + zip_strerror(archive.get()));
    }
  }
  // libzip reads member bytes only while it closes the archive, so the index lives until then.
  const std::string index = plan->patches.empty() ? std::string() : patch_index_text(*plan);
  if (!plan->patches.empty()) {
    if (auto added = add_patches(archive.get(), *plan); !added) return added;
    if (auto added = add_bytes(archive.get(), std::string(updates::staging::kPatchIndexName), index, true); !added) {
      return added;
    }
  }
  if (blobs.empty() && plan->patches.empty()) {
    // libzip writes nothing at all for an archive without entries; a release whose files are all
    // reused still needs its (empty) archive file.
    static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
    return write_whole(archive_path, std::string_view(kEmptyZip, sizeof kEmptyZip), Creation::EXCLUSIVE);
  }
  std::uint64_t blob_bytes = 0;
  for (const Blob& blob : blobs) blob_bytes += blob.size;
  const bool told = options.progress && blob_bytes >= kProgressBytes;
  if (told) {
    // libzip calls back while it writes the archive at zip_close, at most once per percent.
    zip_register_progress_callback_with_state(
        archive.get(), 0.01,
        [](zip_t*, double share, void* state) { (*static_cast<const std::function<void(double)>*>(state))(share); },
        nullptr, const_cast<std::function<void(double)>*>(&options.progress));
  }
  if (zip_close(archive.get()) != 0) {
    std::string message = failure.empty() ? std::string(zip_strerror(archive.get())) : failure;
    return std::unexpected("cannot write " + archive_path + ": " + message);
  }
  (void)archive.release();  // closed, and freed by zip_close
  if (told) options.progress(1.0);  // libzip's last call may come short of the whole
  return {};
}

Outcome<ArchiveFacts> archive_facts(const std::string& archive_path) {
  auto fd = platform::open_file(archive_path, platform::Open::READ | platform::Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open " + archive_path, fd.error()));
  auto facts = read_facts(fd->get(), archive_path);
  if (!facts) return std::unexpected(facts.error());
  return ArchiveFacts{facts->size, std::move(facts->sha256)};
}

Outcome<void> check_archive(const updates::package::Description& description, const std::string& archive_path) {
  auto fd = platform::open_file(archive_path, platform::Open::READ | platform::Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open " + archive_path, fd.error()));
  const updates::staging::CancelFlag never_cancelled{false};
  if (auto whole = updates::staging::verify_archive_file(fd->get(), description.archive.size, description.archive.sha256,
                                                         never_cancelled);
      !whole) {
    return std::unexpected(archive_path + " is not the archive the description records (size " +
                           std::to_string(description.archive.size) + ", sha256 " + description.archive.sha256 +
                           "): " + std::string(whole.error().text()));
  }
  auto opened = updates::staging::BlobArchive::open(fd->get());
  if (!opened) return std::unexpected(archive_path + ": " + std::string(opened.error().text()));
  // The updater's own reading: the patch index, when there is one, names the patches and the whole
  // contents it leaves out.
  auto index = updates::staging::read_patch_index(*opened, description);
  if (!index) {
    return std::unexpected(archive_path + " carries patches that do not fit the description (" +
                           std::string(index.error().text()) +
                           "): a file of the bundle changed after the archive was written; write the archive again");
  }
  const auto expected = *index ? updates::staging::expected_members(description, **index)
                               : updates::staging::expected_blobs(description);
  if (auto contents = opened->check_contents(expected); !contents) {
    return std::unexpected(archive_path + " does not hold exactly the blobs the description needs (" +
                           std::string(contents.error().text()) +
                           "): a file of the bundle changed after the archive was written; write the archive again");
  }
  return {};
}

}  // namespace pack
