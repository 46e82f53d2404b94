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

// How much a tree-generating benchmark makes: a smoke run (ORVANDELLE_BENCH_SMOKE, from ctest) 60 files
// and 2 MB, whose result counts and not its time; ORVANDELLE_BENCH_FULL 12,700 files and `full_bytes`;
// otherwise 2,540 files and `usual_bytes`. ORVANDELLE_BENCH_FILES and ORVANDELLE_BENCH_BYTES override.
struct TreeSize {
  std::uint64_t files;
  std::uint64_t bytes;
};
inline TreeSize tree_size(std::uint64_t full_bytes, std::uint64_t usual_bytes) {
  const bool full = std::getenv("ORVANDELLE_BENCH_FULL") != nullptr;
  const bool smoke = std::getenv("ORVANDELLE_BENCH_SMOKE") != nullptr;
  return TreeSize{.files = env_number("ORVANDELLE_BENCH_FILES", smoke ? 60 : full ? 12'700 : 2'540),
                  .bytes = env_number("ORVANDELLE_BENCH_BYTES", smoke ? 2'000'000 : full ? full_bytes : usual_bytes)};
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
