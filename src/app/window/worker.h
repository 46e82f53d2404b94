// The worker bridge: one background thread per user action, which starts a worker process, hands it
// the intent and relays every projection line to the main loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/window/events.h"

namespace app {

// The one argument that makes the executable a worker.
inline constexpr std::string_view kWorkerSwitch = "--standalone-worker";

// Runs one worker to its end on the calling thread: starts `program` with kWorkerSwitch, writes the
// intent and closes the worker's input, posts each projection line in order. Every way the run can miss
// a settled end (no program, a start, write or read failure, broken framing, a last line that is not
// settled) posts the UPDATE_HELPER_START_FAILED projection and writes the window's line to the
// diagnostic log. The worker is never killed and is sent nothing after the intent; when the run failed,
// the worker is waited for only after the failure was posted, so a hanging worker cannot delay the
// report.
void run_worker(const std::optional<std::string>& program, std::string_view action,
                const std::optional<std::string>& selection, const std::function<void(UiEvent)>& post);

// Starts a detached bridge thread running the worker as the running executable itself. A thread that
// cannot be started aborts the process.
void start_worker_bridge(std::shared_ptr<EventQueue> queue, std::string action, std::optional<std::string> selection);

}  // namespace app
