// Removal of registered files when the process is asked to end.
#include "platform/signals.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kSlots = 8;
constexpr int kNames = 4;

// Everything the handler reads is prepared before the slot is armed and left alone while it is: the
// handler never allocates, formats or walks a directory, it only removes what is named here.
struct Slot {
  volatile sig_atomic_t armed = 0;
  int count = 0;
  char files[kNames][PATH_MAX] = {};
  char directory[PATH_MAX] = {};  // the private name, where the files are removed
  char published[PATH_MAX] = {};  // the public name it may stand at
};

Slot g_slots[kSlots];
// Changed on the main thread only, never by the handler.
int g_registered = 0;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount] = {};

extern "C" void on_termination(int signal) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    if (slot.armed == 0) continue;
    // Back to the private name first: if anything inside cannot be removed here, what is left carries
    // the name of a process that has ended, which the next run may take for abandoned.
    (void)::rename(slot.published, slot.directory);
    for (int i = 0; i < slot.count; ++i) (void)::unlink(slot.files[i]);
    (void)::rmdir(slot.directory);
  }
  // End the way the signal would have ended the process: with the default action restored, the signal
  // raised here stays pending while this handler blocks it and strikes as soon as the handler returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)::sigaction(signal, &default_action, nullptr);
  (void)::raise(signal);
  errno = saved;
}

// Installs the handler for every signal not ignored since the process started.
void install() {
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  // One removal at a time: the others wait until the first has ended the process.
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    g_installed[i] = ::sigaction(kSignals[i], &action, &g_previous[i]) == 0;
  }
}

void restore() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) (void)::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

bool copy_path(char (&out)[PATH_MAX], std::string_view text) {
  if (text.size() >= PATH_MAX || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

}  // namespace

SysResult<TerminationCleanup> TerminationCleanup::remove_on_termination(const std::string& directory,
                                                                        const std::string& public_path,
                                                                        std::span<const std::string_view> names) {
  if (names.size() > static_cast<std::size_t>(kNames)) return std::unexpected(SysError{E2BIG});
  int free_slot = -1;
  for (int i = 0; i < kSlots && free_slot < 0; ++i) {
    if (g_slots[i].armed == 0) free_slot = i;
  }
  if (free_slot < 0) return std::unexpected(SysError{EBUSY});

  Slot& slot = g_slots[free_slot];
  if (!copy_path(slot.directory, directory) || !copy_path(slot.published, public_path)) {
    return std::unexpected(SysError{ENAMETOOLONG});
  }
  std::string file;
  for (std::size_t i = 0; i < names.size(); ++i) {
    file = directory;
    if (file.empty() || file.back() != '/') file.push_back('/');
    file.append(names[i]);
    if (!copy_path(slot.files[i], file)) return std::unexpected(SysError{ENAMETOOLONG});
  }
  slot.count = static_cast<int>(names.size());
  // The paths are complete before a handler can see the slot armed.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.armed = 1;
  if (g_registered++ == 0) install();
  return TerminationCleanup(free_slot);
}

TerminationCleanup::TerminationCleanup(TerminationCleanup&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

TerminationCleanup& TerminationCleanup::operator=(TerminationCleanup&& other) noexcept {
  if (this != &other) {
    withdraw();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

TerminationCleanup::~TerminationCleanup() { withdraw(); }

void TerminationCleanup::withdraw() {
  if (slot_ < 0) return;
  g_slots[slot_].armed = 0;
  // Disarmed before anything else changes: the slot may be reused at once.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot_ = -1;
  if (--g_registered == 0) restore();
}

}  // namespace platform
