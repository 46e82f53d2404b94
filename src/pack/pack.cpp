#include "pack/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "standins/seal.h"
#include "updates/json.h"
#include "updates/catalog/minisign.h"
#include "updates/staging/paths.h"

namespace pack {

namespace {

namespace minisign = updates::minisign;

constexpr std::string_view kSecretKeyComment = "untrusted comment: minisign encrypted secret key";
constexpr std::string_view kSignatureComment = "untrusted comment: signature from orvandelle-pack secret key";
constexpr std::string_view kResources = "Contents/Resources";

// Byte layout of an unencrypted minisign secret key (all integers little-endian):
// sig alg "Ed" | kdf alg (zeros: none) | chk alg "B2" | kdf salt 32 | opslimit 8 | memlimit 8 |
// key id 8 | Ed25519 secret key 64 (seed, then public key) | checksum 32.
constexpr std::size_t kKeyIdOffset = 2 + 2 + 2 + 32 + 8 + 8;
constexpr std::size_t kSecretOffset = kKeyIdOffset + 8;
constexpr std::size_t kChecksumOffset = kSecretOffset + 64;
constexpr std::size_t kSecretKeyBytes = kChecksumOffset + 32;

// OpenSSL fails these calls only when memory runs out, which aborts the process.
[[noreturn]] void crypto_abort(const char* what) {
  std::fprintf(stderr, "orvandelle-pack: %s failed\n", what);
  std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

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
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) != 1 || length != out.size())
    crypto_abort("EVP_PKEY_get_raw_public_key");
  return out;
}

std::array<unsigned char, 64> ed25519_sign(const SecretKey& key, std::string_view message) {
  Pkey pkey = private_key(key);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_abort("EVP_MD_CTX_new");
  std::array<unsigned char, 64> out{};
  std::size_t length = out.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != out.size())
    crypto_abort("Ed25519 signing");
  return out;
}

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string system_message(const std::string& what, const platform::SysError& error) {
  return what + ": " + std::strerror(error.number);
}

std::string sha256_hex(const unsigned char (&digest)[32]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

struct FileFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

// Size and SHA-256 of a regular file, streamed so a large release costs constant memory. A link in the
// last component is refused rather than followed.
Outcome<FileFacts> hash_file(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(system_message("cannot open " + path, fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected("cannot query " + path);
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + " is not a regular file");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) crypto_abort("SHA-256");
  std::array<std::byte, 65536> buffer;
  FileFacts facts;
  for (;;) {
    auto n = platform::read_some(fd->get(), buffer);
    if (!n) return std::unexpected(system_message("cannot read " + path, n.error()));
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) crypto_abort("SHA-256");
    facts.size += *n;
  }
  unsigned char digest[32];
  if (EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1) crypto_abort("SHA-256");
  facts.sha256 = sha256_hex(digest);
  return facts;
}

// Whether `relative` names a regular file under `root` reached through real directories only, the
// way reconstruction reads a reused file (a path through a link would not be reusable).
bool regular_file_inside(const std::string& root, std::string_view relative) {
  std::string path = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    path += "/";
    path += relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (slash == std::string_view::npos) return S_ISREG(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;
    start = slash + 1;
  }
}

bool is_release_file(std::string_view path) {
  return path == "Contents/Resources/app.asar" || path == "Contents/Resources/release-integrity.json" ||
         path == "Contents/Resources/release-integrity.json.minisig";
}

struct Walked {
  std::string path;  // relative to the bundle root
  struct stat st;
};

// Every member below `root`, found with lstat so that links are listed and never entered.
Outcome<void> walk(const std::string& root, const std::string& relative, std::vector<Walked>& out) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return std::unexpected("cannot list " + directory + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + directory + ": " + ec.message());
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected("cannot list " + directory + ": " + ec.message());
  for (const std::string& name : names) {
    Walked member{relative.empty() ? name : relative + "/" + name, {}};
    const std::string full = root + "/" + member.path;
    if (::lstat(full.c_str(), &member.st) != 0) return std::unexpected("cannot query " + full);
    const bool is_directory = S_ISDIR(member.st.st_mode);
    if (!is_directory && !S_ISREG(member.st.st_mode) && !S_ISLNK(member.st.st_mode))
      return std::unexpected(full + " is neither a directory, a regular file nor a symbolic link");
    std::string child = member.path;
    out.push_back(std::move(member));
    if (is_directory) {
      if (auto r = walk(root, child, out); !r) return r;
    }
  }
  return {};
}

Outcome<std::string> read_link(const std::string& path) {
  std::string target(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected("cannot read the link " + path + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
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

Outcome<std::pair<SecretKey, KeyFiles>> keygen() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) crypto_abort("EVP_PKEY_Q_keygen");
  SecretKey key;
  std::size_t seed_length = sizeof key.seed;
  std::size_t public_length = sizeof key.public_key;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), key.seed, &seed_length) != 1 || seed_length != sizeof key.seed ||
      EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key, &public_length) != 1 ||
      public_length != sizeof key.public_key)
    crypto_abort("Ed25519 key export");
  platform::random_bytes(std::as_writable_bytes(std::span(key.key_id)));
  return std::pair{key, key_files(key)};
}

Outcome<SecretKey> read_secret_key(std::string_view file_text) {
  // The comment line is free text; the key is the second line.
  std::size_t first = file_text.find('\n');
  if (first == std::string_view::npos) return std::unexpected(std::string("not a minisign secret key file"));
  std::string_view line = file_text.substr(first + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto raw = minisign::base64_decode(line);
  if (!raw || raw->size() != kSecretKeyBytes) return std::unexpected(std::string("not a minisign secret key"));
  const std::string& bytes = *raw;
  if (bytes.compare(0, 2, "Ed") != 0) return std::unexpected(std::string("not an Ed25519 minisign key"));
  if (bytes[2] != '\0' || bytes[3] != '\0')
    return std::unexpected(std::string("the secret key is protected by a password; remove it with minisign -C -W"));
  SecretKey key;
  std::memcpy(key.key_id, bytes.data() + kKeyIdOffset, sizeof key.key_id);
  std::memcpy(key.seed, bytes.data() + kSecretOffset, sizeof key.seed);
  std::memcpy(key.public_key, bytes.data() + kSecretOffset + 32, sizeof key.public_key);
  // minisign 0.11 leaves the checksum of a key without password zero, so it proves nothing here;
  // instead the stored public half must be the seed's own.
  const auto derived = derive_public(key);
  if (std::memcmp(derived.data(), key.public_key, derived.size()) != 0)
    return std::unexpected(std::string("the secret key is damaged (its public half does not match)"));
  return key;
}

Outcome<SecretKey> load_secret_key(const std::string& path) {
  auto text = read_bounded(path, 4096);
  if (!text) return std::unexpected(text.error());
  auto key = read_secret_key(*text);
  if (!key) return std::unexpected(path + ": " + key.error());
  return key;
}

std::string public_key_text(const SecretKey& key) {
  minisign::PublicKey pk;
  std::memcpy(pk.key_id.data(), key.key_id, pk.key_id.size());
  std::memcpy(pk.key.data(), key.public_key, pk.key.size());
  return minisign::encode_public_key(pk);
}

KeyFiles key_files(const SecretKey& key) {
  std::string raw(kSecretKeyBytes, '\0');
  raw.replace(0, 2, "Ed");
  raw.replace(4, 2, "B2");
  std::memcpy(raw.data() + kKeyIdOffset, key.key_id, sizeof key.key_id);
  std::memcpy(raw.data() + kSecretOffset, key.seed, sizeof key.seed);
  std::memcpy(raw.data() + kSecretOffset + 32, key.public_key, sizeof key.public_key);
  // The checksum stays zero, as `minisign -G -W` writes it.

  // minisign shows the key id as a little-endian 64-bit number in upper-case hexadecimal, without
  // leading zeros.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (int i = 7; i >= 0; --i) {
    id.push_back(kHex[key.key_id[i] >> 4]);
    id.push_back(kHex[key.key_id[i] & 0xF]);
  }
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  KeyFiles files;
  files.secret_text = std::string(kSecretKeyComment) + "\n" + minisign::base64_encode(raw) + "\n";
  files.public_text = "untrusted comment: minisign public key " + id + "\n" + public_key_text(key) + "\n";
  return files;
}

std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment, bool legacy) {
  minisign::Signature signature;
  signature.algorithm = legacy ? minisign::kLegacy : minisign::kPrehashed;
  std::memcpy(signature.key_id.data(), key.key_id, signature.key_id.size());
  if (legacy) {
    signature.signature = ed25519_sign(key, data);
  } else {
    const auto digest = minisign::blake2b_512(data);
    signature.signature = ed25519_sign(key, bytes_of(digest.data(), digest.size()));
  }
  signature.untrusted_comment = kSignatureComment;
  signature.trusted_comment = trusted_comment;
  std::string global(bytes_of(signature.signature.data(), signature.signature.size()));
  global += trusted_comment;
  signature.global_signature = ed25519_sign(key, global);
  return minisign::encode_signature(signature);
}

std::string trusted_comment_for(std::string_view file_name) {
  return "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\tfile:" +
         std::string(file_name) + "\thashed";
}

// ---- Files ---------------------------------------------------------------------------------------

Outcome<std::string> read_bounded(const std::string& path, std::uint64_t limit, bool truncate) {
  auto fd = platform::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(system_message("cannot open " + path, fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(path + " is not a regular file");
  auto bytes = platform::read_up_to(fd->get(), limit);
  if (!bytes) return std::unexpected(system_message("cannot read " + path, bytes.error()));
  if (bytes->size() > limit) {
    if (!truncate) return std::unexpected(path + " is larger than " + std::to_string(limit) + " bytes");
    bytes->resize(static_cast<std::size_t>(limit) + 1);
  }
  return std::move(*bytes);
}

Outcome<void> write_whole(const std::string& path, std::string_view bytes, bool exclusive, unsigned mode) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  auto fd = platform::open_file(path, flags, static_cast<mode_t>(mode));
  if (!fd) return std::unexpected(system_message("cannot create " + path, fd.error()));
  if (auto w = platform::write_all(fd->get(), bytes); !w) return std::unexpected(system_message("cannot write " + path, w.error()));
  if (auto s = platform::full_sync(fd->get()); !s) return std::unexpected(system_message("cannot sync " + path, s.error()));
  if (auto c = fd->close(); !c) return std::unexpected(system_message("cannot close " + path, c.error()));
  return {};
}

// ---- Bundles -------------------------------------------------------------------------------------

Outcome<void> write_release(const std::string& bundle, const ReleaseOptions& options, const SecretKey& key) {
  const std::string resources = bundle + "/" + std::string(kResources);
  std::vector<std::string> files = options.files;
  if (files.empty()) files = {"app.asar", "core/orvandelle_core.node", "core/orvandelle-inference"};

  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const std::string& file : files) {
    // A plain relative path reached through real directories only, as the updater reaches it.
    if (!updates::staging::valid_relative_path(file) ||
        !regular_file_inside(bundle, std::string(kResources) + "/" + file))
      return std::unexpected(resources + "/" + file + " is not a regular file inside the bundle");
    auto facts = hash_file(resources + "/" + file);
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
  release["licensing"] = nlohmann::ordered_json{{"productId", options.productId},
                                                {"executorHostRequirement", options.requirement}};
  auto text = dump(release, 2);
  if (!text) return std::unexpected(text.error());
  *text += "\n";

  const std::string release_path = resources + "/release-integrity.json";
  if (auto w = write_whole(release_path, *text); !w) return w;
  return write_whole(release_path + ".minisig", sign(key, *text, trusted_comment_for("release-integrity.json")));
}

Outcome<void> seal(const std::string& bundle, std::string_view requirement, bool refused_by_assessment) {
  return standins::write_seal(bundle, requirement, refused_by_assessment);
}

Outcome<std::string> describe(const std::string& bundle, const DescribeOptions& options) {
  struct stat root;
  if (::lstat(bundle.c_str(), &root) != 0 || !S_ISDIR(root.st_mode))
    return std::unexpected(bundle + " is not a directory");
  std::vector<Walked> members;
  if (auto r = walk(bundle, "", members); !r) return std::unexpected(r.error());
  // Byte order; a directory's path is a proper prefix of its contents' paths, so it sorts first.
  std::sort(members.begin(), members.end(), [](const Walked& a, const Walked& b) { return a.path < b.path; });

  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const Walked& member : members) {
    const std::string full = bundle + "/" + member.path;
    nlohmann::ordered_json entry;
    if (S_ISDIR(member.st.st_mode)) {
      entry["kind"] = "directory";
      entry["path"] = member.path;
    } else if (S_ISLNK(member.st.st_mode)) {
      auto target = read_link(full);
      if (!target) return std::unexpected(target.error());
      entry["kind"] = "symlink";
      entry["path"] = member.path;
      entry["target"] = *target;
    } else {
      auto facts = hash_file(full);
      if (!facts) return std::unexpected(facts.error());
      bool reuse = false;
      // The release files are what proves a bundle; they always come fresh from the archive.
      if (options.old_bundle && !is_release_file(member.path) && regular_file_inside(*options.old_bundle, member.path)) {
        auto old = hash_file(*options.old_bundle + "/" + member.path);
        reuse = old && old->size == facts->size && old->sha256 == facts->sha256;
      }
      entry["kind"] = "file";
      entry["path"] = member.path;
      entry["size"] = facts->size;
      entry["sha256"] = facts->sha256;
      entry["executable"] = (member.st.st_mode & 0111) != 0;
      entry["reuse"] = reuse;
    }
    files.push_back(std::move(entry));
  }

  std::string channel = options.channel;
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
      {"url", options.archive_url},
      {"size", options.archive_size},
      {"sha256", options.archive_sha256.empty() ? std::string(64, '0') : options.archive_sha256}};
  description["files"] = std::move(files);
  description["removals"] = nlohmann::ordered_json::array();
  return dump(description, -1);
}

std::string envelope(std::string_view description, const SecretKey& key) {
  const std::string signature = sign(key, description, trusted_comment_for("description.json"));
  return "{\"payload\":" + updates::json::quote(description) + ",\"signature\":" + updates::json::quote(signature) +
         "}\n";
}

}  // namespace pack
