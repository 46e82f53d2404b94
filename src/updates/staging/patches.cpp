#include "updates/staging/patches.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/mapping.h"
#include "updates/catalog/digests.h"
#include "updates/digest.h"
#include "updates/json.h"
#include "updates/staging/file_check.h"
#include "updates/staging/patch_decoder.h"
#include "updates/staging/paths.h"

namespace updates::staging {

namespace {

// One element of "patches"; one frame serves every element (reset between them).
class PatchFrame final : public json::Frame {
 public:
  explicit PatchFrame(std::vector<Patch>& out)
      : out_(out),
        record_({
            {"sha256", true, json::to_string(patch_.sha256), {}},
            {"size", true, json::to_u64(patch_.size), {}},
            {"basePath", true, json::to_string(patch_.basePath), {}},
            {"baseSize", true, json::to_u64(patch_.baseSize), {}},
            {"baseSha256", true, json::to_string(patch_.baseSha256), {}},
            {"patchSize", true, json::to_u64(patch_.patchSize), {}},
            {"patchSha256", true, json::to_string(patch_.patchSha256), {}},
            {"windowLog", true, json::to_u32(patch_.windowLog), {}},
        }) {}
  PatchFrame(const PatchFrame&) = delete;
  PatchFrame& operator=(const PatchFrame&) = delete;

  void reset() {
    record_.reset();
    patch_ = Patch{};
  }
  bool scalar(json::Scalar&& value) override { return record_.scalar(std::move(value)); }
  Frame* open(bool is_object) override { return record_.open(is_object); }
  bool key(std::string&& name) override { return record_.key(std::move(name)); }
  bool close() override {
    if (!record_.close()) return false;
    out_.push_back(std::move(patch_));
    return true;
  }

 private:
  std::vector<Patch>& out_;
  Patch patch_;
  json::RecordFrame record_;  // last: its setters refer to `patch_`
};

// Whether the installed file at the patch's base path is its base: the size from the open file first,
// then every byte hashed. Only a failure to read is a failure; a file that is missing, a link, of
// another type, size or content is simply not this base.
Result<bool> base_matches(const platform::HeldDirectory& installed, const Patch& patch, FileCheck& check,
                          const CancelFlag& cancel) {
  auto member = read_member(installed, patch.basePath);
  if (!member) return false;
  if (member->status.size != patch.baseSize) return false;
  auto checked = check.check(member->fd.get(), patch.baseSize, patch.baseSha256, cancel);
  if (checked) return true;
  const Code code = checked.error().code();
  if (code == Code::SIZE_MISMATCH || code == Code::HASH_MISMATCH) return false;
  return std::unexpected(checked.error());
}

}  // namespace

Result<PatchIndex> PatchIndex::decode(std::string_view text) {
  PatchIndex index;
  PatchFrame patch(index.patches);
  json::ArrayFrame patches({}, [&patch](bool is_object) -> json::Frame* {
    if (!is_object) return nullptr;
    patch.reset();
    return &patch;
  });
  json::ArrayFrame omitted(
      [&index](json::Scalar&& s) {
        if (s.kind != json::Scalar::Kind::STRING) return false;
        index.omitted.push_back(std::move(s.text));
        return true;
      },
      {});
  json::RecordFrame top_record({
      {"schema", true, json::to_u32(index.schema), {}},
      {"patches", true, {}, [&patches](bool is_object) -> json::Frame* { return is_object ? nullptr : &patches; }},
      {"omitted", true, {}, [&omitted](bool is_object) -> json::Frame* { return is_object ? nullptr : &omitted; }},
  });
  json::TopFrame top([&top_record](bool is_object) -> json::Frame* { return is_object ? &top_record : nullptr; });
  // The parser takes a NUL for the end of its input; none can stand in valid JSON text.
  if (text.find('\0') != std::string_view::npos) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  if (!json::decode(text, top)) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  return index;
}

Result<void> PatchIndex::validate(const package::Description& description) const {
  if (schema != 1 || patches.empty()) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  // The contents the archive delivers, with their sizes.
  std::unordered_map<std::string_view, std::uint64_t> contents;
  for (const package::Entry& entry : description.files) {
    const auto* file = std::get_if<package::File>(&entry);
    if (file != nullptr && !file->reuse) contents.emplace(file->sha256, file->size);
  }
  std::set<std::string_view> patched;
  for (const Patch& patch : patches) {
    const auto content = contents.find(patch.sha256);
    if (content == contents.end() || content->second != patch.size) return fail(Code::ARCHIVE_CONTENTS_INVALID);
    if (!catalog::is_digest_text(patch.baseSha256) || !catalog::is_digest_text(patch.patchSha256) ||
        !valid_relative_path(patch.basePath) || patch.patchSize == 0 || patch.windowLog < kMinPatchWindowLog ||
        patch.windowLog > kMaxPatchWindowLog || !within_patch_growth(patch.baseSize, patch.size)) {
      return fail(Code::ARCHIVE_CONTENTS_INVALID);
    }
    patched.insert(patch.sha256);
  }
  std::set<std::string_view> seen;
  for (const std::string& content : omitted) {
    if (!patched.contains(content) || !seen.insert(content).second) return fail(Code::ARCHIVE_CONTENTS_INVALID);
  }
  return {};
}

std::string patch_name(std::string_view patch_sha256) {
  std::string name(kPatchPrefix);
  name.append(patch_sha256);
  return name;
}

BlobNames expected_members(const package::Description& description, const PatchIndex& index) {
  BlobNames names = expected_blobs(description);
  for (const std::string& content : index.omitted) names.erase(blob_name(content));
  names.insert(std::string(kPatchIndexName));
  for (const Patch& patch : index.patches) names.insert(patch_name(patch.patchSha256));
  return names;
}

Result<std::optional<PatchIndex>> read_patch_index(const BlobArchive& archive, const package::Description& description) {
  const std::optional<std::uint64_t> size = TRY_VALUE(archive.declared_size(kPatchIndexName));
  if (!size) return std::optional<PatchIndex>();
  if (*size > kMaxPatchIndex) return fail(Code::SIZE_MISMATCH);
  BlobStream stream = TRY_VALUE(archive.member(kPatchIndexName, *size));
  std::string text(static_cast<std::size_t>(*size), '\0');
  std::size_t total = 0;
  for (;;) {
    const std::size_t room = text.size() - total;
    // One byte more than declared would be read into a spare byte, so a member that inflates past its
    // declared size is refused like a blob that does.
    std::byte spare{};
    const std::span<std::byte> into = room > 0 ? std::as_writable_bytes(std::span(text)).subspan(total)
                                               : std::span<std::byte>(&spare, 1);
    const std::size_t n = TRY_VALUE(stream.read(into));
    if (n == 0) break;
    if (room == 0) return fail(Code::SIZE_MISMATCH);
    total += n;
  }
  if (total != text.size()) return fail(Code::READ_FAILED);
  PatchIndex index = TRY_VALUE(PatchIndex::decode(text));
  TRY(index.validate(description));
  return std::optional<PatchIndex>(std::move(index));
}

Result<ChosenPatches> choose_patches(const PatchIndex& index, const platform::HeldDirectory& installed,
                                     const CancelFlag& cancel) {
  ChosenPatches chosen;
  FileCheck check;
  for (const Patch& patch : index.patches) {
    if (chosen.contains(patch.sha256)) continue;
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    if (TRY_VALUE(base_matches(installed, patch, check, cancel))) chosen.emplace(patch.sha256, &patch);
  }
  for (const std::string& content : index.omitted) {
    if (!chosen.contains(content)) return fail(Code::PATCH_BASE_MISMATCH);
  }
  return chosen;
}

Result<void> copy_patched(const BlobArchive& archive, const platform::HeldDirectory& installed, const Patch& patch,
                          const package::File& file, int destination, const CancelFlag& cancel,
                          const Progress& progress) {
  BlobStream stream = TRY_VALUE(archive.member(patch_name(patch.patchSha256), patch.patchSize));
  auto base = read_member(installed, patch.basePath);
  if (!base || base->status.size != patch.baseSize) return fail(Code::PATCH_BASE_MISMATCH);
  // Mapped, not read: the decoder references the base in place, so memory holds no copy of it. Its size
  // was just read from the open file; a base cut shorter after this point ends the process (SIGBUS)
  // with the candidate unfinished and the installed bundle untouched.
  auto mapped = platform::Mapping::read_only(base->fd.get(), patch.baseSize);
  if (!mapped) return fail(Code::READ_FAILED);
  digest::Sha256 patch_sha;
  PatchDecoder decoder(
      [&](std::span<std::byte> chunk) -> Result<std::size_t> {
        const std::size_t n = TRY_VALUE(stream.read(chunk));
        patch_sha.update(std::span<const std::byte>(chunk.data(), n));
        return n;
      },
      mapped->bytes(), file.size, patch.windowLog);
  TRY(copy_verified([&](std::span<std::byte> chunk) { return decoder.read(chunk); }, destination, file.size,
                    file.sha256, cancel, progress));
  if (patch_sha.finish_hex() != patch.patchSha256) return fail(Code::HASH_MISMATCH);
  return {};
}

}  // namespace updates::staging
