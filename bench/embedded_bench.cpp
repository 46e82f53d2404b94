// Writing the embedded release out, against a floor measured in the same run.
//
// This program links a release of full size (cmake/embedded.cmake: a 3.2 MiB envelope and a 200 MiB
// archive of random bytes, as a compressed archive is) and prints two comparisons:
//
// - Time: EmbeddedData::prepare(true) (the directory, both files created exclusively, written and
//   forced to disk, the free-space test) against the floor, the same two blocks written from the same
//   mapped data into a fresh directory of the same file system with plain open, write, fsync and close.
//   Rounds alternate the two and the medians are compared. Goal: within 1.1x of the floor.
// - Memory: the growth of the peak resident set of a forked child while it prepares, with and without
//   the archive, against a child that writes the same bytes plainly and keeps what it touched. Goal: the
//   growth stays at about one write stretch whatever the block size, where the plain write grows by the
//   whole block.
//
// TMPDIR chooses the file system written to (default /tmp). Not a test: run by hand, or with
// `make bench`.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"
#include "updates/standalone/embedded.h"
#include "updates/storage/durable.h"

namespace {

using updates::standalone::EmbeddedBlocks;
using updates::standalone::EmbeddedData;

// Rounds of the timing; one in a smoke run (ORVANDELLE_BENCH_SMOKE, from ctest), which checks only that
// the benchmark still runs through.
const int kRounds = std::getenv("ORVANDELLE_BENCH_SMOKE") != nullptr ? 1 : 5;
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "embedded_bench: %s\n", message.c_str());
  std::exit(1);
}

// The floor: one block written the plain way.
void plain_write(const std::string& path, std::span<const std::byte> block) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) die("cannot create " + path);
  while (!block.empty()) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) die("cannot write " + path);
    block = block.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) die("cannot sync " + path);
}

void plain_release(const std::string& directory, const EmbeddedBlocks& blocks) {
  if (::mkdir(directory.c_str(), 0700) != 0) die("cannot create " + directory);
  plain_write(directory + "/update.json", blocks.envelope);
  plain_write(directory + "/update.zip", blocks.archive);
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The peak resident set of this process in KiB (VmHWM), or -1 where the system does not report it.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Runs `work` in a forked child that starts with none of the blocks resident and its peak reset, and
// returns how far the peak resident set grew (KiB), or -1 when it cannot be measured.
long peak_growth_kib(const EmbeddedBlocks& blocks, const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(fds[0]);
    platform::release_pages(blocks.envelope);
    platform::release_pages(blocks.archive);
    long growth = -1;
    // "5" restarts the peak from the current resident set.
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      if (std::fclose(clear) == 0) {
        const long before = peak_resident_kib();
        work();
        const long after = peak_resident_kib();
        if (before >= 0 && after >= 0) growth = after - before;
      }
    }
    [[maybe_unused]] const auto n = ::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return growth;
}

void print_growth(const char* label, long kib, double block_bytes) {
  if (kib < 0) {
    std::printf("  %-44s not measurable here\n", label);
    return;
  }
  std::printf("  %-44s %8.1f MiB, %.3fx the archive\n", label, static_cast<double>(kib) / 1024.0,
              static_cast<double>(kib) * 1024.0 / block_bytes);
}

}  // namespace

int main() {
  const EmbeddedBlocks blocks = updates::standalone::embedded_blocks();
  const double archive_bytes = static_cast<double>(blocks.archive.size());
  const double total_bytes = static_cast<double>(blocks.envelope.size() + blocks.archive.size());
  const std::string temp = platform::user_temp_dir();
  std::printf("embedded release: envelope %.2f MiB, archive %.2f MiB, written into %s\n",
              static_cast<double>(blocks.envelope.size()) / kMiB, archive_bytes / kMiB, temp.c_str());

  // ---- Time ----
  std::vector<double> prepared, floor;
  const std::string floor_directory = temp + "/orvandelle-embedded-bench-floor";
  std::filesystem::remove_all(floor_directory);
  auto run_prepare = [&] {
    std::optional<EmbeddedData> data;
    prepared.push_back(seconds_of([&] {
      auto made = EmbeddedData::prepare(true);
      if (!made) die("prepare failed: " + std::string(made.error().text()));
      data.emplace(std::move(*made));
    }));
  };
  auto run_floor = [&] {
    floor.push_back(seconds_of([&] { plain_release(floor_directory, blocks); }));
    std::filesystem::remove_all(floor_directory);
  };
  run_floor();  // warm-up: both start from blocks that were read once
  run_prepare();
  prepared.clear();
  floor.clear();
  for (int round = 0; round < kRounds; ++round) {
    // Alternating order, so neither side always follows the other's writeback.
    if (round % 2 == 0) {
      run_prepare();
      run_floor();
    } else {
      run_floor();
      run_prepare();
    }
  }
  const double p = median(prepared), f = median(floor);
  std::printf("\ntime, median of %d rounds\n", kRounds);
  std::printf("  EmbeddedData::prepare(true)   %8.1f ms  %7.1f MiB/s\n", p * 1e3, total_bytes / kMiB / p);
  std::printf("  plain write + fsync (floor)   %8.1f ms  %7.1f MiB/s\n", f * 1e3, total_bytes / kMiB / f);
  std::printf("  ratio %.2fx (goal <= 1.1x)\n", p / f);

  // ---- Memory ----
  std::printf("\npeak resident set growth of a fresh child (write stretch %.1f MiB)\n",
              static_cast<double>(updates::storage::kWriteStretch) / kMiB);
  const long with_archive = peak_growth_kib(blocks, [] {
    auto data = EmbeddedData::prepare(true);
    if (!data) die("prepare failed: " + std::string(data.error().text()));
  });
  const long without_archive = peak_growth_kib(blocks, [] {
    auto data = EmbeddedData::prepare(false);
    if (!data) die("prepare failed: " + std::string(data.error().text()));
  });
  const long plain = peak_growth_kib(blocks, [&] {
    plain_release(floor_directory, blocks);
    std::filesystem::remove_all(floor_directory);
  });
  print_growth("EmbeddedData::prepare(true)", with_archive, archive_bytes);
  print_growth("EmbeddedData::prepare(false)", without_archive, archive_bytes);
  print_growth("plain write of the same blocks (baseline)", plain, archive_bytes);
  if (with_archive >= 0 && plain > 0) {
    std::printf("  ratio prepare(true) / plain write %.3fx (goal: constant, about one stretch)\n",
                static_cast<double>(with_archive) / static_cast<double>(plain));
  }
  return 0;
}
