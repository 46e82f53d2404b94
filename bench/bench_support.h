// What the benchmarks that generate a release or a tree share: their size settings, their scratch
// folder and their clock. Benchmarks only, never the updater.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace bench_support {

// A number from the environment (ORVANDELLE_BENCH_FILES, say), or `fallback` when it is unset or empty.
inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

// Where a benchmark writes what it generates: ORVANDELLE_BENCH_DIR, else TMPDIR, else /tmp.
inline std::string scratch_parent() {
  if (const char* chosen = std::getenv("ORVANDELLE_BENCH_DIR"); chosen != nullptr && *chosen != '\0') return chosen;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

// Wall seconds `run` takes.
inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_support
