// Reconstruction of a release whose changed files travel as zstd patches, against a floor measured on
// the same files in the same run, and its peak anonymous memory against the largest base.
//
// Run (after building the target bench_delta_bench, `make bench` does it in Release mode):
//     build-bench/bin/bench_delta_bench                          # 3 large files of ~68 MB, 200 small
//     ORVANDELLE_BENCH_FULL=1 build-bench/bin/bench_delta_bench  # ~270 MB of large files
// Overrides: ORVANDELLE_BENCH_BYTES (bytes of the large files), ORVANDELLE_BENCH_DIR (where everything is
// generated; default TMPDIR or /tmp), ORVANDELLE_BENCH_DELTA_LEVEL (the patches' zstd level, default 19).
//
// The installed release 1.0.0 holds three large files (half of the bytes in one, as an application's
// main framework) that do not deflate, and small text files; 1.1.0 changes a few bytes every 64 KiB of
// each large file, inserts and drops runs of them, and revises one small file in ten. The release tool
// writes the archive twice, without and with patches against 1.0.0, and prints both sizes. Then, twice
// each, taking the faster run:
//   floor       one SHA-256 pass over the archive + libzstd decoding every patch against its base
//               (mapped) + every content written into the same directories + one syncfs at the end (one
//               barrier) + one SHA-256 pass over the finished tree;
//   reconstruct `reconstruct` building the candidate from the patched archive and verifying it.
// It prints the ratio reconstruct / floor (goal: at most 1.3), what the proof of the bases costs on its
// own and the ratio with that pass added to the floor, and the peak anonymous memory of a reconstruction in a child process against the largest base
// plus 32 MiB (goal: at most 1).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "pack/archive.h"
#include "pack/pack.h"
#include "updates/build_config.h"
#include "updates/digest.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/patches.h"
#include "updates/staging/reconstruct.h"

namespace {

using bench_support::seconds_of;
namespace fs = std::filesystem;
using updates::package::Description;

constexpr std::size_t kChunk = 128 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "delta_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_whole(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(content.data(), 1, content.size(), out) != content.size() ||
      std::fclose(out) != 0) {
    die("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Release {
  std::string base;
  std::string installed;
  std::string fresh;
  std::string archive;        // with patches
  std::string whole_archive;  // the same release without
  std::string work;
  Description description;
  std::uint64_t bytes = 0;
  std::uint64_t largest_base = 0;
};

// The next version of a large file: a few bytes changed every 64 KiB, a run inserted and one dropped
// every 4 MiB.
std::string next_version(const std::string& old, std::mt19937_64& random) {
  std::string out;
  out.reserve(old.size() + old.size() / 100);
  for (std::size_t at = 0; at < old.size(); at += 64 * 1024) {
    std::string block = old.substr(at, 64 * 1024);
    for (int k = 0; k < 8 && !block.empty(); ++k) block[random() % block.size()] = static_cast<char>(random());
    if ((at / (64 * 1024)) % 64 == 13) {
      std::string inserted(3000, '\0');
      for (char& c : inserted) c = static_cast<char>(random());
      block.insert(block.size() / 2, inserted);
    }
    if ((at / (64 * 1024)) % 64 == 40) block.erase(100, 2000);
    out += block;
  }
  return out;
}

Release generate(const std::string& parent, std::uint64_t large_bytes, int level) {
  Release release;
  std::string pattern = parent + "/orvandelle-delta-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp below " + parent);
  release.base = pattern;
  release.installed = release.base + "/Applications/Orvandelle.app";
  release.fresh = release.base + "/release/Orvandelle.app";
  release.archive = release.base + "/update.zip";
  release.whole_archive = release.base + "/whole.zip";
  release.work = release.base + "/Applications/.orvandelle-update-0000000000000000";
  fs::create_directories(release.work);

  std::mt19937_64 random(42);
  const std::uint64_t shares[] = {large_bytes / 2, large_bytes / 3, large_bytes - large_bytes / 2 - large_bytes / 3};
  for (int i = 0; i < 3; ++i) {
    std::string old(shares[i], '\0');
    for (char& c : old) c = static_cast<char>(random());
    const std::string relative = "Contents/Frameworks/Large" + std::to_string(i) + ".framework/Large" + std::to_string(i);
    write_whole(release.installed + "/" + relative, old, 0755);
    write_whole(release.fresh + "/" + relative, next_version(old, random), 0755);
    release.largest_base = std::max<std::uint64_t>(release.largest_base, old.size());
  }
  for (int i = 0; i < 200; ++i) {
    std::string text;
    while (text.size() < 4000 + static_cast<std::size_t>(i) * 40) text += "resource line " + std::to_string(random() % 1000) + "\n";
    const std::string relative = "Contents/Resources/r" + std::to_string(i / 20) + "/f" + std::to_string(i) + ".txt";
    write_whole(release.installed + "/" + relative, text);
    write_whole(release.fresh + "/" + relative, i % 10 == 0 ? text + "revised\n" : text);
  }
  // What the release tool reads to learn an old bundle's version.
  write_whole(release.installed + "/Contents/Resources/release-integrity.json", R"({"version":"1.0.0"})");
  write_whole(release.fresh + "/Contents/Resources/release-integrity.json", R"({"version":"1.1.0"})");

  pack::DescribeOptions options;
  options.productId = std::string(updates::build::kProductId);
  options.version = "1.1.0";
  options.releaseId = "00000000-0000-4000-8000-000000000011";
  options.fromVersions = {"1.0.0"};
  options.archiveUrl = "https://updates.example.com/update.zip";
  options.oldBundles = {release.installed};
  auto placeholder = pack::describe(release.fresh, options);
  if (!placeholder) die(placeholder.error());
  if (auto w = pack::write_archive(release.fresh, *placeholder, release.whole_archive); !w) die(w.error());
  pack::DeltaReport report;
  if (auto w = pack::write_archive(release.fresh, *placeholder, release.archive,
                                   {.oldBundles = {release.installed}, .deltaLevel = level, .report = &report});
      !w) {
    die(w.error());
  }
  if (report.patches == 0) die("the release tool made no patches");
  auto facts = pack::archive_facts(release.archive);
  if (!facts) die(facts.error());
  options.archiveSize = facts->size;
  options.archiveSha256 = facts->sha256;
  auto described = pack::describe(release.fresh, options);
  if (!described) die(described.error());
  auto description = Description::decode(*described);
  if (!description) die("the description does not decode");
  release.description = std::move(*description);
  write_whole(release.base + "/description.json", *described);
  for (const auto& entry : release.description.files) {
    if (const auto* f = std::get_if<updates::package::File>(&entry)) release.bytes += f->size;
  }
  return release;
}

// ---- The floor -----------------------------------------------------------------------------------

struct FloorTimes {
  double hash_archive = 0;
  double build = 0;  // decoding and copying every file, writing it, and the one syncfs
  double sync = 0;   // of which the syncfs
  double hash_tree = 0;
  [[nodiscard]] double total() const { return hash_archive + build + hash_tree; }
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

std::string zip_member(zip_t* archive, const std::string& name) {
  zip_stat_t st;
  if (zip_stat(archive, name.c_str(), 0, &st) != 0) die("no member " + name);
  std::string bytes(st.size, '\0');
  zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
  if (file == nullptr || zip_fread(file, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) die("cannot read " + name);
  zip_fclose(file);
  return bytes;
}

FloorTimes floor_once(const Release& release) {
  FloorTimes times;
  auto buffer = std::make_unique<std::byte[]>(kChunk);
  times.hash_archive = seconds_of([&] { hash_file(release.archive, buffer.get()); });
  const std::string root = release.work + "/floor.app";
  fs::remove_all(root);
  std::vector<std::string> written;
  times.build = seconds_of([&] {
    int error = 0;
    zip_t* archive = zip_open(release.archive.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) die("libzip cannot open the archive");
    const auto index = nlohmann::json::parse(zip_member(archive, "patches.json"));
    std::map<std::string, nlohmann::json> patch_of;
    for (const auto& patch : index.at("patches")) patch_of[patch.at("sha256")] = patch;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ::mkdir(root.c_str(), 0700);
    for (const auto& entry : release.description.files) {
      if (const auto* directory = std::get_if<updates::package::Directory>(&entry)) {
        ::mkdir((root + "/" + directory->path).c_str(), 0755);
        continue;
      }
      const auto* file = std::get_if<updates::package::File>(&entry);
      if (file == nullptr) continue;
      const std::string path = root + "/" + file->path;
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0) die("cannot create " + path);
      const auto write_all = [&](const void* data, std::size_t n) {
        if (::write(out, data, n) != static_cast<ssize_t>(n)) die("cannot write " + path);
      };
      if (file->reuse) {
        const std::string bytes = read_whole(release.installed + "/" + file->path);
        write_all(bytes.data(), bytes.size());
      } else if (const auto patch = patch_of.find(file->sha256); patch != patch_of.end()) {
        const std::string base_path = release.installed + "/" + patch->second.at("basePath").get<std::string>();
        const int base_fd = ::open(base_path.c_str(), O_RDONLY | O_CLOEXEC);
        const std::size_t base_size = patch->second.at("baseSize").get<std::size_t>();
        void* base = ::mmap(nullptr, base_size, PROT_READ, MAP_SHARED, base_fd, 0);
        if (base == MAP_FAILED) die("cannot map " + base_path);
        const std::string bytes = zip_member(archive, "patches/" + patch->second.at("patchSha256").get<std::string>());
        ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
        ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
        ZSTD_DCtx_refPrefix(context, base, base_size);
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        for (;;) {
          ZSTD_outBuffer produced{buffer.get(), kChunk, 0};
          const std::size_t hint = ZSTD_decompressStream(context, &produced, &in);
          if (ZSTD_isError(hint)) die("zstd cannot decode a patch");
          write_all(buffer.get(), produced.pos);
          if (hint == 0) break;
        }
        ::munmap(base, base_size);
        ::close(base_fd);
      } else {
        const std::string bytes = zip_member(archive, "blobs/" + file->sha256);
        write_all(bytes.data(), bytes.size());
      }
      ::close(out);
      written.push_back(path);
    }
    ZSTD_freeDCtx(context);
    zip_discard(archive);
    times.sync = seconds_of([&] {
      const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::syncfs(fd) != 0) die("cannot sync the floor tree");
      ::close(fd);
    });
  });
  times.hash_tree = seconds_of([&] {
    for (const std::string& path : written) hash_file(path, buffer.get());
  });
  fs::remove_all(root);
  return times;
}

// ---- Reconstruction ------------------------------------------------------------------------------

double reconstruct_once(const Release& release) {
  const std::string candidate = release.work + "/candidate.app";
  fs::remove_all(candidate);
  const updates::staging::CancelFlag cancel{false};
  std::uint64_t reported = 0;
  const double seconds = seconds_of([&] {
    auto result = updates::staging::reconstruct(release.installed, candidate, release.archive, release.description,
                                                cancel, [&](std::uint64_t n) { reported += n; });
    if (!result) die("reconstruct failed: " + std::string(result.error().text()));
  });
  if (reported != release.bytes) die("progress reported " + std::to_string(reported) + " bytes");
  return seconds;
}

// The proof of the bases alone: every base read and hashed as reconstruction proves it.
double bases_once(const Release& release) {
  auto buffer = std::make_unique<std::byte[]>(kChunk);
  return seconds_of([&] {
    for (const auto& entry : release.description.files) {
      const auto* f = std::get_if<updates::package::File>(&entry);
      if (f != nullptr && f->path.find("Large") != std::string::npos) hash_file(release.installed + "/" + f->path, buffer.get());
    }
  });
}

std::uint64_t rss_anon_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
  }
  return 0;
}

// One reconstruction of the release below `base` in this process, which does nothing else, with its
// anonymous memory sampled every millisecond (the decoder's window lives as long as a file's decode);
// prints the peak in bytes.
int measure_only(const std::string& base) {
  Release release;
  release.installed = base + "/Applications/Orvandelle.app";
  release.archive = base + "/update.zip";
  release.work = base + "/Applications/.orvandelle-update-0000000000000000";
  auto description = Description::decode(read_whole(base + "/description.json"));
  if (!description) die("the description does not decode");
  release.description = std::move(*description);
  for (const auto& entry : release.description.files) {
    if (const auto* f = std::get_if<updates::package::File>(&entry)) release.bytes += f->size;
  }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{rss_anon_bytes()};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max<std::uint64_t>(peak.load(), rss_anon_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  reconstruct_once(release);
  done = true;
  sampler.join();
  std::printf("%llu\n", static_cast<unsigned long long>(peak.load()));
  return 0;
}

// The peak anonymous memory of a reconstruction in a fresh process of this program.
std::uint64_t peak_anonymous(const Release& release) {
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --measure-only '" + release.base + "'";
  std::FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) die("cannot start the measuring run");
  unsigned long long value = 0;
  const bool read = std::fscanf(child, "%llu", &value) == 1;
  if (::pclose(child) != 0 || !read) die("the measuring run failed");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure-only") return measure_only(argv[2]);
  benchmark::Initialize(&argc, argv);
  const bool smoke = std::getenv("ORVANDELLE_BENCH_SMOKE") != nullptr;
  const bool full = std::getenv("ORVANDELLE_BENCH_FULL") != nullptr;
  const std::uint64_t large_bytes =
      bench_support::env_number("ORVANDELLE_BENCH_BYTES", smoke ? 2'000'000 : full ? 270'000'000 : 68'000'000);
  const int level = static_cast<int>(bench_support::env_number("ORVANDELLE_BENCH_DELTA_LEVEL", smoke ? 3 : 19));
  const std::string parent = bench_support::scratch_parent();

  std::printf("generating %llu bytes of large files below %s, and both archives (zstd level %d) ...\n",
              static_cast<unsigned long long>(large_bytes), parent.c_str(), level);
  std::fflush(stdout);
  const Release release = generate(parent, large_bytes, level);
  const auto patched = release.description.archive.size;
  const auto whole = fs::file_size(release.whole_archive);
  std::printf("release: %.1f MB; archive %.2f MB with patches, %.2f MB without: size ratio %.3f\n",
              static_cast<double>(release.bytes) / 1e6, static_cast<double>(patched) / 1e6,
              static_cast<double>(whole) / 1e6, static_cast<double>(patched) / static_cast<double>(whole));

  std::optional<FloorTimes> floor;
  double rebuilt = 1e30;
  double bases = 1e30;
  for (int round = 0; round < 2; ++round) {
    FloorTimes f = floor_once(release);
    if (!floor || f.total() < floor->total()) floor = f;
    rebuilt = std::min(rebuilt, reconstruct_once(release));
    bases = std::min(bases, bases_once(release));
  }
  std::printf("floor:        %.3f s  (hash archive %.3f, decode and write %.3f of which one syncfs %.3f, hash tree %.3f)\n",
              floor->total(), floor->hash_archive, floor->build, floor->sync, floor->hash_tree);
  std::printf("reconstruct:  %.3f s  (of which the proof of the bases, one SHA-256 pass over them, about %.3f)\n",
              rebuilt, bases);
  std::printf("ratio reconstruct/floor: %.2f (goal <= 1.30)\n", rebuilt / floor->total());
  // The proof of each base before anything is created is work the floor does not do; the same ratio with
  // one SHA-256 pass over the bases added to the floor shows what is left beside it.
  std::printf("ratio reconstruct/(floor + one pass over the bases): %.2f\n", rebuilt / (floor->total() + bases));

  const std::uint64_t peak = peak_anonymous(release);
  const double budget = static_cast<double>(release.largest_base) + 32.0 * 1024 * 1024;
  std::printf("memory: peak anonymous %.1f MiB, largest base %.1f MiB, archive %.2f MB; "
              "ratio peak/(largest base + 32 MiB): %.2f (goal <= 1.00)\n",
              static_cast<double>(peak) / 1048576.0, static_cast<double>(release.largest_base) / 1048576.0,
              static_cast<double>(patched) / 1e6, static_cast<double>(peak) / budget);
  std::fflush(stdout);

  benchmark::RegisterBenchmark("reconstruct_patched",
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
