// Cost of the journaled swap for a 10-file and a 10,000-file bundle. The swap is two renames plus a
// journal, so its cost must not grow with the bundle: the goal is a ratio (10,000 files / 10 files) of
// at most 1.2.
//
// Method. Each iteration runs the real `Replacement::install` followed by `confirm_started` on a bundle
// of 1.0.0 at the destination and a staged 1.1.0 "candidate.app". Both calls also do work that is
// proportional to the bundle and is not the swap: `install` first verifies the installed bundle and the
// candidate (every file hashed, the platform tools run), and `confirm_started` ends by deleting the old
// bundle. To time only the swap, this program watches the platform layer's calls through its observer
// seam (every call the update library makes to the system passes it) and notes the instant of two:
//   - the first open of "destination.json" in `install`: the first disk change after verification,
//     where the journal begins;
//   - the open of "replace.complete" in `confirm_started` (its reading after the confirming rename):
//     the journal is final, the old bundle's deletion begins.
// So per iteration:
//   swap     = (end of install - open of destination.json) + (open of replace.complete - start of
//              confirm_started): the destination record, the journal, its synchronisations, the two
//              renames, the directory synchronisations, the confirming rename and its synchronisation;
//   cleanup  = end of confirm_started - open of replace.complete: deleting "previous.app" (O(n) by
//              nature, reported apart);
//   verify   = open of destination.json - start of install (reported for context).
// The benchmark's own time is the swap (manual time). Between iterations the state is reset outside the
// timing by two renames (the new bundle back to "candidate.app", the old one back to the destination):
// in every iteration but the last, the old bundle is moved out of "previous.app" before
// `confirm_started` and an empty directory takes its place, so the old bundle survives for the next
// iteration; the last iteration deletes the real one and gives the cleanup figure. `sync()` before each
// iteration empties the file system's dirty state, so the swap's synchronisations pay only for
// themselves. After the run the medians of swap and verification, the cleanup, and the ratio are
// printed.
//
// Run (after building the target bench_swap_bench): build-<you>/bin/bench_swap_bench
// Overrides: ORVANDELLE_BENCH_DIR (where the bundles go; default TMPDIR or /tmp),
// ORVANDELLE_BENCH_ITERATIONS (per size; default 15, 2 in a smoke run: ORVANDELLE_BENCH_SMOKE, from
// ctest, which runs the 10-file size alone). Run by hand, or with `make bench`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "pack/keys.h"
#include "pack/pack.h"
#include "platform/seam.h"
#include "support/scratch_tree.h"
#include "updates/build_config.h"
#include "updates/macos/replacement.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Instants noted by the observer; reset before each timed call.
struct Probe {
  bool armed = false;
  std::optional<Clock::time_point> journal_begins;
  std::optional<Clock::time_point> cleanup_begins;
};
Probe g_probe;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Notes the two instants as the calls begin; fails nothing.
class Watch : public platform::Observer {
 public:
  std::optional<int> before(const platform::CallInfo& call) override {
    if (!g_probe.armed || call.call != platform::Call::OPEN) return std::nullopt;
    if (!g_probe.journal_begins && ends_with(call.path, "/destination.json")) g_probe.journal_begins = Clock::now();
    if (!g_probe.cleanup_begins && ends_with(call.path, "/replace.complete")) g_probe.cleanup_begins = Clock::now();
    return std::nullopt;
  }
};

}  // namespace

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_swap_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void put(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  const int fd = ::openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write " + path);
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

void make_dirs(const std::string& path) {
  std::string partial;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      partial = path.substr(0, i);
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + partial);
    }
  }
}

std::vector<std::string> names_in(const std::string& dir) {
  auto names = scratch_tree::list(dir);
  if (!names) die("opendir " + dir);
  return std::move(*names);
}

void copy_tree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) die("lstat " + from);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) die("mkdir " + to);
    for (const auto& name : names_in(from)) copy_tree(from + "/" + name, to + "/" + name);
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(from.c_str(), target, sizeof target);
    if (n < 0 || ::symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0) die("link " + to);
  } else {
    const int fd = ::openat(AT_FDCWD, from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("read " + from);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    put(to, text, st.st_mode & 07777);
  }
}

// A signed, sealed release with `files` regular files in all (the release file, its signature and the
// seal included), the extra ones spread over directories of 100.
void build_release(const std::string& bundle, const std::string& version, std::size_t files,
                   const pack::SecretKey& key) {
  const std::string contents = bundle + "/Contents";
  make_dirs(contents + "/MacOS");
  make_dirs(contents + "/Resources/core");
  put(contents + "/Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key><string>com.tolmir.orvandelle</string>\n"
      "  <key>CFBundleExecutable</key><string>Orvandelle</string>\n"
      "  <key>CFBundleShortVersionString</key><string>" + version + "</string>\n</dict>\n</plist>\n");
  put(contents + "/MacOS/Orvandelle", "#!/bin/sh\nexit 0\n", 0755);
  put(contents + "/Resources/app.asar", "orvandelle application archive " + version + "\n");
  put(contents + "/Resources/core/orvandelle_core.node", "orvandelle core module\n");
  put(contents + "/Resources/core/orvandelle-inference", "#!/bin/sh\necho orvandelle inference\n", 0755);
  constexpr std::size_t kFixed = 8;  // the five above, the release file, its signature, the seal
  for (std::size_t i = 0; i + kFixed < files; ++i) {
    const std::string dir = contents + "/Resources/data/" + std::to_string(i / 100);
    if (i % 100 == 0) make_dirs(dir);
    put(dir + "/part-" + std::to_string(i) + ".bin", "content of part " + std::to_string(i) + " of " + version + "\n");
  }
  pack::ReleaseOptions release;
  release.releaseId = version == "1.0.0" ? "00000000-0000-4000-8000-000000000200" : "00000000-0000-4000-8000-000000000210";
  release.version = version;
  release.productId = std::string(updates::build::kProductId);
  release.requirement = "identifier \"com.tolmir.orvandelle\"";
  if (auto written = pack::write_release(bundle, release, key); !written) die(written.error());
  if (auto sealed = pack::seal(bundle, release.requirement); !sealed) die(sealed.error());
}

struct Samples {
  std::vector<double> swap, cleanup, verify;
};
std::map<std::size_t, Samples> g_samples;

// One prepared setting: releases, a package, and a destination with its staged candidate.
struct Setting {
  std::string root;
  std::string destination;
  std::string old_release;
  std::string new_release;
  updates::package::VerifiedPackage package;
};

Setting prepare(std::size_t files) {
  const char* base = std::getenv("ORVANDELLE_BENCH_DIR");
  std::string parent = base != nullptr && *base != '\0' ? base : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string pattern = parent + "/orvandelle-swap-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp in " + parent);
  Setting s{pattern, pattern + "/Applications/Orvandelle.app", pattern + "/releases/1.0.0.app",
            pattern + "/releases/1.1.0.app", {}};

  // A protected signing key of the build is unlocked with the build's password file.
  const std::string password_file = ORVANDELLE_SIGNING_PASSWORD_FILE;
  auto key = pack::load_secret_key(ORVANDELLE_SIGNING_KEY_PATH,
                                   pack::tool_prompt(password_file.empty() ? std::nullopt : std::optional(password_file), std::cerr));
  if (!key) die(key.error());
  make_dirs(s.root + "/releases");
  make_dirs(s.root + "/Applications");
  build_release(s.old_release, "1.0.0", files, *key);
  build_release(s.new_release, "1.1.0", files, *key);

  pack::DescribeOptions options;
  options.productId = std::string(updates::build::kProductId);
  options.version = "1.1.0";
  options.releaseId = "00000000-0000-4000-8000-000000000210";
  options.fromVersions = {"1.0.0"};
  options.archiveUrl = "https://updates.example.com/orvandelle/update.zip";
  auto description = pack::describe(s.new_release, options);
  if (!description) die(description.error());
  auto package = updates::package::VerifiedPackage::standalone(pack::envelope(*description, *key), "darwin-arm64");
  if (!package) die("package: " + std::string(package.error().text()));
  s.package = std::move(*package);

  copy_tree(s.old_release, s.destination);
  auto replacement = updates::macos::Replacement::open(s.destination);
  if (!replacement) die("open: " + std::string(replacement.error().text()));
  copy_tree(s.new_release, replacement->directory() + "/candidate.app");
  return s;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_Swap(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  Setting setting = prepare(files);
  Samples& samples = g_samples[files];
  const updates::staging::CancelFlag never_set{false};
  benchmark::IterationCount done = 0;

  for (auto _ : state) {
    // The last iteration deletes the real old bundle, which gives the cleanup figure; the others keep
    // it aside and let confirm_started delete an empty stand-in, so no iteration has to copy 10,000
    // files back.
    const bool last = ++done == state.max_iterations;
    ::sync();
    auto replacement = updates::macos::Replacement::open(setting.destination);
    if (!replacement) die("open: " + std::string(replacement.error().text()));
    const std::string previous = replacement->directory() + "/previous.app";
    const std::string kept = setting.root + "/kept-previous.app";
    const std::string candidate = replacement->directory() + "/candidate.app";

    g_probe = Probe{.armed = true};
    const auto install_starts = Clock::now();
    auto installed = replacement->install(setting.package, never_set);
    const auto install_ends = Clock::now();
    if (!installed) die("install: " + std::string(installed.error().text()));
    if (!last && (::rename(previous.c_str(), kept.c_str()) != 0 || ::mkdir(previous.c_str(), 0755) != 0)) {
      die("keeping the old bundle aside");
    }
    const auto confirm_starts = Clock::now();
    auto confirmed = replacement->confirm_started();
    const auto confirm_ends = Clock::now();
    if (!confirmed) die("confirm_started: " + std::string(confirmed.error().text()));
    if (!g_probe.journal_begins || !g_probe.cleanup_begins) die("the probes did not see the journal");
    g_probe.armed = false;

    const double swap = seconds(install_ends - *g_probe.journal_begins) + seconds(*g_probe.cleanup_begins - confirm_starts);
    samples.swap.push_back(swap);
    samples.verify.push_back(seconds(*g_probe.journal_begins - install_starts));
    if (last) samples.cleanup.push_back(seconds(confirm_ends - *g_probe.cleanup_begins));
    state.SetIterationTime(swap);

    // Back to the starting state, untimed: the new release to "candidate.app", 1.0.0 to the destination.
    if (!last && (::rename(setting.destination.c_str(), candidate.c_str()) != 0 ||
                  ::rename(kept.c_str(), setting.destination.c_str()) != 0)) {
      die("reset");
    }
  }
  if (!samples.cleanup.empty()) state.counters["cleanup_ms"] = benchmark::Counter(samples.cleanup.back() * 1e3);
  state.counters["verify_ms"] = benchmark::Counter(median_of(samples.verify) * 1e3);
  scratch_tree::remove(setting.root);
}

}  // namespace

int main(int argc, char** argv) {
  const char* iterations_text = std::getenv("ORVANDELLE_BENCH_ITERATIONS");
  const long fallback = std::getenv("ORVANDELLE_BENCH_SMOKE") != nullptr ? 2 : 15;
  const long iterations = iterations_text != nullptr ? std::max(1L, std::strtol(iterations_text, nullptr, 10)) : fallback;
  Watch watch;
  platform::set_observer(&watch);
  for (long files : {10L, 10000L}) {
    benchmark::RegisterBenchmark("BM_Swap", BM_Swap)->Arg(files)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (g_samples.count(10) == 0 || g_samples.count(10000) == 0) return 0;  // filtered by flags
  std::printf("\nmedians over %ld iterations (swap = journal + two renames + confirming rename, with syncs)\n",
              iterations);
  std::printf("%8s %12s %14s %14s\n", "files", "swap ms", "cleanup ms", "verify ms");
  for (const auto& [files, s] : g_samples) {
    std::printf("%8zu %12.3f %14.3f %14.3f\n", files, median_of(s.swap) * 1e3, median_of(s.cleanup) * 1e3,
                median_of(s.verify) * 1e3);
  }
  const double ratio = median_of(g_samples[10000].swap) / median_of(g_samples[10].swap);
  std::printf("swap ratio 10,000 files / 10 files: %.2fx (goal: at most 1.2x) %s\n", ratio,
              ratio <= 1.2 ? "MET" : "NOT MET");
  std::printf("cleanup ratio (deleting previous.app, O(n) by nature): %.1fx\n",
              median_of(g_samples[10000].cleanup) / median_of(g_samples[10].cleanup));
  return 0;
}
