// Cost of turning a signed envelope into a VerifiedPackage, against a floor measured in the same run.
//
// Two envelopes are generated and signed with a key made for the run (`minisign -G -W`): one the size of
// a real release (~12,700 entries, ~3.2 MB payload) and one just below the 16 MiB limit. For each, the
// floor is what any verifier must at least do with the payload: SHA-256 and BLAKE2b-512 over it and one
// plain nlohmann::json::parse of its text. After the timings the program prints the time ratio
// (goal: at most 5x the floor) and the peak memory of one VerifiedPackage::standalone call relative to
// the envelope size (goal: at most 3x), measured twice: the peak of live C++ heap bytes (counting
// operator new) and the growth of ru_maxrss in a forked child.
//
// Not a test: run by hand, or with `make bench`.
#include <malloc.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include "support/sample_description.h"
#include "updates/catalog/minisign.h"
#include "updates/package/verified_package.h"


// ---- Heap accounting -------------------------------------------------------------------------------

namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using updates::package::TrustAnchor;
using updates::package::VerifiedPackage;
using sample_description::Json;

constexpr std::string_view kProduct = "0f4a7c2e-9b1d-4e63-8a5f-2d7c9e1b3a60";

// ---- Generated release -------------------------------------------------------------------------------

std::string hex_of(std::uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kHex[x & 0xF];
  }
  return out;
}

Json file(const std::string& path, std::uint64_t seed, bool reuse = false, bool executable = false) {
  return sample_description::file(path, 1000 + seed % 900'000, hex_of(seed), reuse, executable);
}
Json dir(const std::string& path) { return sample_description::directory(path); }
Json link(const std::string& path, const std::string& target) { return sample_description::link(path, target); }

// A description shaped like a real bundle: the required files, a framework with its version links, and
// packages of modules under the unpacked resources, ~250 bytes of JSON per entry.
std::string make_payload(std::size_t entries) {
  Json files = Json::array();
  std::uint64_t seed = 0;
  files.push_back(dir("Contents"));
  files.push_back(file("Contents/Info.plist", ++seed));
  files.push_back(dir("Contents/MacOS"));
  files.push_back(file("Contents/MacOS/Orvandelle", ++seed, false, true));
  files.push_back(dir("Contents/Resources"));
  for (const char* name : {"app.asar", "release-integrity.json", "release-integrity.json.minisig"}) {
    files.push_back(file(std::string("Contents/Resources/") + name, ++seed));
  }
  const std::string fw = "Contents/Frameworks/Orvandelle Framework.framework";
  files.push_back(dir("Contents/Frameworks"));
  files.push_back(dir(fw));
  files.push_back(dir(fw + "/Versions"));
  files.push_back(dir(fw + "/Versions/A"));
  files.push_back(file(fw + "/Versions/A/Orvandelle Framework", ++seed, false, true));
  files.push_back(dir(fw + "/Versions/A/Resources"));
  files.push_back(link(fw + "/Versions/Current", "A"));
  files.push_back(link(fw + "/Orvandelle Framework", "Versions/Current/Orvandelle Framework"));
  files.push_back(link(fw + "/Resources", "Versions/Current/Resources"));
  const std::string modules = "Contents/Resources/app.asar.unpacked/node_modules";
  files.push_back(dir("Contents/Resources/app.asar.unpacked"));
  files.push_back(dir(modules));
  for (std::size_t package = 0; files.size() < entries; ++package) {
    const std::string base = modules + "/@orvandelle-internal/package-" + std::to_string(package);
    if (package == 0) files.push_back(dir(modules + "/@orvandelle-internal"));
    files.push_back(dir(base));
    files.push_back(dir(base + "/distribution"));
    for (int i = 0; i < 12 && files.size() < entries; ++i) {
      files.push_back(file(base + "/distribution/component-" + std::to_string(i) + "-implementation.min.js", ++seed,
                           i % 3 == 0));
    }
  }
  return sample_description::description(std::string(kProduct), std::move(files),
                                         Json::array({"Contents/Resources/old.pak"}), hex_of(0))
      .dump();
}

struct Signer {
  std::string dir;
  std::string secret;
  std::string public_key;

  Signer() {
    char pattern[] = "/tmp/package-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    secret = dir + "/bench.key";
    const std::string command = "minisign -G -W -p '" + dir + "/bench.pub' -s '" + secret + "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "minisign -G failed (is minisign installed?)\n");
      std::exit(1);
    }
    std::ifstream pub(dir + "/bench.pub");
    std::getline(pub, public_key);
    std::getline(pub, public_key);
  }
  ~Signer() { std::filesystem::remove_all(dir); }

  std::string envelope(const std::string& payload) const {
    const std::string input = dir + "/payload";
    std::ofstream(input, std::ios::binary) << payload;
    const std::string command = "minisign -S -s '" + secret + "' -m '" + input + "' -x '" + input + ".minisig' >/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    std::stringstream signature;
    signature << std::ifstream(input + ".minisig").rdbuf();
    return Json{{"payload", payload}, {"signature", signature.str()}}.dump() + "\n";
  }
};

struct Case {
  std::string payload;
  std::string envelope;
};

const Signer& signer() {
  static const Signer s;
  return s;
}

TrustAnchor anchor() { return TrustAnchor{signer().public_key, kProduct}; }

const Case& typical() {
  static const Case c = [] {
    Case k;
    k.payload = make_payload(12'700);
    k.envelope = signer().envelope(k.payload);
    return k;
  }();
  return c;
}

// The largest generated envelope that stays below the 16 MiB limit.
const Case& near_limit() {
  static const Case c = [] {
    const std::size_t limit = updates::package::kMaxEnvelope;
    Case k;
    std::size_t entries = 60'000;
    for (;;) {
      k.payload = make_payload(entries);
      k.envelope = signer().envelope(k.payload);
      if (k.envelope.size() <= limit) {
        const double per_entry = static_cast<double>(k.envelope.size()) / static_cast<double>(entries);
        const auto more = static_cast<std::size_t>(static_cast<double>(limit - k.envelope.size()) / per_entry);
        if (more < 50) break;
        entries += more - 40;
      } else {
        entries -= entries / 50;
      }
    }
    return k;
  }();
  return c;
}

std::map<std::string, double> g_seconds;  // mean CPU time per iteration, by benchmark name

void run_standalone(benchmark::State& state, const Case& c) {
  const TrustAnchor trust = anchor();
  for (auto _ : state) {
    auto package = VerifiedPackage::standalone(c.envelope, "darwin-arm64", trust);
    if (!package) {
      state.SkipWithError(std::string(package.error().text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(package);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.envelope.size()));
}

void run_floor(benchmark::State& state, const Case& c) {
  for (auto _ : state) {
    unsigned char sha[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(c.payload.data()), c.payload.size(), sha);
    benchmark::DoNotOptimize(sha);
    auto blake = updates::minisign::blake2b_512(c.payload);
    benchmark::DoNotOptimize(blake);
    auto tree = nlohmann::json::parse(c.payload, nullptr, false);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.envelope.size()));
}

void BM_Standalone_Typical(benchmark::State& state) { run_standalone(state, typical()); }
void BM_Floor_Typical(benchmark::State& state) { run_floor(state, typical()); }
void BM_Standalone_NearLimit(benchmark::State& state) { run_standalone(state, near_limit()); }
void BM_Floor_NearLimit(benchmark::State& state) { run_floor(state, near_limit()); }

BENCHMARK(BM_Standalone_Typical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Typical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Standalone_NearLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_NearLimit)->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers each benchmark's mean time for the ratios.
class RecordingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const auto& run : reports) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        // CPU time: the machine is shared, and both sides are single-threaded.
        g_seconds[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }
};

struct Peak {
  std::size_t heap = 0;   // bytes of live C++ heap above the starting level
  long maxrss_kib = -1;   // growth of the child's maximum resident set
  bool ok = false;
};

// One standalone call in a forked child, so the parent's freed memory and earlier peaks cannot hide
// the call's own.
Peak measure_peak(const Case& c) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const TrustAnchor trust = anchor();
    // Hand freed memory back and restart the peak resident set from here ("5" resets it), so the
    // parent's earlier peaks do not hide the call's own.
    ::malloc_trim(0);
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const std::size_t start = g_live.load();
    g_peak = start;
    Peak p;
    {
      auto package = VerifiedPackage::standalone(c.envelope, "darwin-arm64", trust);
      p.ok = package.has_value();
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    p.heap = g_peak.load() - start;
    p.maxrss_kib = after.ru_maxrss - before.ru_maxrss;
    [[maybe_unused]] const auto written = ::write(fds[1], &p, sizeof p);
    ::_exit(0);
  }
  ::close(fds[1]);
  Peak p;
  if (::read(fds[0], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) p = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return p;
}

void summarise(const char* label, const Case& c, const std::string& standalone, const std::string& floor) {
  const double mib = 1024.0 * 1024.0;
  std::printf("\n%s: envelope %.2f MiB, payload %.2f MiB\n", label, c.envelope.size() / mib, c.payload.size() / mib);
  if (g_seconds.contains(standalone) && g_seconds.contains(floor)) {
    std::printf("  CPU time: standalone %.1f ms, floor %.1f ms, ratio %.2fx (goal <= 5x)\n",
                g_seconds[standalone] * 1e3, g_seconds[floor] * 1e3, g_seconds[standalone] / g_seconds[floor]);
  }
  const Peak p = measure_peak(c);
  if (!p.ok) {
    std::printf("  memory: standalone failed in the child\n");
    return;
  }
  const double envelope = static_cast<double>(c.envelope.size());
  std::printf("  peak heap during standalone: %.2f MiB, %.2fx the envelope (goal <= 3x)\n", p.heap / mib,
              static_cast<double>(p.heap) / envelope);
  std::printf("  maxrss growth in a forked child: %.2f MiB, %.2fx the envelope\n", p.maxrss_kib / 1024.0,
              static_cast<double>(p.maxrss_kib) * 1024.0 / envelope);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Generate and sign before timing starts.
  // A smoke run (ORVANDELLE_BENCH_SMOKE, from ctest, filtered to the typical release) leaves out the
  // release near the limit.
  const bool smoke = std::getenv("ORVANDELLE_BENCH_SMOKE") != nullptr;
  const Case& small = typical();
  const Case* large = smoke ? nullptr : &near_limit();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summarise("typical release", small, "BM_Standalone_Typical", "BM_Floor_Typical");
  if (large != nullptr) summarise("near the 16 MiB limit", *large, "BM_Standalone_NearLimit", "BM_Floor_NearLimit");
  benchmark::Shutdown();
  return 0;
}
