// Window mode until the update window is built: nothing to show, so the process ends at once.
#include "app/window.h"

namespace app {

int run_window() { return 0; }

}  // namespace app
