// The release tool's library: keys, signatures, release files, code seals, descriptions and envelopes.
// The `orvandelle-pack` command line and the tests both stand on it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/seal.h"

namespace pack {

// A failure of the release tool: a message for the release engineer.
template <typename T>
using Outcome = std::expected<T, std::string>;

// ---- Keys and signatures ----------------------------------------------------------------------------

// A decrypted minisign secret key. It is wiped when it dies, so the key lives no longer than its use.
struct SecretKey {
  unsigned char key_id[8] = {};
  unsigned char seed[32] = {};        // Ed25519 private key seed
  unsigned char public_key[32] = {};  // Ed25519 public key

  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
};

// A new random key pair with a random key id.
[[nodiscard]] SecretKey new_secret_key();

// Whether the stored public half is the seed's own (a damaged or tampered key file fails).
[[nodiscard]] bool public_half_matches(const SecretKey& key);

// The 56-character public key text of a secret key.
[[nodiscard]] std::string public_key_text(const SecretKey& key);

// Which of minisign's two signature algorithms signs: the prehashed "ED" (BLAKE2b-512 of the data,
// the only one the updater accepts) or the legacy "Ed" over the data itself.
enum class SignatureAlgorithm { PREHASHED, LEGACY };

// A minisign signature text of `data`, interchangeable with minisign's own .minisig files.
[[nodiscard]] std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment,
                               SignatureAlgorithm algorithm = SignatureAlgorithm::PREHASHED);

// The trusted comment the tool writes for a file: "timestamp:<unix seconds>\tfile:<name>\thashed".
[[nodiscard]] std::string trusted_comment_for(std::string_view file_name);

// ---- Files ---------------------------------------------------------------------------------------

// What reading a file larger than its limit does: fail, or cut it to `limit` + 1 bytes (so that a
// verifier downstream still sees that it is too large and gives its own verdict).
enum class Oversize { REFUSE, TRUNCATE };

// A whole regular file of at most `limit` bytes.
[[nodiscard]] Outcome<std::string> read_bounded(const std::string& path, std::uint64_t limit,
                                                Oversize oversize = Oversize::REFUSE);

// Whether writing a file may replace one that exists (never a link: a link at the path is refused).
enum class Creation { REPLACE, EXCLUSIVE };

// Writes a whole file with `permissions`, forced to stable storage before it is closed.
[[nodiscard]] Outcome<void> write_whole(const std::string& path, std::string_view bytes,
                                        Creation creation = Creation::REPLACE, unsigned permissions = 0644);

// ---- Bundles -------------------------------------------------------------------------------------

struct ReleaseOptions {
  std::string releaseId;
  std::string version;
  std::string target = "darwin-arm64";
  std::string productId;
  std::string requirement;  // "licensing"."executorHostRequirement"
  // Protected files, relative to the resources directory; default: app.asar,
  // core/orvandelle_core.node, core/orvandelle-inference.
  std::vector<std::string> files;
};

// Writes the bundle's release-integrity.json (pretty-printed, members in schema, releaseId, version,
// target, files, licensing order) and its signature.
[[nodiscard]] Outcome<void> write_release(const std::string& bundle, const ReleaseOptions& options,
                                          const SecretKey& key);

// What the assessment stand-in says of a sealed bundle.
using Assessment = standins::Assessment;

// Writes the stand-in code seal into Contents/_CodeSignature/CodeResources: the requirement text, the
// digest of every other member, and the assessment's verdict.
[[nodiscard]] Outcome<void> seal(const std::string& bundle, std::string_view requirement,
                                 Assessment assessment = Assessment::ACCEPT);

struct DescribeOptions {
  std::string productId;
  std::string target = "darwin-arm64";
  std::string channel;  // empty: from the version ("beta" for a beta version, else "stable")
  std::vector<std::string> fromVersions;
  std::string version;
  std::string releaseId;
  std::string archiveUrl;
  // The archive record. Size 0 with an empty digest is a draft: what `write_archive` takes to know the
  // blobs, and what no envelope takes (the updater refuses an archive size of 0).
  std::uint64_t archiveSize = 1;
  std::string archiveSha256;  // empty: 64 zeros (a draft: empty)
  // The installed releases the update applies to. A file is marked `reuse` only when a regular file of
  // the same content is at the same path in every one of them (release files never): an update
  // reconstructs from whichever of them a user has.
  std::vector<std::string> oldBundles;
};

// A draft's archive record: size 0, no digest.
inline constexpr std::uint64_t kDraftArchiveSize = 0;

// A compact description of the bundle at `bundle`, files sorted by path in byte order (which puts
// every directory before its contents, as a directory's path is a prefix of theirs). Links are
// described, never followed. An old bundle that is not a directory is an error, never a bundle with
// nothing to reuse.
[[nodiscard]] Outcome<std::string> describe(const std::string& bundle, const DescribeOptions& options);

// A signed envelope of a description text: compact, "payload" first, one line feed.
[[nodiscard]] std::string envelope(std::string_view description, const SecretKey& key);

}  // namespace pack
