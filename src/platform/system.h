// The rest of what the update logic takes from the system: the temporary directory, the environment,
// randomness, and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The process's temporary directory: TMPDIR when set and non-empty, otherwise the user's temporary
// directory reported by the system, otherwise "/tmp".
[[nodiscard]] std::string user_temp_dir();

// The value of an environment variable, nullopt when it is not set.
[[nodiscard]] std::optional<std::string> environment(const char* name);

// The per-user folder of this updater's diagnostic log, from HOME alone: "Library/Logs/Orvandelle Update"
// in it on macOS, ".local/state/orvandelle-update" elsewhere. nullopt when HOME is unset, empty or
// relative.
[[nodiscard]] std::optional<std::string> user_log_directory();

// Now, as UTC text of the shape "2026-12-14T18:40:05Z".
[[nodiscard]] std::string utc_time_text();

// Appends `line` to the file `name` in `directory`, creating the folder and its missing parents (0700)
// and the file (0600) as needed. When the file would grow past `limit` bytes it first becomes `name`
// followed by ".1", replacing an older one, so the log never holds much more than twice the limit. A
// diagnostic must not change what it describes: none of these calls goes through the seam or counts as
// the last failed call, a link or anything but a regular file at the log's name is left alone, and the
// answer says only whether the line was written.
bool append_log_line(const std::string& directory, std::string_view name, std::string_view line, std::uint64_t limit);

// Fills `out` from the system random source; aborts the process with the message
// "could not retrieve random bytes for uuid: " and the system's error text if the source fails.
void random_bytes(std::span<std::byte> out);

// A fresh random (version 4) UUID in its 36-character lower-case hyphenated form.
[[nodiscard]] std::string uuid_v4();

// Clock and sleep as values, so waiting code can be driven by tests without waiting.
struct Waiting {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;  // resumes an interrupted sleep
};

// The real monotonic clock and sleep.
[[nodiscard]] Waiting real_waiting();

}  // namespace platform
