// Shared by the platform's implementation files only; nothing above the platform layer includes it.
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/seam.h"

namespace platform::internal {

// Retries a call that fails with EINTR (LLVM's RetryAfterSignal). Never wrap `close` in it.
template <typename F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Asks the installed observer, if any, whether `call` may happen; the errno to fail it with otherwise.
std::optional<int> intercept(const CallInfo& call);
// Tells the observer how a call that happened ended (0 or its errno).
void report(const CallInfo& call, int error);

// The refusal of a path holding a NUL byte: the system would take it for a shorter path.
[[nodiscard]] inline bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Runs one system call under the seam: refuses a NUL path, asks the observer, calls, reports.
// `call` returns -1 and sets errno on failure.
template <typename F>
SysResult<void> checked(const CallInfo& info, F&& call) {
  if (info.path.find('\0') != std::string::npos || info.path2.find('\0') != std::string::npos) {
    return std::unexpected(SysError{EINVAL});
  }
  if (auto injected = intercept(info)) return std::unexpected(SysError{*injected});
  const int result = retry_eintr(call);
  const int error = result == -1 ? errno : 0;
  report(info, error);
  if (result == -1) return std::unexpected(SysError{error});
  return {};
}

}  // namespace platform::internal
