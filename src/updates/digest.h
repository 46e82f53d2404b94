// SHA-256, the digest that names every file of a release: of bytes, of an open file, and streaming.
// Digests are compared as 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace updates::digest {

// A streaming SHA-256 (libcrypto, with the processor's SHA instructions where it has them). A context
// that cannot be made or driven means the process is out of memory or its crypto library is broken;
// neither has a failure code, so the process aborts.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Starts over; a context can serve any number of digests.
  void reset();
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed since the last reset, as 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// What reading a whole open file produced.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

// Reads the open file `fd` from its current offset to its end and hashes it. Fails only when a read
// fails (which failure is not kept: callers map it to their own code).
[[nodiscard]] std::optional<FileDigest> sha256_of_file(int fd);

}  // namespace updates::digest
