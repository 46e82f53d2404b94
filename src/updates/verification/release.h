// A bundle's own signed release file ("release-integrity.json" and its detached minisign signature in the
// bundle's resources directory), decoded once into a typed record, and the questions the flows ask of it.
//
// Members keep their absence: a flow that needs a member decides which failure its absence is, because
// the same missing "version" means another code when checking a base than when checking a candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.h"
#include "updates/build_config.h"
#include "updates/error.h"
#include "updates/package/description.h"

namespace updates::verification {

// Largest release file and release signature read.
inline constexpr std::uint64_t kMaxReleaseFile = 4'194'304;
inline constexpr std::uint64_t kMaxReleaseSignature = 4096;

// One element of "files": a protected file, relative to the resources directory. A member of the wrong
// type reads as absent; so does every member of an element that is not an object.
struct ReleaseFile {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;  // an integer literal without sign, fraction or exponent
  std::optional<std::string> sha256;
};

struct Licensing {
  std::optional<std::string> productId;
  std::optional<std::string> executorHostRequirement;
  std::optional<std::string> executorHostSha256;
};

struct Release {
  std::optional<std::uint64_t> schema;
  std::optional<std::string> releaseId;
  std::optional<std::string> version;
  std::optional<std::string> target;
  std::optional<std::vector<ReleaseFile>> files;  // absent, or not an array
  Licensing licensing;                            // all absent when "licensing" is no object
};

// The resources directory of a bundle, relative to its root ("Contents/Resources" on darwin-arm64).
[[nodiscard]] std::string_view resources_directory(std::string_view target);

// Decodes a release file's text (already proven by its signature). A repeated member keeps its last
// value. UPDATE_RELEASE_INVALID when the text is not one JSON object, or holds a NUL or a byte-order mark.
[[nodiscard]] Result<Release> decode_release(std::string_view text);

// The keys a release file's signature may be made with: the key the updater trusts, and keys a rotation
// retired. Only the release file of a bundle already installed (the installed bundle, or the old one kept
// aside during a swap) may carry a retired key: it was signed before the rotation, and refusing it would
// strand every user of it. Whatever is to be installed carries the trusted key alone.
struct ReleaseKeys {
  std::string_view trusted = build::kPublicKey;
  std::span<const std::string_view> retired;
};

// The keys of this build for the release file of a bundle already installed.
[[nodiscard]] ReleaseKeys installed_release_keys();

// Reads the bundle's release file and its signature, verifies the signature with `public_key`, and only
// then decodes the file.
[[nodiscard]] Result<Release> load_release(const std::string& bundle, std::string_view target,
                                           std::string_view public_key = build::kPublicKey);
// The same, the signature made with any one of `keys`.
[[nodiscard]] Result<Release> load_release(const std::string& bundle, std::string_view target,
                                           const ReleaseKeys& keys);
// The same below the bundle already held, so that its release file and the files it lists are read
// from one directory whatever happens to the bundle's path meanwhile.
[[nodiscard]] Result<Release> load_release(const platform::HeldDirectory& bundle, std::string_view target,
                                           const ReleaseKeys& keys);

// Whether the release names this product.
[[nodiscard]] bool is_product(const Release& release, std::string_view product_id);

// Whether the release is an installed version of this product for this target.
[[nodiscard]] bool is_installed(const Release& release, std::string_view target, std::string_view product_id,
                                std::string_view version);

// Whether the release can be updated by the description: same target and product, and a version the
// description lists among the versions it applies to.
[[nodiscard]] bool is_base_for(const Release& release, const package::Description& description);

// Whether the release is the very one the description announces: schema 1, and the same version, target,
// release identifier and product.
[[nodiscard]] bool is_announced_by(const Release& release, const package::Description& description);

}  // namespace updates::verification
