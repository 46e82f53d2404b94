/*
 * Starts an Xvfb server for the lifetime of one object and learns its display number through a
 * pipe connected to the server's standard output. On failure the name stays empty.
 */
#include "support/display.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"

namespace testing_support {

VirtualDisplay::VirtualDisplay() {
  std::string xvfb;
  for (const char* candidate : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    // The loop does not stop at a match, so /usr/local/bin wins when both exist.
    if (::access(candidate, X_OK) == 0) xvfb = candidate;
  }
  if (xvfb.empty()) {
    ADD_FAILURE() << "Xvfb is not installed (scripts/deps.sh installs it)";
    return;
  }
  auto pipe = platform::make_pipe();
  if (!pipe) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // -displayfd: the server chooses a free display and writes its number once it accepts clients.
  auto child = platform::spawn(platform::SpawnOptions{
      .program = xvfb,
      .arguments = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      .stdout_fd = pipe->write.get(),
  });
  if (!child) {
    ADD_FAILURE() << "cannot start Xvfb";
    return;
  }
  pid_ = child->pid();
  // Gives up the parent's write end, so a server that exits early ends the read.
  pipe->write.reset();
  std::string number;
  for (;;) {
    pollfd ready{.fd = pipe->read.get(), .events = POLLIN, .revents = 0};
    // The 30 seconds apply to each byte, not to the whole number.
    if (::poll(&ready, 1, 30'000) <= 0) break;
    char c = 0;
    if (::read(pipe->read.get(), &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not report its display";
    return;
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // Without a started server pid_ is -1, and kill(-1) would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGTERM);
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid_), &status, 0);
}

}  // namespace testing_support
