// Transitional umbrella: the platform layer's headers, plus the descriptor-flag calls that modules used
// before they moved onto the layer's own vocabulary. Nothing new includes this file.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include "platform/directory.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace platform {

template <typename F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

[[nodiscard]] SysResult<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0);

}  // namespace platform
