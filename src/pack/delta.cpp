#include "pack/delta.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "pack/archive.h"
#include "pack/members.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "updates/catalog/digests.h"
#include "updates/digest.h"
#include "updates/json.h"
#include "updates/path.h"
#include "updates/staging/patch_decoder.h"
#include "updates/staging/paths.h"

namespace pack {

namespace {

using updates::package::File;

// What one index entry costs in the archive beside the patch's bytes: its JSON and the member's ZIP
// headers, so a patch that saves less than that is not worth its entry.
constexpr std::uint64_t kEntryOverhead = 600;

struct ContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// A content the archive would carry whole, with the first path the new bundle has it at.
struct Content {
  std::string sha256;
  std::uint64_t size = 0;
  std::string path;
};

struct OldBundle {
  std::string root;
  std::string version;
  std::set<std::string> files;  // its regular files' relative paths
};

// Files that signing writes: the release file and its signature, and the code signature's folder. An
// installed bundle signed again (after a key rotation, or by the platform's tools) holds other bytes
// there than the bundle a patch was made from, so these always travel whole.
bool written_by_signing(std::string_view path) {
  return path == "Contents/Resources/release-integrity.json" ||
         path == "Contents/Resources/release-integrity.json.minisig" || path.starts_with("Contents/_CodeSignature/");
}

// The contents the archive would carry whole that may be patched, each once, with the first path the
// new bundle has it at.
std::vector<Content> patchable_contents(const updates::package::Description& description) {
  std::set<std::string_view> signed_contents;
  for (const updates::package::Entry& entry : description.files) {
    const auto* file = std::get_if<File>(&entry);
    if (file != nullptr && written_by_signing(file->path)) signed_contents.insert(file->sha256);
  }
  std::vector<Content> contents;
  std::set<std::string_view> seen;
  for (const updates::package::Entry& entry : description.files) {
    const auto* file = std::get_if<File>(&entry);
    if (file == nullptr || file->reuse || signed_contents.contains(file->sha256) || !seen.insert(file->sha256).second) {
      continue;
    }
    contents.push_back(Content{file->sha256, file->size, file->path});
  }
  return contents;
}

// The version the old bundle's release file names, and its regular files.
Outcome<OldBundle> read_old_bundle(const std::string& bundle) {
  auto root = platform::real_path(bundle);
  if (!root) return std::unexpected(system_message("cannot resolve " + bundle, root.error()));
  const std::string release_path = updates::path::join(*root, "Contents/Resources/release-integrity.json");
  auto release = read_bounded(release_path, 1 << 20);
  if (!release) return std::unexpected(release.error());
  auto value = updates::json::parse_value(*release);
  if (!value || !value->is_object() || !value->contains("version") || !(*value)["version"].is_string()) {
    return std::unexpected(release_path + " names no version");
  }
  OldBundle old{*root, (*value)["version"].get<std::string>(), {}};
  auto walked = platform::walk_tree(*root, [&](const std::string& relative, platform::FileType type,
                                               const platform::HeldDirectory&) {
    if (type == platform::FileType::REGULAR) old.files.insert(relative);
    return platform::Visit::DESCEND;
  });
  if (!walked) return std::unexpected(system_message("cannot list the tree below " + *root, walked.error()));
  return old;
}

// The whole regular file `relative` below `root`, read the way the updater reads a member.
Outcome<std::string> read_member_bytes(const std::string& root, const std::string& relative) {
  auto fd = open_member(root, relative);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = platform::read_up_to(fd->get(), UINT64_MAX);
  if (!bytes) return std::unexpected(system_message("cannot read " + updates::path::join(root, relative), bytes.error()));
  return std::move(*bytes);
}

// Where the old bundle has what the new file at `path` was made from: the same path, or else one file
// the new release no longer has whose name differs from `path` only in its version numbers.
std::optional<std::string> base_path(const OldBundle& old, const std::string& path,
                                     const std::set<std::string, std::less<>>& new_paths) {
  if (old.files.contains(path)) return path;
  for (const std::string& candidate : old.files) {
    if (!new_paths.contains(candidate) && differs_only_in_version(path, candidate) &&
        updates::staging::valid_relative_path(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Applies `patch` to `base` with the updater's own decoder: the digest of what comes out.
std::optional<std::string> applied_digest(std::string_view patch, std::string_view base, std::uint64_t size,
                                          unsigned window_log) {
  std::size_t offset = 0;
  updates::staging::PatchDecoder decoder(
      [&](std::span<std::byte> chunk) -> updates::Result<std::size_t> {
        const std::size_t n = std::min(chunk.size(), patch.size() - offset);
        std::copy_n(reinterpret_cast<const std::byte*>(patch.data() + offset), n, chunk.data());
        offset += n;
        return n;
      },
      std::as_bytes(std::span(base.data(), base.size())), size, window_log);
  updates::digest::Sha256 sha;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(128 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = decoder.read(std::span(buffer.get(), 128 * 1024));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    total += *n;
    sha.update(std::span<const std::byte>(buffer.get(), *n));
  }
  if (total != size) return std::nullopt;
  return sha.finish_hex();
}

// Digits and the dots between them, the parts of a name a version number changes.
std::string version_free(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] >= '0' && path[i] <= '9') {
      while (i < path.size() && ((path[i] >= '0' && path[i] <= '9') ||
                                 (path[i] == '.' && i + 1 < path.size() && path[i + 1] >= '0' && path[i + 1] <= '9'))) {
        ++i;
      }
      out += '#';
    } else {
      out += path[i++];
    }
  }
  return out;
}

}  // namespace

bool differs_only_in_version(std::string_view added, std::string_view removed) {
  return added != removed && version_free(added) == version_free(removed) && version_free(added) != added;
}

unsigned window_log_for(std::uint64_t base_size, std::uint64_t target_size) {
  const std::uint64_t reach = base_size + target_size;
  const auto log = std::max<unsigned>(updates::staging::kMinPatchWindowLog,
                                      reach <= 1 ? 0 : static_cast<unsigned>(std::bit_width(reach - 1)));
  return log > updates::staging::kMaxPatchWindowLog ? 0 : log;
}

Outcome<std::string> make_patch(std::string_view base, std::string_view target, unsigned window_log, int level) {
  std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
  if (!context) return std::unexpected(std::string("cannot make a zstd context"));
  ZSTD_CCtx* c = context.get();
  const auto set = [c](ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(c, parameter, value));
  };
  // Long-distance matching finds what moved far within a large file; no checksum, since the updater
  // proves the output by its SHA-256; the content size, since the updater requires it.
  if (!set(ZSTD_c_compressionLevel, level) || !set(ZSTD_c_windowLog, static_cast<int>(window_log)) ||
      !set(ZSTD_c_enableLongDistanceMatching, 1) || !set(ZSTD_c_contentSizeFlag, 1) || !set(ZSTD_c_checksumFlag, 0) ||
      ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size()))) {
    return std::unexpected(std::string("cannot set up zstd"));
  }
  std::string out(ZSTD_compressBound(target.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Outcome<DeltaPlan> plan_deltas(const std::string& bundle, const updates::package::Description& description,
                               const std::vector<std::string>& old_bundles, const DeltaOptions& options) {
  DeltaPlan plan;
  if (old_bundles.empty()) return plan;
  auto root = platform::real_path(bundle);
  if (!root) return std::unexpected(system_message("cannot resolve " + bundle, root.error()));
  std::vector<OldBundle> olds;
  for (const std::string& old_bundle : old_bundles) {
    auto old = read_old_bundle(old_bundle);
    if (!old) return std::unexpected(old.error());
    olds.push_back(std::move(*old));
  }
  // A whole content may be left out only when every version this release updates from has a patch.
  for (const std::string& version : description.fromVersions) {
    if (std::ranges::none_of(olds, [&](const OldBundle& old) { return old.version == version; })) {
      plan.skipped = "no old bundle of " + version + " was given, so its users need every content whole";
      return plan;
    }
  }
  std::set<std::string, std::less<>> new_paths;
  for (const auto& entry : description.files) new_paths.insert(updates::package::entry_path(entry));

  for (const Content& content : patchable_contents(description)) {
    auto target = read_member_bytes(*root, content.path);
    if (!target) return std::unexpected(target.error());
    if (target->size() != content.size || updates::catalog::hash(*target) != content.sha256) {
      return std::unexpected(updates::path::join(*root, content.path) + " does not match the description");
    }
    std::vector<MadePatch> made;
    std::set<std::pair<std::string, std::string>> bases;  // (path, digest): one patch serves equal bases
    bool every_version = true;
    for (const OldBundle& old : olds) {
      if (std::ranges::find(description.fromVersions, old.version) == description.fromVersions.end()) continue;
      const auto path = base_path(old, content.path, new_paths);
      if (!path) {
        every_version = false;
        break;
      }
      auto base = read_member_bytes(old.root, *path);
      if (!base) return std::unexpected(base.error());
      // The updater refuses a patch for a file that grew by more than the margin (its memory bound
      // rests on it), so such a file travels whole.
      if (!updates::staging::within_patch_growth(base->size(), target->size())) {
        every_version = false;
        break;
      }
      const std::string base_sha = updates::catalog::hash(*base);
      if (!bases.emplace(*path, base_sha).second) continue;
      const unsigned window = window_log_for(base->size(), target->size());
      if (window == 0) {
        every_version = false;
        break;
      }
      auto bytes = make_patch(*base, *target, window, options.level);
      if (!bytes) return std::unexpected(bytes.error());
      // Kept only when it gives back exactly the new file, decoded as the updater decodes it.
      if (applied_digest(*bytes, *base, content.size, window) != content.sha256) {
        every_version = false;
        break;
      }
      updates::staging::Patch record{content.sha256,  content.size,        *path, base->size(), base_sha,
                                     bytes->size(),   updates::catalog::hash(*bytes), window};
      made.push_back(MadePatch{std::move(record), std::move(*bytes)});
    }
    if (!every_version || made.empty()) continue;
    std::uint64_t patch_bytes = 0;
    for (const MadePatch& patch : made) patch_bytes += patch.bytes.size() + kEntryOverhead;
    const std::uint64_t whole = std::min<std::uint64_t>(deflated_size(*target), content.size);
    if (patch_bytes >= whole) continue;
    plan.wholeBytes += whole;
    plan.patchBytes += patch_bytes;
    plan.omitted.push_back(content.sha256);
    for (MadePatch& patch : made) plan.patches.push_back(std::move(patch));
  }
  return plan;
}

std::string patch_index_text(const DeltaPlan& plan) {
  nlohmann::ordered_json patches = nlohmann::ordered_json::array();
  for (const MadePatch& made : plan.patches) {
    const updates::staging::Patch& p = made.record;
    patches.push_back(nlohmann::ordered_json{{"sha256", p.sha256},         {"size", p.size},
                                             {"basePath", p.basePath},     {"baseSize", p.baseSize},
                                             {"baseSha256", p.baseSha256}, {"patchSize", p.patchSize},
                                             {"patchSha256", p.patchSha256}, {"windowLog", p.windowLog}});
  }
  nlohmann::ordered_json index{{"schema", 1}, {"patches", std::move(patches)}, {"omitted", plan.omitted}};
  return index.dump();
}

}  // namespace pack
