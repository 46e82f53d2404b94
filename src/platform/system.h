// The rest of what the update logic takes from the system: the temporary directory, the environment,
// randomness, and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace platform {

// The process's temporary directory: TMPDIR when set and non-empty, otherwise the user's temporary
// directory reported by the system, otherwise "/tmp".
[[nodiscard]] std::string user_temp_dir();

// The value of an environment variable, nullopt when it is not set.
[[nodiscard]] std::optional<std::string> environment(const char* name);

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
