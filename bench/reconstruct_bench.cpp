// Reconstruction (with its closing tree verification) against a floor measured on the same files in
// the same run.
//
// Run (after building the target bench_reconstruct_bench, `make bench` does it in Release mode):
//     build-bench/bin/bench_reconstruct_bench                          # ~2,540 files, ~40 MB archive
//     ORVANDELLE_BENCH_FULL=1 build-bench/bin/bench_reconstruct_bench  # ~12,700 files, ~200 MB archive
// Overrides: ORVANDELLE_BENCH_FILES (file count), ORVANDELLE_BENCH_BYTES (bytes of the new release),
// ORVANDELLE_BENCH_DIR (where everything is generated; default TMPDIR or /tmp).
//
// The release is shaped like a real one: a few large files carry most of the bytes, many small ones
// the rest, half of the content deflates well and half not at all, one file in ten is the same as in
// the installed bundle and is reused. The release tool writes its archive. Then, twice each, taking
// the faster run:
//   floor       one SHA-256 pass over the archive + libzip inflating every blob + the same bytes
//               written into the same directories + one syncfs of the file system at the end (one
//               barrier) + one SHA-256 pass over that finished tree;
//   reconstruct `reconstruct` building the candidate and verifying it.
// It prints the ratio reconstruct / floor (goal: at most 1.3), where the time of reconstruct goes and
// how many platform calls it makes per file, and a second floor with one full sync per file instead
// of the barrier (reported only: what every file waiting for the drive on its own costs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pack/archive.h"
#include "pack/pack.h"
#include "platform/files.h"
#include "platform/seam.h"
#include "updates/build_config.h"
#include "updates/digest.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/reconstruct.h"
#include "updates/staging/tree.h"

namespace {

using bench_support::seconds_of;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using updates::package::Description;

constexpr std::size_t kChunk = 128 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "reconstruct_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_whole(const std::string& path, const std::string& content, mode_t mode) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(content.data(), 1, content.size(), out) != content.size() ||
      std::fclose(out) != 0) {
    die("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

struct Release {
  std::string base;       // everything below here is removed at the end
  std::string installed;  // the installed bundle
  std::string fresh;      // the new release as its maker has it
  std::string archive;
  std::string work;       // where candidates and floor trees are built
  Description description;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reused_bytes = 0;
};

Release generate(const std::string& parent, std::uint64_t file_count, std::uint64_t total_bytes) {
  Release release;
  std::string pattern = parent + "/orvandelle-reconstruct-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp below " + parent);
  release.base = pattern;
  release.installed = release.base + "/Applications/Orvandelle.app";
  release.fresh = release.base + "/release/Orvandelle.app";
  release.archive = release.base + "/update.zip";
  release.work = release.base + "/Applications/.orvandelle-update-0000000000000000";
  fs::create_directories(release.work);

  // Two pools to cut contents from: noise that does not deflate, and text that does (about 3:1).
  std::mt19937_64 random(42);
  std::string noise(8 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::vector<std::string> words;
  for (int w = 0; w < 512; ++w) {
    std::string word;
    for (int k = 0; k < 3 + w % 7; ++k) word.push_back(static_cast<char>('a' + random() % 26));
    words.push_back(word);
  }
  std::string text;
  while (text.size() < (8u << 20)) text += words[random() % words.size()] + (random() % 9 == 0 ? "\n" : " ");

  // 2% of the files carry 80% of the bytes, as frameworks and app.asar do.
  const std::uint64_t large_count = std::max<std::uint64_t>(1, file_count / 50);
  const std::uint64_t large_bytes = total_bytes / 5 * 4;
  const std::uint64_t small_count = file_count - large_count;
  const std::uint64_t small_mean = small_count == 0 ? 0 : (total_bytes - large_bytes) / small_count;
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t i = 0; i < file_count; ++i) {
    sizes.push_back(i % 50 == 7 ? large_bytes / large_count : small_mean / 2 + random() % (small_mean + 1));
  }

  const std::uint64_t groups = std::max<std::uint64_t>(1, file_count / 100);
  std::uint64_t offsets[2] = {0, 0};
  for (std::uint64_t i = 0; i < file_count; ++i) {
    const std::uint64_t g = i % groups;
    const std::string relative =
        "Contents/G" + std::to_string(g % 16) + "/D" + std::to_string(g) + "/f" + std::to_string(i);
    const bool large = i % 50 == 7;
    const std::string& pool = (large ? (i / 50) % 2 == 0 : i % 2 == 0) ? text : noise;
    std::uint64_t& offset = offsets[i % 2];
    std::string content;
    content.reserve(sizes[i]);
    while (content.size() < sizes[i]) {
      const std::uint64_t take = std::min<std::uint64_t>(sizes[i] - content.size(), pool.size() - offset);
      content.append(pool, offset, take);
      offset = (offset + take + 4099) % pool.size();
    }
    const mode_t mode = i % 40 == 0 ? 0755 : 0644;
    fs::create_directories(fs::path(release.fresh + "/" + relative).parent_path());
    write_whole(release.fresh + "/" + relative, content, mode);
    const bool reused = i % 10 == 3 || i % 200 == 7;  // small files and one large file in four
    fs::create_directories(fs::path(release.installed + "/" + relative).parent_path());
    // The installed bundle holds the reused files as they are, and older versions of a few others.
    if (reused) write_whole(release.installed + "/" + relative, content, mode);
    if (i % 10 == 5) write_whole(release.installed + "/" + relative, content + "old", mode);
    release.bytes += content.size();
    if (reused) release.reused_bytes += content.size();
    ++release.files;
  }
  const std::string framework = release.fresh + "/Contents/Frameworks/X.framework";
  fs::create_directories(framework + "/Versions/A");
  write_whole(framework + "/Versions/A/X", "framework\n", 0755);
  fs::create_symlink("A", framework + "/Versions/Current");
  fs::create_symlink("Versions/Current/X", framework + "/X");

  pack::DescribeOptions options;
  options.productId = std::string(updates::build::kProductId);
  options.version = "1.1.0";
  options.releaseId = "00000000-0000-4000-8000-000000000011";
  options.fromVersions = {"1.0.0"};
  options.archiveUrl = "https://updates.example.com/update.zip";
  options.oldBundles = {release.installed};
  auto placeholder = pack::describe(release.fresh, options);
  if (!placeholder) die(placeholder.error());
  if (auto written = pack::write_archive(release.fresh, *placeholder, release.archive); !written) die(written.error());
  auto facts = pack::archive_facts(release.archive);
  if (!facts) die(facts.error());
  options.archiveSize = facts->size;
  options.archiveSha256 = facts->sha256;
  auto described = pack::describe(release.fresh, options);
  if (!described) die(described.error());
  auto description = Description::decode(*described);
  if (!description) die("the description does not decode");
  release.description = std::move(*description);
  return release;
}

// ---- The floor -----------------------------------------------------------------------------------

struct FloorTimes {
  double hash_archive = 0;
  double inflate = 0;
  double write = 0;  // writing, with the syncs
  double sync = 0;   // of which the syncs
  double hash_tree = 0;
  [[nodiscard]] double total() const { return hash_archive + inflate + write + hash_tree; }
};

void hash_file(const std::string& path, std::byte* buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  updates::digest::Sha256 sha;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kChunk);
    if (n < 0) die("cannot read " + path);
    if (n == 0) break;
    sha.update(std::span<const std::byte>(buffer, static_cast<std::size_t>(n)));
  }
  benchmark::DoNotOptimize(sha.finish_hex());
  ::close(fd);
}

// `per_file_sync`: one full sync per file, as reconstruction does; otherwise one sync of the file
// system at the end.
FloorTimes floor_once(const Release& release, bool per_file_sync) {
  FloorTimes times;
  auto buffer = std::make_unique<std::byte[]>(kChunk);
  times.hash_archive = seconds_of([&] { hash_file(release.archive, buffer.get()); });

  times.inflate = seconds_of([&] {
    int error = 0;
    zip_t* archive = zip_open(release.archive.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) die("libzip cannot open the archive");
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
      zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      if (file == nullptr) die("libzip cannot open an entry");
      while (zip_fread(file, buffer.get(), kChunk) > 0) {
      }
      zip_fclose(file);
    }
    zip_discard(archive);
  });

  const std::string root = release.work + "/floor.app";
  fs::remove_all(root);
  std::vector<std::string> written;
  std::string zeros(kChunk, '\0');
  times.write = seconds_of([&] {
    ::mkdir(root.c_str(), 0700);
    for (const auto& entry : release.description.files) {
      if (const auto* directory = std::get_if<updates::package::Directory>(&entry)) {
        ::mkdir((root + "/" + directory->path).c_str(), 0755);
      } else if (const auto* file = std::get_if<updates::package::File>(&entry)) {
        const std::string path = root + "/" + file->path;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("cannot create " + path);
        for (std::uint64_t left = file->size; left > 0;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
          if (::write(fd, zeros.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + path);
          left -= n;
        }
        if (per_file_sync) {
          times.sync += seconds_of([&] {
            if (!platform::full_sync(fd)) die("cannot sync " + path);
          });
        }
        ::close(fd);
        written.push_back(path);
      }
    }
    if (!per_file_sync) {
      times.sync += seconds_of([&] {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) die("cannot sync the floor tree");
        ::close(fd);
      });
    }
  });

  times.hash_tree = seconds_of([&] {
    for (const std::string& path : written) hash_file(path, buffer.get());
  });
  fs::remove_all(root);
  return times;
}

// ---- Reconstruction ------------------------------------------------------------------------------

// Time spent inside the platform's calls during one reconstruction, by kind.
class CallClock : public platform::Observer {
 public:
  std::map<platform::Call, double> seconds;
  std::map<platform::Call, std::uint64_t> counts;
  std::optional<int> before(const platform::CallInfo&) override {
    started_ = Clock::now();
    return std::nullopt;
  }
  void after(const platform::CallInfo& call, int) override {
    seconds[call.call] += std::chrono::duration<double>(Clock::now() - started_).count();
    ++counts[call.call];
  }

 private:
  Clock::time_point started_;
};

struct ReconstructTimes {
  double total = 0;
  double verify_tree = 0;  // the closing verification, measured again on its own
  std::map<platform::Call, double> calls;
  std::map<platform::Call, std::uint64_t> counts;
};

ReconstructTimes reconstruct_once(const Release& release) {
  const std::string candidate = release.work + "/candidate.app";
  fs::remove_all(candidate);
  ReconstructTimes times;
  const updates::staging::CancelFlag cancel{false};
  std::uint64_t reported = 0;
  CallClock clock;
  platform::set_observer(&clock);
  times.total = seconds_of([&] {
    auto result = updates::staging::reconstruct(release.installed, candidate, release.archive, release.description,
                                                cancel, [&](std::uint64_t n) { reported += n; });
    if (!result) die("reconstruct failed: " + std::string(result.error().text()));
  });
  platform::set_observer(nullptr);
  if (reported != release.bytes + 10) die("progress reported " + std::to_string(reported) + " bytes");
  times.calls = clock.seconds;
  times.counts = clock.counts;
  times.verify_tree = seconds_of([&] {
    if (!updates::staging::verify_tree(candidate, release.description, cancel)) die("verify_tree failed");
  });
  return times;
}

const char* call_name(platform::Call call) {
  switch (call) {
    case platform::Call::OPEN: return "open";
    case platform::Call::WRITE: return "write";
    case platform::Call::FULL_SYNC: return "full sync";
    case platform::Call::WRITE_OUT: return "write-out";
    case platform::Call::BARRIER: return "barrier";
    case platform::Call::READ: return "read";
    case platform::Call::STATUS: return "status";
    case platform::Call::REAL_PATH: return "real path";
    case platform::Call::MAKE_DIRECTORY: return "make directory";
    case platform::Call::MAKE_SYMLINK: return "make link";
    case platform::Call::CHANGE_MODE: return "change mode";
    default: return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A smoke run still makes the smallest release that has every kind of entry.
  const auto [files, bytes] = bench_support::tree_size(300'000'000, 60'000'000);
  const std::string parent = bench_support::scratch_parent();

  std::printf("generating %llu files, %llu bytes below %s, and their archive ...\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes), parent.c_str());
  std::fflush(stdout);
  const Release release = generate(parent, files, bytes);
  const auto archive_size = release.description.archive.size;
  std::printf("release: %llu files, %.1f MB (%.1f MB reused), archive %.1f MB with %zu blobs\n",
              static_cast<unsigned long long>(release.files), static_cast<double>(release.bytes) / 1e6,
              static_cast<double>(release.reused_bytes) / 1e6, static_cast<double>(archive_size) / 1e6,
              updates::staging::expected_blobs(release.description).size());

  // Alternate the two so both meet the same page cache; keep the faster of two runs each.
  std::optional<FloorTimes> floor;
  std::optional<ReconstructTimes> rebuilt;
  for (int round = 0; round < 2; ++round) {
    FloorTimes f = floor_once(release, false);
    if (!floor || f.total() < floor->total()) floor = f;
    ReconstructTimes r = reconstruct_once(release);
    if (!rebuilt || r.total < rebuilt->total) rebuilt = r;
  }
  const FloorTimes per_file = floor_once(release, true);

  std::printf("floor:        %.3f s  (hash archive %.3f, inflate %.3f, write %.3f of which one syncfs %.3f, hash tree "
              "%.3f)\n",
              floor->total(), floor->hash_archive, floor->inflate, floor->write, floor->sync, floor->hash_tree);
  std::printf("reconstruct:  %.3f s  (its closing verify_tree alone: %.3f)\n", rebuilt->total, rebuilt->verify_tree);
  std::printf("  where the time goes, inside the platform's calls:\n");
  double in_calls = 0;
  for (const auto& [call, seconds] : rebuilt->calls) {
    in_calls += seconds;
    std::printf("    %-15s %8.3f s  %8llu calls  %6.2f per file\n", call_name(call), seconds,
                static_cast<unsigned long long>(rebuilt->counts[call]),
                static_cast<double>(rebuilt->counts[call]) / static_cast<double>(release.files));
  }
  std::printf("    %-15s %8.3f s  (hashing, inflating, reading the archive through libzip)\n", "elsewhere",
              rebuilt->total - in_calls);
  std::printf("ratio reconstruct/floor: %.2f (goal <= 1.30)\n", rebuilt->total / floor->total());
  std::printf("second floor, one full sync per file instead of the barrier: %.3f s (syncs %.3f); "
              "reconstruct/that: %.2f (reported only)\n",
              per_file.total(), per_file.sync, rebuilt->total / per_file.total());
  std::fflush(stdout);

  benchmark::RegisterBenchmark("reconstruct",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) reconstruct_once(release);
                                 state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * release.bytes));
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  fs::remove_all(release.base);
  return 0;
}
