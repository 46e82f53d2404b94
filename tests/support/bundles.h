// Test fixtures shared by the test suites: signed, sealed application bundles built with the release
// tool's library, and the signed envelopes that describe them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "updates/build_config.h"

namespace testing_support {

// What a test bundle is. The defaults make an intact release of this build's product.
struct BundleSpec {
  std::string version = "1.0.0";
  std::string release_id = "00000000-0000-4000-8000-000000000010";
  std::string product_id = std::string(updates::build::kProductId);
  std::string requirement = "identifier \"com.tolmir.orvandelle\"";
  // Written to Contents/Resources/demo-behaviour.txt; the stand-in application reads it.
  std::string behaviour = "confirm";
  // Further files, path relative to the bundle root -> content (parents are created).
  std::map<std::string, std::string> extra_files;
  // The stand-in assessment tool refuses the bundle.
  bool refused_by_assessment = false;
};

// The build's signing key (signing_key_path()), which matches updates::build::kPublicKey.
// Fails the current test (and returns an empty key) when it cannot be read.
[[nodiscard]] pack::SecretKey demo_key();

// The fixed file contents every test bundle holds, so tests can predict digests and reuse.
inline constexpr const char* kAppAsar = "orvandelle application archive\n";
inline constexpr const char* kCoreNode = "orvandelle core module\n";
inline constexpr const char* kInference = "#!/bin/sh\necho orvandelle inference\n";

// Builds a complete bundle at `path` (which must not exist yet): Info.plist, main executable, the
// protected resource files, demo-behaviour.txt, a framework with a symlink chain, the extra files,
// then the signed release file and the code seal. Failures fail the current test.
void build_bundle(const std::string& path, const BundleSpec& spec, const pack::SecretKey& key);

// Options for a description of a test bundle; empty texts are taken from the bundle's release file.
struct DescriptionSpec {
  std::vector<std::string> fromVersions;
  std::optional<std::string> oldBundle;  // files identical here are marked for reuse
  std::string productId;                 // empty: the bundle's release file's
  std::string version;                   // empty: the bundle's release file's
  std::string releaseId;                 // empty: the bundle's release file's
  std::string channel;                   // empty: derived from the version
  std::string archiveUrl = "https://updates.example.com/orvandelle/update.zip";
  std::uint64_t archiveSize = 1;
  std::string archiveSha256;  // empty: 64 zeros
  // Installed releases the archive carries patches against (make_archived_release only).
  std::vector<std::string> patchAgainst;
};

// The compact description text of `new_bundle`. Failures fail the current test.
[[nodiscard]] std::string make_description(const std::string& new_bundle, const DescriptionSpec& spec);

// A release as the release tool makes it: the description of `new_bundle` and its blob archive, the
// description naming the archive's real size and digest.
struct ArchivedRelease {
  std::string description;  // compact description text
  std::string archive;      // path of the blob archive
};

// Describes `new_bundle` with `spec` (its archive record is replaced), writes the blob archive to
// `archive_path` (which must not exist), and describes the bundle again with that archive. Failures
// fail the current test.
[[nodiscard]] ArchivedRelease make_archived_release(const std::string& new_bundle, const DescriptionSpec& spec,
                                                    const std::string& archive_path);

// A signed envelope (with its final line feed) describing `new_bundle`, applicable over
// `from_versions`; identical files of `old_bundle` are marked for reuse.
[[nodiscard]] std::string make_envelope(const std::string& new_bundle, const std::vector<std::string>& from_versions,
                                        const pack::SecretKey& key,
                                        const std::optional<std::string>& old_bundle = std::nullopt);

}  // namespace testing_support
