// Terminal settings with termios, the same on macOS and Linux.
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include "platform/internal.h"

namespace platform {

struct HiddenInput::Saved {
  int fd = -1;
  struct termios settings {};
};

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

SysResult<HiddenInput> HiddenInput::start(int fd) {
  auto saved = std::make_unique<Saved>();
  saved->fd = fd;
  if (auto got = internal::unobserved("tcgetattr", "", [&] { return ::tcgetattr(fd, &saved->settings); },
                                      internal::kMinusOne);
      !got) {
    return std::unexpected(got.error());
  }
  struct termios hidden = saved->settings;
  // ECHONL stays on: the line feed that ends the password is still shown, so the next output starts
  // on a line of its own. TCSAFLUSH drops anything typed before the prompt.
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ECHONL;
  if (auto set = internal::unobserved("tcsetattr", "", [&] { return ::tcsetattr(fd, TCSAFLUSH, &hidden); },
                                      internal::kMinusOne);
      !set) {
    return std::unexpected(set.error());
  }
  return HiddenInput(std::move(saved));
}

HiddenInput::HiddenInput(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
HiddenInput::HiddenInput(HiddenInput&&) noexcept = default;

HiddenInput& HiddenInput::operator=(HiddenInput&& other) noexcept {
  if (this != &other) {
    restore();
    saved_ = std::move(other.saved_);
  }
  return *this;
}

HiddenInput::~HiddenInput() { restore(); }

void HiddenInput::restore() {
  if (!saved_) return;
  // Best effort: a terminal that went away needs no echo back.
  (void)internal::take([&] { return ::tcsetattr(saved_->fd, TCSAFLUSH, &saved_->settings); },
                       internal::kMinusOne);
  saved_.reset();
}

}  // namespace platform
