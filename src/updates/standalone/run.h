// The standalone run: what a worker process does with its one intent.
#pragma once

#include "updates/error.h"
#include "updates/helper/worker_protocol.h"

namespace updates::standalone {

// Brings the installed bundle to the release embedded in the executable, reporting each step through
// `emit`. Never prints the failed line itself.
[[nodiscard]] Result<void> run(const Intent& intent, const Emit& emit);

}  // namespace updates::standalone
