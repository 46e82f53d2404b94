// The worker bridge: one background thread per user action, which starts a worker process, hands it
// the intent and relays every projection line to the main loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// A run whose events are held back until the window takes it over: the inspection the window starts
// as soon as it is up, while the web engine is still starting the page, so the answer to the page's
// first "inspect" is ready, or nearly so, when the page asks. A run nobody takes over is never shown.
class EarlyRun {
 public:
  // From the bridge's thread: holds the event back, or posts it once the run was taken over.
  void post(UiEvent event);
  // Hands the run to `queue`: everything held back so far, in order, then every later event as it
  // comes.
  void take_over(const std::shared_ptr<EventQueue>& queue);

 private:
  std::mutex mutex_;
  std::deque<UiEvent> held_;
  std::shared_ptr<EventQueue> queue_;
};

// Starts an inspection (a worker with a null selection) on a detached bridge thread whose events wait
// in the returned run.
[[nodiscard]] std::shared_ptr<EarlyRun> start_early_inspection();

}  // namespace app
