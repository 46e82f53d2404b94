// Proving one open file against an expected size and digest, the check the archive file and every
// member of a tree go through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "updates/digest.h"
#include "updates/error.h"
#include "updates/staging/cancel.h"

namespace updates::staging {

// One 128 KiB buffer and one digest context, reused for every file checked through it, so memory does
// not grow with the number or the size of the files.
class FileCheck {
 public:
  FileCheck();

  // Reads `fd` from its offset to its end. UPDATE_CANCELLED (before any read), UPDATE_READ_FAILED,
  // UPDATE_SIZE_INVALID (the count overflows), UPDATE_SIZE_MISMATCH (more bytes than `size`, at once,
  // without reading on), UPDATE_HASH_MISMATCH (fewer bytes, or another digest).
  [[nodiscard]] Result<void> check(int fd, std::uint64_t size, std::string_view sha256, const CancelFlag& cancel);

 private:
  std::unique_ptr<std::byte[]> buffer_;
  digest::Sha256 sha_;
};

}  // namespace updates::staging
