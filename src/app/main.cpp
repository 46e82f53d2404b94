// The program's entry: window mode without arguments, the update library's entry otherwise.
#include <csignal>

#include "app/window.h"
#include "updates/helper/entry.h"

int main(int argc, char** argv) {
  // Writing to a pipe whose reader is gone must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc <= 1) return app::run_window();
  return updates::helper::main(argc, argv);
}
