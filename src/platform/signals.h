// Leaving nothing behind when the process is asked to end. On SIGTERM, SIGINT or SIGHUP the files
// registered here are removed, then the directory holding them, and the process ends by that signal just
// as it would have without the registration. The removal runs in the signal handler itself and makes only
// calls that are safe there (unlink and rmdir on paths prepared in advance), so the process may be
// interrupted anywhere, in the middle of a write or a library call included. A signal the process was
// started with ignored stays ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

// One registration; withdrawn when the object is destroyed. Move-only.
class TerminationCleanup {
 public:
  // Registers `names` inside `directory` for removal, and then `directory` itself. A few registrations
  // may be held at once (EBUSY beyond that); paths longer than the system's limit fail (ENAMETOOLONG),
  // as do more names than the handler keeps room for (E2BIG).
  [[nodiscard]] static SysResult<TerminationCleanup> remove_on_termination(const std::string& directory,
                                                                          std::span<const std::string_view> names);

  TerminationCleanup() = default;
  TerminationCleanup(TerminationCleanup&& other) noexcept;
  TerminationCleanup& operator=(TerminationCleanup&& other) noexcept;
  TerminationCleanup(const TerminationCleanup&) = delete;
  TerminationCleanup& operator=(const TerminationCleanup&) = delete;
  ~TerminationCleanup();

 private:
  explicit TerminationCleanup(int slot) : slot_(slot) {}
  void withdraw();

  int slot_ = -1;  // -1: nothing registered
};

}  // namespace platform
