// The progress of a candidate's reconstruction as the page sees it: "preparing" lines with the bytes
// written so far, at most one per interval, and always the line that reaches the total.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/system.h"
#include "updates/helper/worker_protocol.h"

namespace updates::standalone {

// Shortest time between two progress lines, except the one that reaches the total.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Counts the bytes reconstruction reports and prints them through `emit`, paced by the clock of
// `waiting`. Both must outlive the object.
class ProgressLines {
 public:
  ProgressLines(const Emit& emit, std::uint64_t total, const platform::Waiting& waiting)
      : emit_(emit), total_(total), waiting_(waiting) {}

  // Starts the clock at zero bytes and prints the first line.
  void start();

  // Adds `count` bytes just written (saturating at the largest 64-bit value) and prints a line when the
  // interval has passed since the last one, or when the bytes reach the total.
  void add(std::uint64_t count);

 private:
  void print() const;

  const Emit& emit_;
  std::uint64_t total_;
  const platform::Waiting& waiting_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace updates::standalone
