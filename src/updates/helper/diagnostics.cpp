#include "updates/helper/diagnostics.h"

#include "platform/system.h"
#include "updates/json.h"
#include "updates/text.h"

namespace updates::helper {

std::string failure_line(std::string_view time, std::string_view mode, const UpdateError& error,
                         const std::optional<platform::FailedCall>& call) {
  const platform::FailedCall none;
  const platform::FailedCall& failed = call ? *call : none;
  // Paths are bytes; the log, like every JSON text the updater writes, is UTF-8.
  const std::string path = text::to_utf8_lossy(failed.path);
  const std::string reason = text::to_utf8_lossy(failed.error);
  return json::object({{"call", std::string_view(failed.call)},
                       {"code", error.text()},
                       {"error", std::string_view(reason)},
                       {"mode", mode},
                       {"path", std::string_view(path)},
                       {"time", time}}) +
         "\n";
}

void log_failure(std::string_view mode, const UpdateError& error) {
  // The call whose failure chose the code, where one did; never merely the last call that failed.
  const std::optional<platform::FailedCall> call = cause_of(error);
  const std::optional<std::string> directory = platform::user_log_directory();
  if (!directory) return;
  (void)platform::append_log_line(*directory, kLogFile, failure_line(platform::utc_time_text(), mode, error, call),
                                  kLogLimit);
}

}  // namespace updates::helper
