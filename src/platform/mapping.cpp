// Read-only mappings: plain POSIX, the same on macOS and Linux.
#include "platform/mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/internal.h"

namespace platform {

SysResult<Mapping> Mapping::read_only(int fd, std::uint64_t size) {
  if (size == 0) return Mapping(nullptr, 0);
  if (size > std::numeric_limits<std::size_t>::max()) return internal::failure(EFBIG);
  const auto length = static_cast<std::size_t>(size);
  auto mapped = internal::unobserved(
      "mmap", "", [&] { return ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0); },
      [](void* value) { return value == MAP_FAILED ? errno : 0; });
  if (!mapped) return std::unexpected(mapped.error());
  // Read once from start to end: a larger read-ahead, and pages behind the reader may go first.
  (void)::madvise(*mapped, length, MADV_SEQUENTIAL);
  return Mapping(static_cast<const std::byte*>(*mapped), length);
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() { release(); }

void Mapping::release() {
  if (data_ != nullptr) (void)::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
