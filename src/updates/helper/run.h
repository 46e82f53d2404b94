// The helper run: what the updater does with a request file the running application hands over.
#pragma once

#include <string>

#include "platform/system.h"
#include "updates/error.h"

namespace updates::helper {

// Checks the request, its manifest and the installed release while the application still runs, writes
// "accepted.json", waits for the application to quit, and then swaps, relaunches and confirms.
[[nodiscard]] Result<void> run(const std::string& request_path);
// The same with the clock and sleep given, so the waits can be driven by tests.
[[nodiscard]] Result<void> run(const std::string& request_path, const platform::Waiting& waiting);

}  // namespace updates::helper
