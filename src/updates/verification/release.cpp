#include "updates/verification/release.h"

#include <nlohmann/json.hpp>

#include "updates/catalog/minisign.h"
#include "updates/json.h"
#include "updates/path.h"
#include "updates/staging/paths.h"
#include "updates/text.h"
#include "platform/beneath.h"
#include "platform/files.h"

namespace updates::verification {

namespace {

constexpr std::string_view kReleaseFile = "release-integrity.json";
constexpr std::string_view kReleaseSignature = "release-integrity.json.minisig";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<std::string> string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// nlohmann keeps exactly the integers without sign, fraction or exponent that fit 64 bits as unsigned
// numbers (a negative integer is signed, 1.0 and 1e0 are fractions).
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A bounded read of one release file below the held bundle, opened in one call through no link, so a
// resources directory swapped for a link at any moment cannot hand over another bundle's release file;
// non-blocking, so a fifo planted in its place cannot hold the open. What could not be opened is named
// by the walk of its path (a link met on the way as UPDATE_PATH_LINK).
Result<std::string> read_member(const platform::HeldDirectory& bundle, std::string_view target, std::string_view name,
                                std::uint64_t limit) {
  using platform::Open;
  const platform::UniqueFd fd =
      TRY_VALUE(staging::open_member(bundle, path::join(resources_directory(target), name),
                                     Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK, 0, Code::RELEASE_UNAVAILABLE));
  auto st = platform::status(fd.get());
  if (!st) return fail(Code::RELEASE_UNAVAILABLE, st.error());
  if (st->type != platform::FileType::REGULAR) return fail(Code::RELEASE_UNAVAILABLE);
  auto bytes = platform::read_up_to(fd.get(), limit);
  if (!bytes) return fail(Code::RELEASE_UNAVAILABLE, bytes.error());
  if (bytes->size() > limit) return fail(Code::RELEASE_TOO_LARGE);
  return std::move(*bytes);
}

}  // namespace

std::string_view resources_directory(std::string_view target) {
  return target == "darwin-arm64" ? "Contents/Resources" : "resources";
}

Result<Release> decode_release(std::string_view text) {
  // No JSON text holds a raw NUL byte (the parser would take one as the end of the input and ignore what
  // follows it), and every JSON text the updater reads is refused with a byte-order mark, which the
  // general parser would skip silently.
  if (path::has_nul(text) || text.starts_with(kByteOrderMark)) return fail(Code::RELEASE_INVALID);
  const std::optional<nlohmann::json> value = json::parse_value(text);
  if (!value) return fail(Code::RELEASE_INVALID);

  Release release;
  release.schema = unsigned_member(*value, "schema");
  release.releaseId = string_member(*value, "releaseId");
  release.version = string_member(*value, "version");
  release.target = string_member(*value, "target");
  if (value->is_object()) {
    if (const auto files = value->find("files"); files != value->end() && files->is_array()) {
      release.files.emplace();
      for (const nlohmann::json& element : *files) {
        release.files->push_back(ReleaseFile{.path = string_member(element, "path"),
                                             .size = unsigned_member(element, "size"),
                                             .sha256 = string_member(element, "sha256")});
      }
    }
    if (const auto licensing = value->find("licensing"); licensing != value->end()) {
      release.licensing.productId = string_member(*licensing, "productId");
      release.licensing.executorHostRequirement = string_member(*licensing, "executorHostRequirement");
      release.licensing.executorHostSha256 = string_member(*licensing, "executorHostSha256");
    }
  }
  return release;
}

ReleaseKeys installed_release_keys() { return {.trusted = build::kPublicKey, .retired = build::retired_public_keys()}; }

Result<Release> load_release(const std::string& bundle, std::string_view target, std::string_view public_key) {
  return load_release(bundle, target, ReleaseKeys{.trusted = public_key});
}

Result<Release> load_release(const std::string& bundle, std::string_view target, const ReleaseKeys& keys) {
  return load_release(staging::hold_root(bundle), target, keys);
}

Result<Release> load_release(const platform::HeldDirectory& bundle, std::string_view target, const ReleaseKeys& keys) {
  const std::string release = TRY_VALUE(read_member(bundle, target, kReleaseFile, kMaxReleaseFile));
  const std::string signature_text = TRY_VALUE(read_member(bundle, target, kReleaseSignature, kMaxReleaseSignature));

  // Nothing in the release file is looked at before its signature verifies.
  if (!text::is_utf8(signature_text)) return fail(Code::RELEASE_SIGNATURE_INVALID);
  const auto signature = minisign::decode_signature(signature_text);
  const auto trusted = minisign::decode_public_key(keys.trusted);
  if (!signature || !trusted) return fail(Code::RELEASE_SIGNATURE_INVALID);
  bool verified = minisign::verify(*signature, *trusted, release);
  for (auto it = keys.retired.begin(); !verified && it != keys.retired.end(); ++it) {
    const auto retired = minisign::decode_public_key(*it);
    verified = retired && minisign::verify(*signature, *retired, release);
  }
  if (!verified) return fail(Code::RELEASE_SIGNATURE_INVALID);
  return decode_release(release);
}

bool is_product(const Release& release, std::string_view product_id) {
  return release.licensing.productId == product_id;
}

bool is_installed(const Release& release, std::string_view target, std::string_view product_id,
                  std::string_view version) {
  return release.target == target && is_product(release, product_id) && release.version == version;
}

bool is_base_for(const Release& release, const package::Description& description) {
  if (release.target != description.target || !is_product(release, description.productId) || !release.version) {
    return false;
  }
  for (const std::string& base : description.fromVersions) {
    if (*release.version == base) return true;
  }
  return false;
}

bool is_announced_by(const Release& release, const package::Description& description) {
  return release.schema == 1u && release.version == description.version && release.target == description.target &&
         release.releaseId == description.releaseId && is_product(release, description.productId);
}

}  // namespace updates::verification
