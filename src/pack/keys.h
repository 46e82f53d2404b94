// minisign's secret key file, with or without a password: making key pairs, writing their files, and
// reading a secret key back (asking for its password only when it has one). The password hashing is
// libsodium's scrypt, the very function minisign uses, so keys pass between the two tools both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "pack/pack.h"
#include "pack/password.h"

namespace pack {

struct KeyFiles {
  std::string secret_text;  // minisign secret key file
  std::string public_text;  // minisign public key file: comment line + 56-character base64 line
};

// The cost of deriving the key stream from a password, stored in the key file: scrypt's operations and
// bytes of memory.
struct KdfLimits {
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;
};

// What `minisign -G` uses (libsodium's "sensitive" scrypt limits, 1 GiB of memory): the cost a guess at
// a stolen key file's password has.
inline constexpr KdfLimits kMinisignLimits{33554432, 1073741824};

// A new random key pair; the secret key file without password, as `minisign -G -W` writes it.
[[nodiscard]] Outcome<std::pair<SecretKey, KeyFiles>> keygen();
// A new random key pair; the secret key file protected by `password`, as `minisign -G` writes it. When
// the memory for `limits` cannot be had, both limits are halved until it can, as minisign does.
[[nodiscard]] Outcome<std::pair<SecretKey, KeyFiles>> keygen(const Secret& password,
                                                             KdfLimits limits = kMinisignLimits);

// The two key files of an existing key: the secret one without password (checksum zero, as `minisign
// -G -W` writes it), or protected by `password` under a fresh salt.
[[nodiscard]] KeyFiles key_files(const SecretKey& key);
[[nodiscard]] Outcome<KeyFiles> key_files(const SecretKey& key, const Secret& password,
                                          KdfLimits limits = kMinisignLimits);

// Gives the password of a protected key; called only when the key has one.
using PasswordPrompt = std::function<Outcome<Secret>()>;

// The release tool's rule (`tool_password`) as a prompt: the file `file_option` names, else the file
// ORVANDELLE_PACK_PASSWORD_FILE names, else the terminal. Warnings go to `warnings`.
[[nodiscard]] PasswordPrompt tool_prompt(std::optional<std::string> file_option, std::ostream& warnings);

// Reads a minisign secret key file (ours or minisign's, with or without password). A protected key is
// decrypted with the password `password` gives and its checksum must then hold, so a wrong password is
// told apart from a right one before anything is signed.
[[nodiscard]] Outcome<SecretKey> read_secret_key(std::string_view file_text, const PasswordPrompt& password = {});
// The same for the file at `path`; every message names the file.
[[nodiscard]] Outcome<SecretKey> load_secret_key(const std::string& path, const PasswordPrompt& password = {});

}  // namespace pack
