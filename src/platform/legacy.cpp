// Transitional: the raw-flag opens of platform.h.
#include <fcntl.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace platform {

// The int flags pick this overload, since the scoped enum Open never converts to an int.
// Close-on-exec is added whatever the caller passes, and the mode matters only when the flags
// create a file.
SysResult<UniqueFd> open_file(const std::string& path, int flags, mode_t mode) {
  int fd = internal::retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd = internal::retry_eintr([&] { return ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

}  // namespace platform
