// The terminal, for the one thing the release tool asks a person for: a password, typed without echo.
#pragma once

#include <memory>

#include "platform/fd.h"

namespace platform {

// Whether `fd` is a terminal.
[[nodiscard]] bool is_terminal(int fd);

// Turns off the echo of the terminal at `fd` while it lives, so a typed password is not shown; the
// terminal's previous settings come back when it dies. Move-only.
class HiddenInput {
 public:
  [[nodiscard]] static SysResult<HiddenInput> start(int fd);
  HiddenInput(HiddenInput&&) noexcept;
  HiddenInput& operator=(HiddenInput&&) noexcept;
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  ~HiddenInput();

 private:
  struct Saved;
  explicit HiddenInput(std::unique_ptr<Saved> saved);
  void restore();
  std::unique_ptr<Saved> saved_;
};

}  // namespace platform
