// Window mode: the update window with its built-in page, driving one worker per user action.
#pragma once

namespace app {

// Shows the update window until it closes; always returns exit status 0.
int run_window();

}  // namespace app
