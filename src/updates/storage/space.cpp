#include "updates/storage/space.h"

#include <limits>

#include "platform/files.h"

namespace updates::storage {

Result<void> require_space(const std::string& directory, std::uint64_t bytes) {
  const auto available = platform::available_space(directory);
  if (!available) return fail(Code::SPACE_CHECK_FAILED, available.error());
  // An overflowing need is one that only unlimited space can meet.
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(bytes, kSpaceMargin, &needed)) needed = std::numeric_limits<std::uint64_t>::max();
  if (*available < needed) return fail(Code::SPACE_INSUFFICIENT);
  return {};
}

}  // namespace updates::storage
