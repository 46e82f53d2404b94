#include "app/window/worker.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "app/bridge.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updates/helper/diagnostics.h"

namespace app {

namespace {

// The worker process with the window's ends of its two pipes. Once the run has ended, whatever is still
// owned is let go without waiting for the worker to end.
struct Worker {
  platform::Child child;
  platform::UniqueFd input;   // the worker's standard input
  platform::UniqueFd output;  // the worker's standard output
};

// The worker started, or HELPER_START_FAILED with the call that kept it from starting.
updates::Result<Worker> start(const std::string& program) {
  using updates::Code;
  auto input = platform::make_pipe();
  if (!input) return updates::fail(Code::HELPER_START_FAILED, input.error());
  auto output = platform::make_pipe();
  if (!output) return updates::fail(Code::HELPER_START_FAILED, output.error());
  auto child = platform::spawn(platform::SpawnOptions{
      .program = program,
      .arguments = {std::string(kWorkerSwitch)},
      .stdin_fd = input->read.get(),
      .stdout_fd = output->write.get(),
  });
  if (!child) return updates::fail(Code::HELPER_START_FAILED, child.error());
  // The worker's ends now belong to the worker alone; with ours of its output closed, the end of its
  // output is seen once it (and nothing else) has closed it.
  return Worker{*child, std::move(input->write), std::move(output->read)};
}

// Reports a run that missed its settled end, to the page and to the diagnostic log. The worker's own
// line is missing from the log exactly then (it never started, took no intent, died or broke its
// framing); the call of the bridge's own that kept the worker from starting, if one did, is what
// support needs to know.
void report_start_failed(const std::function<void(UiEvent)>& post,
                         updates::UpdateError failure = updates::Code::HELPER_START_FAILED) {
  updates::helper::log_failure("window", failure);
  post(ProjectionEvent{start_failed_projection()});
}

}  // namespace

void run_worker(const std::optional<std::string>& program, std::string_view action,
                const std::optional<std::string>& selection, const std::function<void(UiEvent)>& post) {
  updates::Result<Worker> worker = updates::fail(updates::Code::HELPER_START_FAILED);
  if (program) worker = start(*program);
  if (!worker) {
    report_start_failed(post, worker.error());
    return;
  }

  // The one intent line, then end of input: there is never a second line.
  const bool written = write_intent(worker->input.get(), action, selection);
  worker->input.reset();
  bool waited = false;
  if (written) {
    const ProjectionReading reading = read_projections(
        worker->output.get(), [&](nlohmann::json&& value) { post(ProjectionEvent{std::move(value)}); });
    worker->output.reset();
    if (reading.end == ProjectionReading::End::END_OF_OUTPUT) {
      // A worker that printed its settled line may still be tidying up; the run is over when it ends.
      const bool ended = worker->child.wait().has_value();
      waited = true;
      if (ended && reading.last_settled) return;
    }
  }
  worker->output.reset();
  report_start_failed(post);
  // Reaped only now that the failure is reported, so a hanging worker holds up nothing but this thread,
  // and a worker that ended leaves no zombie behind for the life of the window.
  if (!waited) (void)worker->child.wait();
}

namespace {

// Runs `action` as the running executable's worker on a detached thread, posting through `post`.
void start_bridge_thread(std::function<void(UiEvent)> post, std::string action, std::optional<std::string> selection) {
  try {
    std::thread([post = std::move(post), action = std::move(action), selection = std::move(selection)] {
      const auto program = platform::executable_path();
      run_worker(program ? std::optional<std::string>(*program) : std::nullopt, action, selection, post);
    }).detach();
  } catch (const std::system_error&) {
    // Without its bridge a run could never end and the window would stay busy for good.
    std::abort();
  }
}

}  // namespace

void start_worker_bridge(std::shared_ptr<EventQueue> queue, std::string action, std::optional<std::string> selection) {
  start_bridge_thread([queue = std::move(queue)](UiEvent event) { queue->post(std::move(event)); }, std::move(action),
                      std::move(selection));
}

}  // namespace app
