// The worker line protocol: the one intent line a worker reads, and the projection lines it prints.
// Shared by the worker (which decodes intents and prints projections) and the window (which writes the
// intent and reads projections back).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace updates {

// The worker's one input line.
struct Intent {
  std::string action;                    // "inspect", "install", "recover" (others are refused by the run)
  std::optional<std::string> selection;  // absent means null
};

// One output line of a worker. `state` is always present; the other members only where the state
// has them. Printed compactly with members in ascending byte order.
struct Projection {
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> currentVersion;
  std::optional<std::string> targetVersion;
  std::optional<std::string> selection;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> totalBytes;

  // The compact JSON text, without the line feed.
  [[nodiscard]] std::string text() const;

  [[nodiscard]] static Projection failed(std::string_view code);
};

// How a run reports a step; never fails.
using Emit = std::function<void(const Projection&)>;

// The states that end a worker run; every other state is transient.
inline constexpr std::array<std::string_view, 6> kSettledStates = {"ready",   "recovery", "failed",
                                                                   "cleaned", "complete", "recovered"};
[[nodiscard]] bool is_settled_state(std::string_view state);

}  // namespace updates

namespace updates::helper {

// Longest accepted intent line, its line feed included.
inline constexpr std::size_t kMaxIntentLine = 32'768;

// Reads and decodes the one intent line from `fd` (standard input in a worker). Nothing after the first
// line feed is consumed. UPDATE_REQUEST_INVALID.
[[nodiscard]] Result<Intent> read_intent(int fd);
// Decodes an intent from the bytes read (the line, its line feed included if there was one).
[[nodiscard]] Result<Intent> decode_intent(std::string_view line);

// Prints one projection line on standard output and flushes; write errors are ignored.
void emit(const Projection& projection);

}  // namespace updates::helper
