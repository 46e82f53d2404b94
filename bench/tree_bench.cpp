// Tree verification throughput against the floor of the same files read and hashed with libcrypto's
// SHA-256 (the same hardware-accelerated digest verify_tree uses), one file after another.
//
// Run (after building the target bench_tree_bench):
//     build-<you>/bin/bench_tree_bench                      # ~2,540 files, ~200 MB
//     ORVANDELLE_BENCH_FULL=1 build-<you>/bin/bench_tree_bench   # ~12,700 files, ~1 GB, a bundle's size
// Overrides: ORVANDELLE_BENCH_FILES (file count), ORVANDELLE_BENCH_BYTES (total bytes),
// ORVANDELLE_BENCH_DIR (where the generated tree goes; default TMPDIR or /tmp). Google Benchmark flags
// (--benchmark_repetitions=N, ...) apply to the registered benchmark.
//
// The tree is generated once, then `verify_tree` and the floor each run twice; the second run of each is
// timed, so both read from an equally warm page cache. The goal is a throughput ratio (verify_tree /
// floor) of at least 0.9: what verify_tree adds (the walk, the checks of every entry) costs little beside
// reading and hashing. The generated tree is removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "platform/files.h"
#include "updates/digest.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/tree.h"


namespace {

using bench_support::seconds_of;

using updates::package::Description;
using updates::package::Directory;
using updates::package::File;


struct GeneratedTree {
  std::string root;
  Description description;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// A bundle-like tree: a few hundred directories two levels deep, most files small, a few large ones
// carrying most of the bytes (frameworks, app.asar), as in a real application bundle.
GeneratedTree generate(const std::string& parent, std::uint64_t file_count, std::uint64_t total_bytes) {
  GeneratedTree tree;
  std::string pattern = parent + "/orvandelle-tree-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  tree.root = pattern + "/Orvandelle.app";
  std::filesystem::create_directories(tree.root);

  std::mt19937_64 random(42);
  std::string pool(8 << 20, '\0');
  for (auto& c : pool) c = static_cast<char>(random());

  // Sizes: 2% of the files share 80% of the bytes; the rest share 20%, spread with some variance.
  const std::uint64_t large_count = std::max<std::uint64_t>(1, file_count / 50);
  const std::uint64_t small_count = file_count - large_count;
  std::vector<std::uint64_t> sizes;
  const std::uint64_t large_bytes = total_bytes / 5 * 4;
  for (std::uint64_t i = 0; i < large_count; ++i) sizes.push_back(large_bytes / large_count);
  const std::uint64_t small_mean = small_count == 0 ? 0 : (total_bytes - large_bytes) / small_count;
  for (std::uint64_t i = 0; i < small_count; ++i) sizes.push_back(small_mean / 2 + random() % (small_mean + 1));

  tree.description.files.push_back(Directory{"Contents"});
  std::filesystem::create_directory(tree.root + "/Contents");
  const std::uint64_t groups = std::max<std::uint64_t>(1, file_count / 100);
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::string top = "Contents/G" + std::to_string(g % 16);
    std::string dir = top + "/D" + std::to_string(g);
    if (g < 16) {
      tree.description.files.push_back(Directory{top});
      std::filesystem::create_directory(tree.root + "/" + top);
    }
    tree.description.files.push_back(Directory{dir});
    std::filesystem::create_directory(tree.root + "/" + dir);
  }
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < sizes.size(); ++i) {
    std::uint64_t g = i % groups;
    std::string path = "Contents/G" + std::to_string(g % 16) + "/D" + std::to_string(g) + "/f" + std::to_string(i);
    std::string content;
    content.reserve(sizes[i]);
    while (content.size() < sizes[i]) {
      std::uint64_t take = std::min<std::uint64_t>(sizes[i] - content.size(), pool.size() - offset);
      content.append(pool, offset, take);
      offset = (offset + take + 4099) % pool.size();
    }
    std::FILE* out = std::fopen((tree.root + "/" + path).c_str(), "wb");
    if (out == nullptr || std::fwrite(content.data(), 1, content.size(), out) != content.size() ||
        std::fclose(out) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    tree.description.files.push_back(
        File{.path = path, .size = content.size(), .sha256 = updates::digest::sha256_hex(content)});
    tree.bytes += content.size();
    ++tree.files;
  }
  return tree;
}

void verify_once(const GeneratedTree& tree) {
  updates::staging::CancelFlag cancel{false};
  auto result = updates::staging::verify_tree(tree.root, tree.description, cancel);
  if (!result) {
    std::fprintf(stderr, "verify_tree failed: %s\n", std::string(result.error().text()).c_str());
    std::exit(1);
  }
}

// The floor: every file of the description opened, read to its end and hashed, nothing else checked.
void hash_floor_once(const GeneratedTree& tree) {
  for (const auto& entry : tree.description.files) {
    const auto* file = std::get_if<updates::package::File>(&entry);
    if (file == nullptr) continue;
    auto fd = platform::open_file(tree.root + "/" + file->path, platform::Open::READ);
    const auto digest = fd ? updates::digest::sha256_of_file(fd->get()) : std::nullopt;
    if (!digest || digest->sha256 != file->sha256) {
      std::fprintf(stderr, "hashing %s failed\n", file->path.c_str());
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto [files, bytes] = bench_support::tree_size(1'000'000'000, 200'000'000);
  std::string parent = bench_support::scratch_parent();

  std::printf("generating %llu files, %llu bytes below %s ...\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(bytes), parent.c_str());
  GeneratedTree tree = generate(parent, files, bytes);
  const double megabytes = static_cast<double>(tree.bytes) / 1e6;

  // Warm both equally, then time the second run of each.
  verify_once(tree);
  hash_floor_once(tree);
  const double verify_seconds = seconds_of([&] { verify_once(tree); });
  const double floor_seconds = seconds_of([&] { hash_floor_once(tree); });
  std::printf("verify_tree:              %.3f s, %.1f MB/s\n", verify_seconds, megabytes / verify_seconds);
  std::printf("read + SHA-256 (floor):   %.3f s, %.1f MB/s\n", floor_seconds, megabytes / floor_seconds);
  std::printf("throughput ratio verify_tree/floor: %.2f (goal >= 0.90)\n", floor_seconds / verify_seconds);

  benchmark::RegisterBenchmark("verify_tree",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) verify_once(tree);
                                 state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes));
                                 state.counters["files"] = static_cast<double>(tree.files);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::filesystem::remove_all(std::filesystem::path(tree.root).parent_path());
  return 0;
}
