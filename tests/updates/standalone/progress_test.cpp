// The pacing of the "preparing" lines: at most one per interval on the given clock, the interval
// measured from after the last line was printed, the line that reaches the total always, and a byte
// count that saturates instead of wrapping.
#include "updates/standalone/progress.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace updates::standalone {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A clock that moves by `per_reading` each time it is read and by `per_line` each time a line is
// printed; it starts far from zero so that moving backwards stays representable.
struct Clock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::milliseconds per_reading{0};
  std::chrono::milliseconds per_line{0};

  platform::Waiting waiting() {
    return {.now =
                [this] {
                  const auto reading = now;
                  now += per_reading;
                  return reading;
                },
            .sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "progress lines never sleep"; }};
  }
};

TEST(ProgressLines, Table) {
  struct Row {
    const char* name;
    std::chrono::milliseconds per_reading;
    std::chrono::milliseconds per_line;
    std::uint64_t total;
    std::vector<std::uint64_t> reports;
    std::vector<std::uint64_t> printed;  // the bytes of every line, the first one included
  };
  const Row rows[] = {
      {"clock standing still: the first line and the total", 0ms, 0ms, 30, {10, 10, 10}, {0, 30}},
      {"exactly one interval between reports", 100ms, 0ms, 30, {10, 10, 10}, {0, 10, 20, 30}},
      {"half an interval per reading", 50ms, 0ms, 30, {10, 10, 10}, {0, 20, 30}},
      {"just under an interval per reading", 99ms, 0ms, 40, {10, 10, 10, 10}, {0, 20, 40}},
      // The interval starts after the line: printing a line that takes a whole interval does not make
      // the next report due at once.
      {"printing takes an interval", 0ms, 100ms, 30, {10, 10, 10}, {0, 10, 30}},
      {"clock running backwards", -100ms, 0ms, 30, {10, 10, 10}, {0, 30}},
      {"no report", 100ms, 0ms, 30, {}, {0}},
      {"saturating at the largest total", 0ms, 0ms, kMax, {kMax - 1, 5}, {0, kMax}},
      {"saturating past the total", 100ms, 0ms, 10, {kMax, 1}, {0, kMax, kMax}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clock clock{.per_reading = row.per_reading, .per_line = row.per_line};
    const platform::Waiting waiting = clock.waiting();
    std::vector<std::string> lines;
    const Emit emit = [&](const Projection& projection) {
      lines.push_back(projection.text());
      clock.now += clock.per_line;
    };
    ProgressLines progress(emit, row.total, waiting);
    progress.start();
    for (const std::uint64_t bytes : row.reports) progress.add(bytes);

    std::vector<std::string> expected;
    for (const std::uint64_t bytes : row.printed) {
      expected.push_back(R"({"bytes":)" + std::to_string(bytes) + R"(,"state":"preparing","totalBytes":)" +
                         std::to_string(row.total) + "}");
    }
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
}  // namespace updates::standalone
