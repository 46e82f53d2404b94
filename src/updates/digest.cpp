/*
 * Hashes bytes through one OpenSSL context that each Sha256 owns behind a pointer. The constructor
 * starts the digest and finish_hex restarts it after finalising, so update can follow either
 * directly. File hashing feeds chunks through the same object; a failed read is returned to the
 * caller, while a failed digest call ends the process.
 */
#include "updates/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "updates/text.h"

namespace updates::digest {

namespace {

[[noreturn]] void digest_abort() {
  std::fputs("SHA-256 digest unavailable\n", stderr);
  std::abort();
}

constexpr std::size_t kFileChunk = 128 * 1024;

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* context = nullptr;
  ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->context = EVP_MD_CTX_new();
  if (context_->context == nullptr) digest_abort();
  reset();
}

// Defaulted here, where Context is complete. A moved-from object holds a null context_, so only
// destroy it or assign to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) digest_abort();
}

void Sha256::update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(context_->context, bytes.data(), bytes.size()) != 1) digest_abort();
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->context, bytes.data(), bytes.size()) != 1) digest_abort();
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->context, raw.data(), &length) != 1) digest_abort();
  // A finalised context takes no more data until it is initialised again.
  reset();
  return text::hex(std::span(raw.data(), length));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::optional<FileDigest> sha256_of_file(int fd) {
  platform::advise_sequential(fd);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kFileChunk);
  Sha256 sha;
  FileDigest out;
  for (;;) {
    // A read may be short, so only the first *n bytes count: with full reads, 300 KiB arrives as
    // 131072, 131072 and 45056 bytes, then 0.
    auto n = platform::read_once(fd, std::span(buffer.get(), kFileChunk));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.size += *n;
    sha.update(std::span<const std::byte>(buffer.get(), *n));
  }
  out.sha256 = sha.finish_hex();
  return out;
}

}  // namespace updates::digest
