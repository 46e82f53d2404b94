/*
 * Streams a descriptor through one reused buffer into a running SHA-256, bounding the byte count
 * as it goes and judging the digest only at end of file.
 */
#include "updates/staging/file_check.h"

#include <span>
#include <string>

#include "platform/files.h"

namespace updates::staging {

namespace {

constexpr std::size_t kReadBuffer = 128 * 1024;

}  // namespace

FileCheck::FileCheck() : buffer_(std::make_unique_for_overwrite<std::byte[]>(kReadBuffer)) {}

Result<void> FileCheck::check(int fd, std::uint64_t size, std::string_view sha256, const CancelFlag& cancel) {
  platform::advise_sequential(fd);
  // A check that returned early leaves a half-fed digest behind, so the next one must start from a
  // clean state.
  sha_.reset();
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    auto n = platform::read_once(fd, std::span(buffer_.get(), kReadBuffer));
    if (!n) return fail(Code::READ_FAILED, n.error());
    if (*n == 0) break;
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(*n), &total)) return fail(Code::SIZE_INVALID);
    // Stop at once: a file larger than announced is never read to its end.
    if (total > size) return fail(Code::SIZE_MISMATCH);
    sha_.update(std::span<const std::byte>(buffer_.get(), *n));
  }
  const std::string digest = sha_.finish_hex();
  // Only a shorter file can differ in size here, since a longer one has already returned from the
  // loop.
  if (total != size || digest != sha256) return fail(Code::HASH_MISMATCH);
  return {};
}

}  // namespace updates::staging
