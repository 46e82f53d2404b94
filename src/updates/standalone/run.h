// The standalone run: what a worker process does with its one intent. It brings the installed bundle to
// the release embedded in the executable: it verifies the embedded package, finds the installation, and
// then only reports what it found ("inspect"), rolls an interrupted replacement back ("recover"), or
// builds, proves and swaps in the new bundle ("install"). An installation already at the target version
// is tidied instead.
#pragma once

#include "platform/system.h"
#include "updates/discovery/installation.h"
#include "updates/error.h"
#include "updates/helper/worker_protocol.h"

namespace updates::standalone {

// What a run takes from its surroundings besides the embedded release: where discovery looks, and the
// clock and sleep that pace the progress lines and the wait for the relaunched application.
struct Surroundings {
  discovery::Sources sources;
  platform::Waiting waiting;
};

// This build's discovery sources with the real clock.
[[nodiscard]] Surroundings real_surroundings();

// Runs one intent, reporting each step through `emit`. Never prints the failed line itself.
[[nodiscard]] Result<void> run(const Intent& intent, const Emit& emit);
[[nodiscard]] Result<void> run(const Intent& intent, const Emit& emit, const Surroundings& surroundings);

}  // namespace updates::standalone
