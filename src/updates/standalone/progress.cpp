#include "updates/standalone/progress.h"

#include <limits>

namespace updates::standalone {

void ProgressLines::start() {
  last_ = waiting_.now();
  bytes_ = 0;
  print();
}

void ProgressLines::add(std::uint64_t count) {
  if (__builtin_add_overflow(bytes_, count, &bytes_)) bytes_ = std::numeric_limits<std::uint64_t>::max();
  const auto now = waiting_.now();
  // A clock reading earlier than the last line counts as too soon, like one within the interval.
  const bool too_soon = now < last_ || now - last_ < kProgressInterval;
  if (too_soon && bytes_ != total_) return;
  print();
  last_ = waiting_.now();  // after the line: the time it took to print does not shorten the next wait
}

void ProgressLines::print() const {
  emit_(Projection{.state = "preparing", .bytes = bytes_, .totalBytes = total_});
}

}  // namespace updates::standalone
