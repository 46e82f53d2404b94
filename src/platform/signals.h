// Leaving nothing behind when the process is asked to end. On SIGTERM, SIGINT or SIGHUP the directory
// registered here is moved back from its public name to its private one (when it stands there), the
// files registered inside it are removed, then the directory itself, and the process ends by that signal
// just as it would have without the registration. The removal runs in the signal handler itself and
// makes only calls that are safe there (rename, unlink and rmdir on paths prepared in advance), so the
// process may be interrupted anywhere, in the middle of a write or a library call included. Registered
// before the directory is made, it covers every moment of its life. A signal the process was started
// with ignored stays ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

// One registration; withdrawn when the object is destroyed. Move-only.
class TerminationCleanup {
 public:
  // Registers the directory that is made as `private_path` and may be renamed to `public_path`: on a
  // terminating signal it is renamed back from `public_path`, `names` inside `private_path` are removed,
  // then `private_path` itself. Nothing needs to exist yet: what is missing is skipped. A few
  // registrations may be held at once (EBUSY beyond that); paths longer than the system's limit fail
  // (ENAMETOOLONG), as do more names than the handler keeps room for (E2BIG).
  [[nodiscard]] static SysResult<TerminationCleanup> remove_on_termination(const std::string& private_path,
                                                                          const std::string& public_path,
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
