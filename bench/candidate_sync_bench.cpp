// Helper mode making the application's candidate durable, against one barrier measured on the same
// tree in the same run.
//
// Run (after building the target bench_candidate_sync_bench, `make bench` does it in Release mode):
//     build-bench/bin/bench_candidate_sync_bench                          # ~2,540 files, ~60 MB
//     ORVANDELLE_BENCH_FULL=1 build-bench/bin/bench_candidate_sync_bench  # ~12,700 files, ~300 MB
// Overrides: ORVANDELLE_BENCH_FILES (file count), ORVANDELLE_BENCH_BYTES (bytes of the tree),
// ORVANDELLE_BENCH_DIR (where the tree is written; default TMPDIR or /tmp).
//
// The tree is shaped like a release (2% of the files carry 80% of the bytes, a directory per hundred
// files) and written the way an application stages it: plain writes, nothing synchronised. Each
// measurement starts from a freshly written tree, so every one of them has the same dirty data to
// bring to the drive. Twice each, taking the faster run:
//   barrier        one barrier (syncfs) on the tree's file system;
//   write_out_tree what helper mode does: every file written out, then one barrier.
// It prints the ratio write_out_tree / barrier (goal: at most 1.2), and once, reported only, the full
// sync of every file and every directory that helper mode used to make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "platform/files.h"
#include "updates/storage/durable.h"

namespace {

using bench_support::seconds_of;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "candidate_sync_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes the tree at `root` afresh with plain writes, as an application staging a candidate does.
void stage(const std::string& root, std::uint64_t file_count, std::uint64_t total_bytes) {
  fs::remove_all(root);
  std::mt19937_64 random(7);
  std::string noise(8 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::uint64_t large_count = std::max<std::uint64_t>(1, file_count / 50);
  const std::uint64_t large_bytes = total_bytes / 5 * 4;
  const std::uint64_t small_count = file_count - large_count;
  const std::uint64_t small_mean = small_count == 0 ? 0 : (total_bytes - large_bytes) / small_count;
  const std::uint64_t groups = std::max<std::uint64_t>(1, file_count / 100);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < file_count; ++i) {
    const std::uint64_t g = i % groups;
    const std::string directory = root + "/Contents/G" + std::to_string(g % 16) + "/D" + std::to_string(g);
    if (i < groups) fs::create_directories(directory);
    const std::string path = directory + "/f" + std::to_string(i);
    std::uint64_t size = i % 50 == 7 ? large_bytes / large_count : small_mean / 2 + random() % (small_mean + 1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, i % 40 == 0 ? 0755 : 0644);
    if (fd < 0) die("cannot create " + path);
    while (size > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, noise.size() - offset));
      if (::write(fd, noise.data() + offset, n) != static_cast<ssize_t>(n)) die("cannot write " + path);
      size -= n;
      offset = (offset + n + 4099) % noise.size();
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto [files, bytes] = bench_support::tree_size(300'000'000, 60'000'000);
  const std::string parent = bench_support::scratch_parent();
  std::string pattern = parent + "/orvandelle-candidate-sync-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp below " + parent);
  const std::string base = pattern;
  const std::string root = base + "/candidate.app";
  std::printf("candidate: %llu files, %llu bytes below %s\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(bytes), base.c_str());

  // Nothing of an earlier run or of the generation waits in the page cache when a measurement starts.
  auto settle = [&] {
    if (!platform::barrier(base)) die("cannot sync " + base);
  };
  double barrier = 0;
  double write_out = 0;
  for (int round = 0; round < 2; ++round) {
    stage(root, files, bytes);
    settle();
    stage(root, files, bytes);
    const double b = seconds_of([&] {
      if (!platform::barrier(root)) die("the barrier failed");
    });
    stage(root, files, bytes);
    const double w = seconds_of([&] {
      if (!updates::storage::write_out_tree(root)) die("write_out_tree failed");
    });
    barrier = round == 0 ? b : std::min(barrier, b);
    write_out = round == 0 ? w : std::min(write_out, w);
  }
  stage(root, files, bytes);
  settle();
  stage(root, files, bytes);
  const double per_file = seconds_of([&] {
    if (!updates::storage::sync_tree(root, updates::storage::TreeSync::DIRECTORIES_AND_FILES)) die("sync_tree failed");
  });

  std::printf("one barrier:        %.3f s\n", barrier);
  std::printf("write_out_tree:     %.3f s\n", write_out);
  std::printf("ratio write_out_tree/barrier: %.2f (goal <= 1.20)\n", write_out / barrier);
  std::printf("a full sync per file and directory: %.3f s; that/barrier: %.2f (reported only)\n", per_file,
              per_file / barrier);
  std::fflush(stdout);

  benchmark::RegisterBenchmark("write_out_tree",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   state.PauseTiming();
                                   stage(root, files, bytes);
                                   state.ResumeTiming();
                                   if (!updates::storage::write_out_tree(root)) die("write_out_tree failed");
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  fs::remove_all(base);
  return 0;
}
