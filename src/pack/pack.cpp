/*
 * Makes the signed records that go with a bundle: an Ed25519 key pair, minisign signatures, the
 * release file inside the bundle and the description of its whole tree. The release file and the
 * description are both built as ordered JSON, turned into text once, and signed as exactly those
 * bytes. File facts come from descriptors opened through the member helpers, and file, path and
 * encoding failures travel back as an Outcome message, while OpenSSL failures abort. write_release
 * changes the bundle, so a description of the finished tree has to be made after it.
 */
#include "pack/pack.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "pack/members.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "standins/seal.h"
#include "updates/catalog/minisign.h"
#include "updates/json.h"
#include "updates/path.h"
#include "updates/staging/paths.h"

namespace pack {

namespace {

namespace minisign = updates::minisign;
using platform::FileType;
using platform::Open;

constexpr std::string_view kSignatureComment = "untrusted comment: signature from orvandelle-pack secret key";
constexpr std::string_view kResources = "Contents/Resources";

// OpenSSL fails these calls only when memory runs out, which aborts the process.
[[noreturn]] void crypto_abort(const char* what) {
  std::fprintf(stderr, "orvandelle-pack: %s failed\n", what);
  std::abort();
}

// These deleters let unique_ptr free the OpenSSL objects on every return path, so no function
// below has to free by hand.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Rebuilds the OpenSSL key object from the raw seed on each call. The result is never null,
// because a failure aborts, so callers use it unchecked.
Pkey private_key(const SecretKey& key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed, sizeof key.seed));
  if (!pkey) crypto_abort("EVP_PKEY_new_raw_private_key");
  return pkey;
}

// The Ed25519 public key of a seed.
std::array<unsigned char, 32> derive_public(const SecretKey& key) {
  Pkey pkey = private_key(key);
  std::array<unsigned char, 32> out{};
  std::size_t length = out.size();
  // The length goes in as the buffer's capacity and comes back as the bytes written, so the second
  // test makes sure all 32 were filled.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) != 1 || length != out.size())
    crypto_abort("EVP_PKEY_get_raw_public_key");
  return out;
}

// Signs the message as given. Any hashing beforehand is up to the caller, as sign does for the
// prehashed form.
std::array<unsigned char, 64> ed25519_sign(const SecretKey& key, std::string_view message) {
  Pkey pkey = private_key(key);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_abort("EVP_MD_CTX_new");
  std::array<unsigned char, 64> out{};
  std::size_t length = out.size();
  // The digest argument stays null because Ed25519 does its own hashing inside; OpenSSL rejects a
  // separate digest here. For the same reason the one-shot EVP_DigestSign is used, as Ed25519 has
  // no update-then-final form.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != out.size())
    crypto_abort("Ed25519 signing");
  return out;
}

// A view, not a copy: the bytes must outlive every use of the result.
std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Matches exact paths relative to the bundle root, so a file called app.asar in another directory
// does not count. describe uses it to keep these three from being marked for reuse.
bool is_release_file(std::string_view path) {
  return path == "Contents/Resources/app.asar" || path == "Contents/Resources/release-integrity.json" ||
         path == "Contents/Resources/release-integrity.json.minisig";
}

struct Walked {
  std::string path;  // relative to the bundle root
  FileType type = FileType::OTHER;
};

// Every member below `root`, in no particular order. Links are listed, never entered; anything but a
// directory, a regular file or a link is refused, as a description cannot hold it.
Outcome<std::vector<Walked>> members_of(const std::string& root) {
  std::vector<Walked> members;
  // Set inside the callback and read after the walk, because stopping early carries no message of
  // its own. The walk's own error is reported first.
  std::string refusal;
  auto walked = platform::walk_tree(root, [&](const std::string& relative, FileType type,
                                              const platform::HeldDirectory& /*root*/) {
    if (type == FileType::OTHER) {
      refusal = updates::path::join(root, relative) + " is neither a directory, a regular file nor a symbolic link";
      return platform::Visit::STOP;
    }
    members.push_back(Walked{relative, type});
    return platform::Visit::DESCEND;
  });
  if (!walked) return std::unexpected(system_message("cannot list the tree below " + root, walked.error()));
  if (!refusal.empty()) return std::unexpected(refusal);
  return members;
}

// Whether the file at `relative` in `old_bundle` can stand in for the new one: a regular file reached
// through real directories only, the way reconstruction reads a reused file, with the same content.
bool reusable(const std::string& old_bundle, const std::string& relative, const FileFacts& fresh) {
  // A file that is missing or unreadable in the old bundle is no error; it just means the new one
  // must come from the archive.
  auto fd = open_member(old_bundle, relative);
  if (!fd) return false;
  auto old = read_facts(fd->get(), updates::path::join(old_bundle, relative));
  // Size and digest decide alone. The execute bit is not compared; the description records the new
  // file's own bit beside the reuse flag.
  return old && old->size == fresh.size && old->sha256 == fresh.sha256;
}

// nlohmann refuses to write text that is not UTF-8; that becomes the engineer's message here.
template <typename Json>
Outcome<std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("a path or text is not UTF-8"));
  }
}

}  // namespace

// ---- Keys and signatures ----------------------------------------------------------------------------

SecretKey::~SecretKey() {
  // OPENSSL_cleanse rather than memset, since a compiler may drop plain writes to an object that
  // is about to go away.
  OPENSSL_cleanse(key_id, sizeof key_id);
  OPENSSL_cleanse(seed, sizeof seed);
  OPENSSL_cleanse(public_key, sizeof public_key);
}

// Exports the seed and the public key from one generated pair, so the two halves agree from the
// start.
SecretKey new_secret_key() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) crypto_abort("EVP_PKEY_Q_keygen");
  SecretKey key;
  std::size_t seed_length = sizeof key.seed;
  std::size_t public_length = sizeof key.public_key;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), key.seed, &seed_length) != 1 || seed_length != sizeof key.seed ||
      EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key, &public_length) != 1 ||
      public_length != sizeof key.public_key)
    crypto_abort("Ed25519 key export");
  // The key id is random and independent of the key pair, so it cannot be recomputed from the
  // seed.
  platform::random_bytes(std::as_writable_bytes(std::span(key.key_id)));
  return key;
}

// Derives the public key again from the seed and compares it with the stored one, which catches a
// key whose halves do not belong together. The key id is not checked, as nothing ties it to the
// seed.
bool public_half_matches(const SecretKey& key) {
  const auto derived = derive_public(key);
  return std::memcmp(derived.data(), key.public_key, derived.size()) == 0;
}

std::string public_key_text(const SecretKey& key) {
  minisign::PublicKey pk;
  std::memcpy(pk.key_id.data(), key.key_id, pk.key_id.size());
  std::memcpy(pk.key.data(), key.public_key, pk.key.size());
  return minisign::encode_public_key(pk);
}

// Makes two signatures: one over the data, or over its 64-byte BLAKE2b-512 digest unless the
// legacy form is asked for, and a global one that ties the trusted comment to the first. The
// algorithm mark and the signed input must change together, or verification fails.
std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment,
                 SignatureAlgorithm algorithm) {
  const bool legacy = algorithm == SignatureAlgorithm::LEGACY;
  minisign::Signature signature;
  signature.algorithm = legacy ? minisign::kLegacy : minisign::kPrehashed;
  std::memcpy(signature.key_id.data(), key.key_id, signature.key_id.size());
  if (legacy) {
    signature.signature = ed25519_sign(key, data);
  } else {
    const auto digest = minisign::blake2b_512(data);
    signature.signature = ed25519_sign(key, bytes_of(digest.data(), digest.size()));
  }
  // Neither signature covers this comment, so nothing may depend on its text.
  signature.untrusted_comment = kSignatureComment;
  signature.trusted_comment = trusted_comment;
  // The raw 64 signature bytes followed directly by the comment: a 40-byte comment gives a
  // 104-byte message. The sized view keeps zero bytes inside the signature, where a C string would
  // stop at the first one.
  std::string global(bytes_of(signature.signature.data(), signature.signature.size()));
  global += trusted_comment;
  signature.global_signature = ed25519_sign(key, global);
  return minisign::encode_signature(signature);
}

// Tab-separated fields, with the current time in seconds. At time 1000, description.json gives
// timestamp:1000, file:description.json and hashed. Two runs at different times therefore sign
// different comments.
std::string trusted_comment_for(std::string_view file_name) {
  return "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\tfile:" +
         std::string(file_name) + "\thashed";
}

// ---- Files ---------------------------------------------------------------------------------------

Outcome<std::string> read_bounded(const std::string& path, std::uint64_t limit, Oversize oversize) {
  // Non-blocking: a named pipe at the path cannot hold the open; it is then refused as not regular.
  auto fd = platform::open_file(path, Open::READ | Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open " + path, fd.error()));
  // The type is checked on the open descriptor, not on the path, so it holds for the very file
  // that is read next.
  auto status = platform::status(fd->get());
  if (!status || status->type != FileType::REGULAR) return std::unexpected(path + " is not a regular file");
  auto bytes = platform::read_up_to(fd->get(), limit);
  if (!bytes) return std::unexpected(system_message("cannot read " + path, bytes.error()));
  if (bytes->size() > limit) {
    if (oversize == Oversize::REFUSE) {
      return std::unexpected(path + " is larger than " + std::to_string(limit) + " bytes");
    }
    // One byte past the limit is kept so the caller can still see that the file was too large:
    // with a limit of 10, a result of 11 bytes means oversize, while 10 means the file fits.
    bytes->resize(static_cast<std::size_t>(limit) + 1);
  }
  return std::move(*bytes);
}

// Returns success only after the bytes are written, synced and closed. A failure after the open
// leaves the file in place, perhaps incomplete, and with truncation the earlier content is already
// gone.
Outcome<void> write_whole(const std::string& path, std::string_view bytes, Creation creation, unsigned permissions) {
  const Open how = Open::WRITE | Open::CREATE | Open::NO_FOLLOW |
                   (creation == Creation::EXCLUSIVE ? Open::EXCLUSIVE : Open::TRUNCATE);
  auto fd = platform::open_file(path, how, permissions);
  if (!fd) return std::unexpected(system_message("cannot create " + path, fd.error()));
  if (auto w = platform::write_all(fd->get(), bytes); !w) return std::unexpected(system_message("cannot write " + path, w.error()));
  if (auto s = platform::full_sync(fd->get()); !s) return std::unexpected(system_message("cannot sync " + path, s.error()));
  // Closed by hand because a destructor could not report a failed close.
  if (auto c = fd->close(); !c) return std::unexpected(system_message("cannot close " + path, c.error()));
  return {};
}

// ---- Bundles -------------------------------------------------------------------------------------

Outcome<void> write_release(const std::string& bundle, const ReleaseOptions& options, const SecretKey& key) {
  const std::string resources = updates::path::join(bundle, kResources);
  std::vector<std::string> files = options.files;
  if (files.empty()) files = {"app.asar", "core/orvandelle_core.node", "core/orvandelle-inference"};

  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  // Entries keep the order of the list given, and the first file that fails ends the call before
  // anything is written to the bundle.
  for (const std::string& file : files) {
    const std::string path = updates::path::join(resources, file);
    const std::string refusal = path + " is not a regular file inside the bundle";
    // A plain relative path reached through real directories only, as the updater reaches it.
    if (!updates::staging::valid_relative_path(file)) return std::unexpected(refusal);
    auto fd = open_member(bundle, updates::path::join(kResources, file));
    if (!fd) return std::unexpected(refusal);
    // Hashes through the descriptor just opened, so the file that passed the path checks is the
    // one recorded.
    auto facts = read_facts(fd->get(), path);
    if (!facts) return std::unexpected(facts.error());
    nlohmann::ordered_json entry;
    entry["path"] = file;
    entry["size"] = facts->size;
    entry["sha256"] = facts->sha256;
    listed.push_back(std::move(entry));
  }
  nlohmann::ordered_json release;
  release["schema"] = 1;
  release["releaseId"] = options.releaseId;
  release["version"] = options.version;
  release["target"] = options.target;
  release["files"] = std::move(listed);
  // nlohmann reads a braced list of pairs that each start with a string as an object, not as an
  // array of arrays.
  release["licensing"] = nlohmann::ordered_json{{"productId", options.productId},
                                                {"executorHostRequirement", options.requirement}};
  auto text = dump(release, 2);
  if (!text) return std::unexpected(text.error());
  *text += "\n";

  const std::string release_path = updates::path::join(resources, "release-integrity.json");
  if (auto w = write_whole(release_path, *text); !w) return w;
  // Signs the same string that was written, final newline included; reformatting the file
  // afterwards would break the signature. If this second write fails, the new release file stays
  // behind without its matching signature.
  return write_whole(release_path + ".minisig", sign(key, *text, trusted_comment_for("release-integrity.json")));
}

Outcome<void> seal(const std::string& bundle, std::string_view requirement, Assessment assessment) {
  return standins::write_seal(bundle, requirement, assessment);
}

// Checks every directory first, then lists, sorts and hashes the members, so a mistyped old bundle
// is reported before any file is read. The bundle and the old bundles must be real directories; a
// link to one is refused.
Outcome<std::string> describe(const std::string& bundle, const DescribeOptions& options) {
  auto root = platform::status(bundle, platform::Follow::NO);
  if (!root || root->type != FileType::DIRECTORY) return std::unexpected(bundle + " is not a directory");
  for (const std::string& old : options.oldBundles) {
    auto st = platform::status(old, platform::Follow::NO);
    if (!st || st->type != FileType::DIRECTORY) return std::unexpected(old + ": no such bundle");
  }
  auto members = members_of(bundle);
  if (!members) return std::unexpected(members.error());
  // Byte order; a directory's path is a proper prefix of its contents' paths, so it sorts first.
  std::sort(members->begin(), members->end(), [](const Walked& a, const Walked& b) { return a.path < b.path; });

  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  // Sorting makes the result independent of the order the walk found things in. A directory comes
  // before its contents but not always right before them: "a.b" falls between "a" and "a/b", since
  // a dot sorts before a slash.
  for (const Walked& member : *members) {
    const std::string full = updates::path::join(bundle, member.path);
    nlohmann::ordered_json entry;
    if (member.type == FileType::DIRECTORY) {
      entry["kind"] = "directory";
      entry["path"] = member.path;
    } else if (member.type == FileType::SYMLINK) {
      // The link's text is recorded as it stands, neither resolved nor checked against the tree.
      auto target = platform::read_link(full);
      if (!target) return std::unexpected(system_message("cannot read the link " + full, target.error()));
      entry["kind"] = "symlink";
      entry["path"] = member.path;
      entry["target"] = *target;
    } else {
      auto facts = file_facts(full);
      if (!facts) return std::unexpected(facts.error());
      // The release files are what proves a bundle; they always come fresh from the archive.
      bool reuse = !options.oldBundles.empty() && !is_release_file(member.path);
      // Reuse needs a match in every old bundle, since one description serves them all. If two of
      // three match, the flag is false. Once it is false, the remaining bundles are not read for
      // this file.
      for (const std::string& old : options.oldBundles) reuse = reuse && reusable(old, member.path, *facts);
      entry["kind"] = "file";
      entry["path"] = member.path;
      entry["size"] = facts->size;
      entry["sha256"] = facts->sha256;
      entry["executable"] = facts->executable;
      entry["reuse"] = reuse;
    }
    files.push_back(std::move(entry));
  }

  std::string channel = options.channel;
  // An explicit channel wins. Otherwise 1.4.0-beta.2 gives beta, while 1.4.0 and 1.4.0-rc.1 both
  // give stable.
  if (channel.empty()) channel = options.version.find("-beta.") != std::string::npos ? "beta" : "stable";
  nlohmann::ordered_json description;
  description["schema"] = 1;
  description["productId"] = options.productId;
  description["target"] = options.target;
  description["channel"] = channel;
  description["fromVersions"] = options.fromVersions;
  description["version"] = options.version;
  description["releaseId"] = options.releaseId;
  description["archive"] = nlohmann::ordered_json{
      {"url", options.archiveUrl},
      {"size", options.archiveSize},
      {"sha256", options.archiveSha256.empty() && options.archiveSize != kDraftArchiveSize ? std::string(64, '0')
                                                                                          : options.archiveSha256}};
  description["files"] = std::move(files);
  description["removals"] = nlohmann::ordered_json::array();
  // An indent of -1 gives compact text on one line with no newline at the end, ready to be signed
  // as it is.
  return dump(description, -1);
}

// The signature covers the description's raw bytes, not their quoted form, so a reader must
// unquote the payload before verifying and must not reformat it.
std::string envelope(std::string_view description, const SecretKey& key) {
  const std::string signature = sign(key, description, trusted_comment_for("description.json"));
  return "{\"payload\":" + updates::json::quote(description) + ",\"signature\":" + updates::json::quote(signature) +
         "}\n";
}

}  // namespace pack
