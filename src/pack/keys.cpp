#include "pack/keys.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/system.h"
#include "updates/catalog/minisign.h"
#include "updates/text.h"

namespace pack {

namespace {

namespace minisign = updates::minisign;

constexpr std::string_view kSecretKeyComment = "untrusted comment: minisign encrypted secret key";

// Byte layout of a minisign secret key (integers little-endian):
// sig alg "Ed" | kdf alg ("Sc" scrypt, or zeros: none) | chk alg "B2" | kdf salt 32 | opslimit 8 |
// memlimit 8 | key id 8 | Ed25519 secret key 64 (seed, then public key) | checksum 32.
// With a password, everything from the key id on is XORed with the bytes scrypt derives from it.
constexpr std::size_t kKdfOffset = 2;
constexpr std::size_t kChecksumAlgorithmOffset = 4;
constexpr std::size_t kSaltOffset = 6;
constexpr std::size_t kOpslimitOffset = kSaltOffset + 32;
constexpr std::size_t kMemlimitOffset = kOpslimitOffset + 8;
constexpr std::size_t kKeyIdOffset = kMemlimitOffset + 8;
constexpr std::size_t kSecretOffset = kKeyIdOffset + 8;
constexpr std::size_t kChecksumOffset = kSecretOffset + 64;
constexpr std::size_t kSecretKeyBytes = kChecksumOffset + 32;
constexpr std::size_t kEncryptedBytes = kSecretKeyBytes - kKeyIdOffset;  // key id, key, checksum

constexpr std::string_view kSignatureAlgorithm{"Ed", 2};
constexpr std::string_view kScrypt{"Sc", 2};
constexpr std::string_view kNoKdf{"\0\0", 2};
constexpr std::string_view kBlake2b{"B2", 2};

static_assert(kSaltOffset + crypto_pwhash_scryptsalsa208sha256_SALTBYTES == kOpslimitOffset);
static_assert(kMinisignLimits.opslimit == crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE);
static_assert(kMinisignLimits.memlimit == crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE);
static_assert(crypto_generichash_BYTES == kSecretKeyBytes - kChecksumOffset);

// A key file asking for more than this is refused rather than tried: minisign never writes more than
// its own limits, and an altered file must not make the tool take all memory or run for hours.
constexpr std::uint64_t kMostOpslimit = 4 * kMinisignLimits.opslimit;
constexpr std::uint64_t kMostMemlimit = 4 * kMinisignLimits.memlimit;

// libsodium chooses its fastest implementations once; it can only fail when the system has no random
// source, which the tool cannot work without.
void sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

void store_le64(std::string& bytes, std::size_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t load_le64(std::string_view bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The key stream of `password` for `salt`; false when the memory the limits ask for cannot be had.
bool derive_stream(Secret& stream, const Secret& password, std::string_view salt, KdfLimits limits) {
  sodium_ready();
  stream.resize(kEncryptedBytes);
  return crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), reinterpret_cast<const char*>(password.data()),
                                            password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                                            limits.opslimit, static_cast<std::size_t>(limits.memlimit)) == 0;
}

// minisign's checksum: BLAKE2b-256 of the signature algorithm, the key id and the secret key.
std::array<unsigned char, crypto_generichash_BYTES> checksum(std::string_view algorithm, const unsigned char* key_id,
                                                             const unsigned char* secret) {
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES> out{};
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(algorithm.data()), algorithm.size());
  crypto_generichash_update(&state, key_id, 8);
  crypto_generichash_update(&state, secret, 64);
  crypto_generichash_final(&state, out.data(), out.size());
  sodium_memzero(&state, sizeof state);
  return out;
}

// The key id, key and checksum of `key` in the file's order, in a buffer that is wiped after use.
Secret plain_region(const SecretKey& key) {
  Secret region(kEncryptedBytes);
  region.resize(kEncryptedBytes);
  unsigned char* out = region.data();
  std::memcpy(out, key.key_id, 8);
  std::memcpy(out + 8, key.seed, 32);
  std::memcpy(out + 40, key.public_key, 32);
  const auto sum = checksum(kSignatureAlgorithm, out, out + 8);
  std::memcpy(out + 72, sum.data(), sum.size());
  return region;
}

SecretKey key_of_region(const unsigned char* region) {
  SecretKey key;
  std::memcpy(key.key_id, region, 8);
  std::memcpy(key.seed, region + 8, 32);
  std::memcpy(key.public_key, region + 40, 32);
  return key;
}

std::string public_file_text(const SecretKey& key) {
  // minisign shows the key id as a little-endian 64-bit number in upper-case hexadecimal, without
  // leading zeros.
  std::array<unsigned char, sizeof key.key_id> big_endian{};
  std::reverse_copy(std::begin(key.key_id), std::end(key.key_id), big_endian.begin());
  std::string id = updates::text::hex(big_endian);
  std::transform(id.begin(), id.end(), id.begin(), [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  return "untrusted comment: minisign public key " + id + "\n" + public_key_text(key) + "\n";
}

std::string secret_file_text(const std::string& raw) {
  return std::string(kSecretKeyComment) + "\n" + minisign::base64_encode(raw) + "\n";
}

// Decrypts the protected key in `bytes`; the checksum tells a wrong password from the right one.
Outcome<SecretKey> unlock(std::string_view bytes, const PasswordPrompt& prompt) {
  if (bytes.substr(kChecksumAlgorithmOffset, 2) != kBlake2b) {
    return std::unexpected(std::string("unsupported checksum algorithm in the secret key"));
  }
  const KdfLimits limits{load_le64(bytes, kOpslimitOffset), load_le64(bytes, kMemlimitOffset)};
  if (limits.opslimit > kMostOpslimit || limits.memlimit > kMostMemlimit) {
    return std::unexpected(std::string("the secret key asks for more key derivation work than minisign ever stores"));
  }
  if (!prompt) return std::unexpected(std::string("the secret key is protected by a password, and none was given"));
  auto password = prompt();
  if (!password) return std::unexpected(password.error());
  Secret region(kEncryptedBytes);
  if (!derive_stream(region, *password, bytes.substr(kSaltOffset, 32), limits)) {
    return std::unexpected(std::string("not enough memory to derive the key from the password"));
  }
  for (std::size_t i = 0; i < kEncryptedBytes; ++i) region.data()[i] ^= static_cast<unsigned char>(bytes[kKeyIdOffset + i]);
  const auto sum = checksum(bytes.substr(0, 2), region.data(), region.data() + 8);
  if (sodium_memcmp(sum.data(), region.data() + 72, sum.size()) != 0) {
    return std::unexpected(std::string("wrong password for this secret key (or the key file is damaged)"));
  }
  return key_of_region(region.data());
}

}  // namespace

Outcome<std::pair<SecretKey, KeyFiles>> keygen() {
  SecretKey key = new_secret_key();
  return std::pair{key, key_files(key)};
}

Outcome<std::pair<SecretKey, KeyFiles>> keygen(const Secret& password, KdfLimits limits) {
  SecretKey key = new_secret_key();
  auto files = key_files(key, password, limits);
  if (!files) return std::unexpected(files.error());
  return std::pair{key, std::move(*files)};
}

KeyFiles key_files(const SecretKey& key) {
  std::string raw(kSecretKeyBytes, '\0');
  raw.replace(0, 2, kSignatureAlgorithm);
  raw.replace(kChecksumAlgorithmOffset, 2, kBlake2b);
  std::memcpy(raw.data() + kKeyIdOffset, key.key_id, sizeof key.key_id);
  std::memcpy(raw.data() + kSecretOffset, key.seed, sizeof key.seed);
  std::memcpy(raw.data() + kSecretOffset + 32, key.public_key, sizeof key.public_key);
  // The checksum stays zero, as `minisign -G -W` writes it.
  KeyFiles files{secret_file_text(raw), public_file_text(key)};
  sodium_memzero(raw.data(), raw.size());
  return files;
}

Outcome<KeyFiles> key_files(const SecretKey& key, const Secret& password, KdfLimits limits) {
  std::string raw(kSecretKeyBytes, '\0');
  raw.replace(0, 2, kSignatureAlgorithm);
  raw.replace(kKdfOffset, 2, kScrypt);
  raw.replace(kChecksumAlgorithmOffset, 2, kBlake2b);
  platform::random_bytes(std::as_writable_bytes(std::span(raw.data() + kSaltOffset, 32)));
  Secret stream(kEncryptedBytes);
  while (!derive_stream(stream, password, std::string_view(raw).substr(kSaltOffset, 32), limits)) {
    // As minisign: less memory (and work) rather than no key, down to what scrypt accepts at all.
    limits.opslimit /= 2;
    limits.memlimit /= 2;
    if (limits.opslimit < crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN ||
        limits.memlimit < crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN) {
      return std::unexpected(std::string("not enough memory to derive a key from the password"));
    }
  }
  store_le64(raw, kOpslimitOffset, limits.opslimit);
  store_le64(raw, kMemlimitOffset, limits.memlimit);
  const Secret region = plain_region(key);
  for (std::size_t i = 0; i < kEncryptedBytes; ++i) {
    raw[kKeyIdOffset + i] = static_cast<char>(region.data()[i] ^ stream.data()[i]);
  }
  return KeyFiles{secret_file_text(raw), public_file_text(key)};
}

PasswordPrompt tool_prompt(std::optional<std::string> file_option, std::ostream& warnings) {
  return [file = std::move(file_option), &warnings] { return tool_password(file, PasswordUse::UNLOCK, warnings); };
}

Outcome<SecretKey> read_secret_key(std::string_view file_text, const PasswordPrompt& password) {
  // The comment line is free text; the key is the second line.
  std::size_t first = file_text.find('\n');
  if (first == std::string_view::npos) return std::unexpected(std::string("not a minisign secret key file"));
  std::string_view line = file_text.substr(first + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto raw = minisign::base64_decode(line);
  if (!raw || raw->size() != kSecretKeyBytes) return std::unexpected(std::string("not a minisign secret key"));
  // A key without password is in the clear here: the decoded copy is wiped however this ends.
  struct Wipe {
    std::string& bytes;
    ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe{*raw};
  const std::string_view bytes = *raw;
  if (bytes.substr(0, 2) != kSignatureAlgorithm) return std::unexpected(std::string("not an Ed25519 minisign key"));

  Outcome<SecretKey> key;
  const std::string_view kdf = bytes.substr(kKdfOffset, 2);
  if (kdf == kScrypt) {
    key = unlock(bytes, password);
  } else if (kdf == kNoKdf) {
    // minisign 0.11 leaves the checksum of a key without password zero, so it proves nothing here; the
    // public half checked below does.
    key = key_of_region(reinterpret_cast<const unsigned char*>(bytes.data()) + kKeyIdOffset);
  } else {
    return std::unexpected(std::string("unsupported key derivation in the secret key"));
  }
  if (!key) return key;
  if (!public_half_matches(*key)) {
    return std::unexpected(std::string("the secret key is damaged (its public half does not match)"));
  }
  return key;
}

Outcome<SecretKey> load_secret_key(const std::string& path, const PasswordPrompt& password) {
  auto text = read_bounded(path, 4096);
  if (!text) return std::unexpected(text.error());
  auto key = read_secret_key(*text, password);
  if (!key) return std::unexpected(path + ": " + key.error());
  return key;
}

}  // namespace pack
