// The diagnostic log: what a failure code cannot tell a user's support, namely which call failed on
// which path. Each failed run appends one line to a small log in the user's log folder; the updater
// never reads it, and nothing about it can change an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "updates/error.h"

namespace updates::helper {

// The log's file name in the user's log folder, and the size at which it starts anew (the older half is
// kept as the name followed by ".1").
inline constexpr std::string_view kLogFile = "orvandelle-update.log";
inline constexpr std::uint64_t kLogLimit = 1'048'576;

// One line of the log: a compact JSON object of the time, the mode ("worker" or "helper"), the code,
// and the call whose failure made the run choose that code (its name, path and the system's error text;
// empty members for a refusal no failed call caused), ended by a line feed.
[[nodiscard]] std::string failure_line(std::string_view time, std::string_view mode, const UpdateError& error,
                                       const std::optional<platform::FailedCall>& call);

// Appends the line of a failed run to the log, best effort.
void log_failure(std::string_view mode, const UpdateError& error);

}  // namespace updates::helper
