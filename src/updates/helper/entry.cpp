#include "updates/helper/entry.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/files.h"
#include "updates/helper/application.h"
#include "updates/helper/diagnostics.h"
#include "updates/helper/run.h"
#include "updates/helper/worker_protocol.h"
#include "updates/json.h"
#include "updates/path.h"
#include "updates/standalone/embedded.h"
#include "updates/standalone/run.h"

namespace updates::helper {

namespace {

constexpr std::string_view kWorkerSwitch = "--standalone-worker";
constexpr std::string_view kResultFile = "result.json";

int worker_mode() {
  const Result<Intent> intent = read_intent(platform::kStandardInput);
  const Result<void> outcome = intent ? standalone::run(*intent, Emit(&emit)) : std::unexpected(intent.error());
  if (!outcome) {
    // Logged at once, on the thread that failed, while its cause is still on record.
    log_failure("worker", outcome.error());
    // Always the last line: the run itself never prints it.
    emit(Projection::failed(outcome.error().text()));
    return 1;
  }
  return 0;
}

// ---- Helper mode ---------------------------------------------------------------------------------

// Writes the outcome record next to the request file. Whatever goes wrong here changes nothing else:
// the application also learns the outcome from the exit status.
void write_result(const std::string& request_path, const Result<void>& outcome) {
  const std::optional<std::string> directory = path::parent(request_path);
  if (!directory) return;
  const std::string file = directory->empty() ? std::string(kResultFile) : path::join(*directory, kResultFile);

  const std::string record =
      outcome ? json::object({{"code", nullptr}, {"status", std::string_view("complete")}})
              : json::object({{"code", outcome.error().text()}, {"status", std::string_view("failed")}});
  // Refusing a final symbolic link: the request directory is shared with the application, and a link
  // planted as "result.json" must not redirect this write onto some other file of the user's.
  // Non-blocking: a named pipe planted there fails the open instead of hanging the process forever.
  using platform::Open;
  auto fd = platform::open_file(file, Open::WRITE | Open::CREATE | Open::TRUNCATE | Open::NO_FOLLOW | Open::NON_BLOCK,
                                0666);
  if (!fd) return;
  (void)platform::write_all(fd->get(), record);
  (void)fd->close();
}

int helper_mode(const std::string& request_path) {
  const Result<void> outcome = run(request_path);
  // Logged at once, on the thread that failed, while its cause is still on record.
  if (!outcome) log_failure("helper", outcome.error());
  write_result(request_path, outcome);
  return outcome ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // What runs that have ended left in the temporary directory goes before this run makes anything:
  // update data directories and the launch folders no start needs any more, whichever flow left them.
  standalone::reclaim_data_directories();
  reclaim_launch_folders();
  const std::string_view argument = argv[1];
  if (argument == kWorkerSwitch) return worker_mode();
  return helper_mode(std::string(argument));
}

}  // namespace updates::helper
