// Patches: a changed file delivered as a zstd patch against the file an installed release holds,
// instead of its whole content.
//
// Where they travel: inside the blob archive, whose size and SHA-256 the signed description already
// carries, so every byte of a patch and of its index is proven before anything parses it, and the
// description stays exactly what every installed updater reads. An archive with patches holds, besides
// the blobs, the index "patches.json" and one member "patches/" + the SHA-256 of each patch's bytes.
// The index (compact JSON, decoded strictly):
//
//   {"schema":1,
//    "patches":[{"sha256":S,"size":N,"basePath":P,"baseSize":M,"baseSha256":B,
//                "patchSize":K,"patchSha256":D,"windowLog":W}, ...],
//    "omitted":[S, ...]}
//
// Each patch makes the content S of N bytes (a file of the description not marked for reuse) from the
// installed file at P when that file has M bytes and SHA-256 B; the patch itself is K bytes with SHA-256
// D, one zstd frame with a window of at most 2^W bytes. A content may have several patches (one per
// old release whose file differs). "omitted" lists the contents whose whole blob the archive leaves out
// because patches deliver them; every other content still has its blob. An archive without the index is
// an archive of whole blobs only, read exactly as before.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.h"
#include "updates/error.h"
#include "updates/package/description.h"
#include "updates/staging/archive.h"
#include "updates/staging/cancel.h"

namespace updates::staging {

inline constexpr std::string_view kPatchIndexName = "patches.json";
inline constexpr std::string_view kPatchPrefix = "patches/";
// The index is read whole; a larger one is refused.
inline constexpr std::uint64_t kMaxPatchIndex = 16'777'216;
// How much larger than its base a patched file may be. The decoder's window holds the whole new file
// in anonymous memory while the base is mapped from its file, so this margin is what bounds the
// reconstruction's memory by the largest base: the release tool ships a file that grew by more whole,
// and an index with a patch beyond it is refused.
inline constexpr std::uint64_t kMaxPatchGrowth = 16 * 1024 * 1024;

// Whether a new file of `size` bytes may be made by a patch from a base of `base_size` bytes.
[[nodiscard]] constexpr bool within_patch_growth(std::uint64_t base_size, std::uint64_t size) {
  return size <= base_size || size - base_size <= kMaxPatchGrowth;
}

struct Patch {
  std::string sha256;  // the content it makes
  std::uint64_t size = 0;
  std::string basePath;  // bundle-relative path of the installed file it is made from
  std::uint64_t baseSize = 0;
  std::string baseSha256;
  std::uint64_t patchSize = 0;
  std::string patchSha256;
  std::uint32_t windowLog = 0;
};

struct PatchIndex {
  std::uint32_t schema = 0;
  std::vector<Patch> patches;
  std::vector<std::string> omitted;

  // Strict decoding, as for every record read from outside; UPDATE_ARCHIVE_CONTENTS_INVALID.
  [[nodiscard]] static Result<PatchIndex> decode(std::string_view text);

  // Whether the index fits `description`: schema 1, at least one patch, every digest 64 lower-case
  // hexadecimal digits, every base path a valid relative path, every window within 2^10 to 2^31,
  // every content at most kMaxPatchGrowth larger than its patch's base, every patch for a content of a file not marked for reuse with that size, every omitted content
  // such a content with a patch, none twice. UPDATE_ARCHIVE_CONTENTS_INVALID.
  [[nodiscard]] Result<void> validate(const package::Description& description) const;
};

// "patches/" + `patch_sha256`.
[[nodiscard]] std::string patch_name(std::string_view patch_sha256);

// The archive's member names when it carries `index`: the blobs `description` needs less the omitted
// ones, the index, and one member per distinct patch.
[[nodiscard]] BlobNames expected_members(const package::Description& description, const PatchIndex& index);

// The index of an opened (and proven) archive, decoded and validated against `description`, or nullopt
// when the archive has none. UPDATE_ARCHIVE_INVALID when it cannot be read, UPDATE_SIZE_MISMATCH /
// UPDATE_ARCHIVE_CONTENTS_INVALID when it is too large or does not fit.
[[nodiscard]] Result<std::optional<PatchIndex>> read_patch_index(const BlobArchive& archive,
                                                                 const package::Description& description);

// The patch each content will be made with: content digest to the first patch (in index order) whose
// base is the installed file at its base path, proven by size and a full SHA-256 read below the held
// installed root through no link. A content none of whose bases is installed comes from its whole blob;
// one whose blob is omitted too fails with UPDATE_PATCH_BASE_MISMATCH. Only reads. Also
// UPDATE_CANCELLED and UPDATE_READ_FAILED.
using ChosenPatches = std::map<std::string, const Patch*, std::less<>>;
[[nodiscard]] Result<ChosenPatches> choose_patches(const PatchIndex& index, const platform::HeldDirectory& installed,
                                                   const CancelFlag& cancel);

// Writes the content `file` names into `destination` from `patch` (one `choose_patches` picked): the
// patch member decoded against the installed base, mapped read-only, through `copy_verified` (size,
// SHA-256, progress, write-out). A base no longer there or of another size is
// UPDATE_PATCH_BASE_MISMATCH; one changed meanwhile ends in UPDATE_HASH_MISMATCH from the copy; the
// patch's own bytes must have the index's SHA-256 (UPDATE_HASH_MISMATCH). Also the codes of
// `BlobArchive::member`, `PatchDecoder::read` and `copy_verified`.
[[nodiscard]] Result<void> copy_patched(const BlobArchive& archive, const platform::HeldDirectory& installed,
                                        const Patch& patch, const package::File& file, int destination,
                                        const CancelFlag& cancel, const Progress& progress);

}  // namespace updates::staging
