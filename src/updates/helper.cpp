#include "updates/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/build_config.h"
#include "updates/catalog.h"
#include "updates/json.h"
#include "updates/macos.h"
#include "updates/package.h"
#include "updates/staging.h"
#include "updates/standalone.h"
#include "updates/verification.h"

namespace updates {

// ---- Projections ---------------------------------------------------------------------------------

std::string Projection::text() const {
  // Each value already in its JSON form; sorted by name so every line reads the same way.
  std::vector<std::pair<std::string_view, std::string>> members;
  auto text_member = [&members](std::string_view name, const std::optional<std::string>& value) {
    if (value) members.emplace_back(name, json::quote(*value));
  };
  auto count_member = [&members](std::string_view name, const std::optional<std::uint64_t>& value) {
    if (value) members.emplace_back(name, std::to_string(*value));
  };
  members.emplace_back("state", json::quote(state));
  text_member("code", code);
  text_member("currentVersion", currentVersion);
  text_member("targetVersion", targetVersion);
  text_member("selection", selection);
  count_member("bytes", bytes);
  count_member("totalBytes", totalBytes);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    out += json::quote(name);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

Projection Projection::failed(std::string_view code) {
  Projection projection;
  projection.state = "failed";
  projection.code = std::string(code);
  return projection;
}

}  // namespace updates

namespace updates::helper {

namespace {

constexpr std::string_view kWorkerSwitch = "--standalone-worker";
constexpr std::string_view kResultFile = "result.json";

// ---- Worker mode ---------------------------------------------------------------------------------

int worker_mode() {
  const Result<Intent> intent = read_intent(STDIN_FILENO);
  const Result<void> outcome = intent ? standalone::run(*intent, Emit(&emit)) : std::unexpected(intent.error());
  if (!outcome) {
    // Always the last line: the run itself never prints it.
    emit(Projection::failed(outcome.error().text()));
    return 1;
  }
  return 0;
}

// ---- Helper mode ---------------------------------------------------------------------------------

// Writes the outcome record next to the request file. Whatever goes wrong here changes nothing else:
// the application also learns the outcome from the exit status.
void write_result(const std::string& request_path, const Result<void>& outcome) {
  const std::optional<std::string> directory = parent_directory(request_path);
  if (!directory) return;
  std::string path = *directory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += kResultFile;

  const std::string record =
      outcome ? json::object({{"code", nullptr}, {"status", std::string_view("complete")}})
              : json::object({{"code", outcome.error().text()}, {"status", std::string_view("failed")}});
  // Refusing a final symbolic link: the request directory is shared with the application, and a link
  // planted as "result.json" must not redirect this write onto some other file of the user's.
  // O_NONBLOCK: a named pipe planted there fails the open instead of hanging the process forever.
  auto file = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!file) return;
  (void)platform::write_all(file->get(), record);
  (void)file->close();
}

int helper_mode(const std::string& request_path) {
  const Result<void> outcome = run(request_path);
  write_result(request_path, outcome);
  return outcome ? 0 : 1;
}

// ---- Request decoding ----------------------------------------------------------------------------

bool absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// ---- Helper run and relaunch ---------------------------------------------------------------------

constexpr std::string_view kTarget = build::kTarget;
constexpr std::uint64_t kMaxManifest = 16'777'216;
constexpr std::uint64_t kMaxReadyRecord = 4096;
constexpr std::string_view kAcceptedFile = "accepted.json";
constexpr std::string_view kAccepted = "ready\n";
constexpr std::string_view kCandidate = "candidate.app";
constexpr std::string_view kPrevious = "previous.app";
constexpr std::string_view kExecutable = "Contents/MacOS/Orvandelle";
constexpr std::string_view kLaunchPrefix = "orvandelle-launch-";
constexpr std::string_view kReadyFile = "window-ready.json";
constexpr const char* kReadyVariable = "ORVANDELLE_LAUNCH_READY_FILE";
// An Electron binary started with these would run as plain Node or with injected options instead of
// as the application; a relaunch must never inherit them from whoever started the updater.
constexpr std::array<const char*, 2> kRemovedVariables = {"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS"};

constexpr std::chrono::seconds kParentDeadline{120};
constexpr std::chrono::seconds kStartDeadline{120};
constexpr std::chrono::milliseconds kPollInterval{200};

std::string join(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Whether something exists at `path`, symbolic links followed.
bool reachable(const std::string& path) {
  struct stat status;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0;
}

std::optional<std::string> resolved(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The bytes as UTF-8 text, each invalid sequence (its maximal valid prefix) replaced by U+FFFD.
std::string utf8_text(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (byte <= 0x7F) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed = 2;
      if (byte == 0xE0) lower = 0xA0;
      if (byte == 0xED) upper = 0x9F;  // no surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed = 3;
      if (byte == 0xF0) lower = 0x90;
      if (byte == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t length = 1;
    while (length <= needed && i + length < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + length]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++length;
    }
    if (length == needed + 1) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;  // the broken sequence; the byte that broke it starts afresh
    }
    i += length;
  }
  return out;
}

// How a path is compared with the bundle prefix: resolved where possible, as text.
std::string comparable(const std::string& path) { return utf8_text(resolved(path).value_or(path)); }

// The ready record of the process `pid`: an object whose "ready" is the literal true and whose "pid"
// is a non-negative integer literal equal to `pid`. Anything else, a half-written file included, is
// "not yet".
bool confirms(std::string_view text, pid_t pid) {
  const std::optional<nlohmann::json> record = json::parse_value(text);
  if (!record || !record->is_object()) return false;
  const auto ready = record->find("ready");
  const auto started = record->find("pid");
  if (ready == record->end() || !ready->is_boolean() || !ready->get<bool>()) return false;
  // Only an unsigned integer literal counts: 1.0 parses as a float, -0 as a signed integer.
  if (started == record->end() || !started->is_number_unsigned()) return false;
  return pid >= 0 && started->get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
}

const std::string* string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const std::string* licensed_product(const nlohmann::json& release) {
  if (!release.is_object()) return nullptr;
  const auto licensing = release.find("licensing");
  return licensing == release.end() ? nullptr : string_member(*licensing, "productId");
}

platform::SpawnOptions application(const std::string& bundle) {
  platform::SpawnOptions options;
  options.program = join(bundle, kExecutable);
  for (const char* name : kRemovedVariables) options.unset_environment.emplace_back(name);
  return options;
}

// Creates or truncates "accepted.json". The request directory is the application's, so a symbolic
// link planted under that name must not redirect the write onto another file of the user's, and a named
// pipe must not hang the open.
bool write_accepted(const std::string& path) {
  auto file = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  return file && platform::write_all(file->get(), kAccepted) && file->close();
}

// Waits until no process `parent` exists, looking at once and then every poll interval.
Result<void> wait_for_parent(std::uint32_t parent, const platform::Waiting& waiting) {
  // An identifier beyond what pid_t holds names no process.
  if (parent > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return {};
  const auto deadline = waiting.now() + kParentDeadline;
  while (platform::process_exists(static_cast<pid_t>(parent))) {
    if (waiting.now() >= deadline) return fail(Code::PARENT_STILL_RUNNING);
    waiting.sleep(kPollInterval);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view argument = argv[1];
  if (argument == kWorkerSwitch) return worker_mode();
  return helper_mode(std::string(argument));
}

// ---- Worker line protocol ------------------------------------------------------------------------

Result<Intent> read_intent(int fd) {
  // One byte at a time: the line ends at its first line feed, and nothing after it is consumed.
  std::string line;
  while (line.size() <= kMaxIntentLine) {
    std::byte byte{};
    auto read = platform::read_some(fd, std::span(&byte, 1));
    if (!read) {
      // A standard input that was closed before the worker started reads as an empty line.
      if (read.error().number == EBADF && line.empty()) break;
      return fail(Code::REQUEST_INVALID);
    }
    if (*read == 0) break;
    line.push_back(static_cast<char>(byte));
    if (byte == std::byte{'\n'}) break;
  }
  return decode_intent(line);
}

Result<Intent> decode_intent(std::string_view line) {
  if (line.size() > kMaxIntentLine) return fail(Code::REQUEST_INVALID);

  Intent intent;
  json::RecordFrame record({
      {.name = "action", .required = true, .scalar = json::to_string(intent.action)},
      {.name = "selection", .required = false, .scalar = json::to_optional_string(intent.selection)},
  });
  std::size_t elements = 0;
  auto action = json::to_string(intent.action);
  auto selection = json::to_optional_string(intent.selection);
  json::ArrayFrame array(
      [&](json::Scalar&& value) {
        switch (elements++) {
          case 0: return action(std::move(value));
          case 1: return selection(std::move(value));
          default: return false;
        }
      },
      {}, [&] { return elements >= 1; });
  json::TopFrame top([&](bool is_object) -> json::Frame* {
    if (is_object) return &record;
    return &array;
  });
  if (!json::decode(line, top)) return fail(Code::REQUEST_INVALID);
  return intent;
}

void emit(const Projection& projection) {
  static std::mutex output;
  const std::string line = projection.text() + "\n";
  // Written straight to the descriptor, so nothing stays buffered: the window sees each line at once.
  // A window that has gone away makes the write fail (SIGPIPE is ignored); the run goes on regardless.
  std::lock_guard lock(output);
  (void)platform::write_all(STDOUT_FILENO, line);
}

// ---- Bounded reads -------------------------------------------------------------------------------

Result<std::string> bounded(const std::string& path, std::uint64_t limit) {
  // The operating system would read a path with a NUL byte as a shorter one.
  if (path.find('\0') != std::string::npos) return fail(Code::REQUEST_INVALID);
  // O_NOFOLLOW: a final symbolic link fails to open. O_NONBLOCK: a named pipe cannot hang the open.
  auto file = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return fail(Code::REQUEST_INVALID);
  struct stat status;
  if (::fstat(file->get(), &status) != 0 || S_ISLNK(status.st_mode)) return fail(Code::REQUEST_INVALID);
  // Reading a directory fails here. At most limit + 1 bytes, so a large file costs nothing.
  auto bytes = platform::read_up_to(file->get(), limit);
  if (!bytes || bytes->size() > limit) return fail(Code::REQUEST_INVALID);
  return std::move(*bytes);
}

// ---- Helper request ------------------------------------------------------------------------------

Result<Request> decode_request(std::string_view text) {
  Request request;
  json::RecordFrame record({
      {.name = "destination", .scalar = json::to_string(request.destination)},
      {.name = "candidate", .scalar = json::to_string(request.candidate)},
      {.name = "manifest", .scalar = json::to_string(request.manifest)},
      {.name = "currentVersion", .scalar = json::to_string(request.currentVersion)},
      {.name = "version", .scalar = json::to_string(request.version)},
      {.name = "parentPid", .scalar = json::to_u32(request.parentPid)},
  });
  // The array form: the same six values in declaration order.
  std::vector<std::function<bool(json::Scalar&&)>> elements = {
      json::to_string(request.destination),    json::to_string(request.candidate),
      json::to_string(request.manifest),       json::to_string(request.currentVersion),
      json::to_string(request.version),        json::to_u32(request.parentPid),
  };
  std::size_t next = 0;
  json::ArrayFrame array(
      [&](json::Scalar&& value) { return next < elements.size() && elements[next++](std::move(value)); }, {},
      [&] { return next == elements.size(); });
  json::TopFrame top([&](bool is_object) -> json::Frame* {
    if (is_object) return &record;
    return &array;
  });
  if (!json::decode(text, top)) return fail(Code::REQUEST_INVALID);
  return request;
}

Result<void> require_identity() {
  // Whatever went wrong reading it, an updater that cannot prove which channel it belongs to refuses.
  auto identity = verification::read_distribution_identity();
  if (!identity || identity->target != build::kTarget || identity->publicKey != build::kPublicKey) {
    return fail(Code::HELPER_IDENTITY_INVALID);
  }
  return {};
}

std::optional<std::string> parent_directory(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // the empty path, or the root alone
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();  // one relative component
  std::size_t keep = slash;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  if (keep == 0) return std::string("/");
  return std::string(path.substr(0, keep));
}

Result<void> run(const std::string& request_path) { return run(request_path, platform::real_waiting()); }

Result<void> run(const std::string& request_path, const platform::Waiting& waiting) {
  // Checking, while the application still runs: the request, this updater's identity, the version.
  const std::string text = TRY_VALUE(bounded(request_path, kMaxRequestFile));
  const Request request = TRY_VALUE(decode_request(text));
  if (!absolute_path(request.destination) || !absolute_path(request.candidate) ||
      !absolute_path(request.manifest) || request.parentPid == 0) {
    return fail(Code::REQUEST_INVALID);
  }
  TRY(require_identity());
  const catalog::Version version = TRY_VALUE(catalog::version(request.version));
  const std::string_view channel = version.beta ? "beta" : "stable";

  // The manifest must be signed for this product and name exactly the update the application asked for.
  const std::string manifest = TRY_VALUE(bounded(request.manifest, kMaxManifest));
  const package::VerifiedPackage package = TRY_VALUE(package::VerifiedPackage::verify(
      manifest, build::kProductId, kTarget, channel, request.currentVersion, request.version));

  // The release the update starts from: during an interrupted swap that is the old bundle kept aside.
  // The lock is released again at once: it must not be held while the application is still running.
  std::string base = request.destination;
  {
    const macos::Replacement replacement = TRY_VALUE(macos::Replacement::open(request.destination));
    const std::string previous = join(replacement.directory(), kPrevious);
    if (replacement.pending() && reachable(previous)) base = previous;
  }
  const nlohmann::json release = TRY_VALUE(verification::load_release(base, kTarget));
  const std::string* installed_version = string_member(release, "version");
  const std::string* installed_target = string_member(release, "target");
  const std::string* installed_product = licensed_product(release);
  if (installed_version == nullptr || *installed_version != request.currentVersion || installed_target == nullptr ||
      *installed_target != kTarget || installed_product == nullptr ||
      *installed_product != package.description.productId) {
    return fail(Code::BASE_UNSUPPORTED);
  }

  // Accepted: from here on the application may quit.
  const std::optional<std::string> directory = parent_directory(request_path);
  if (!directory) return fail(Code::REQUEST_INVALID);
  if (!write_accepted(directory->empty() ? std::string(kAcceptedFile) : join(*directory, kAcceptedFile))) {
    return fail(Code::HELPER_START_FAILED);
  }
  TRY(wait_for_parent(request.parentPid, waiting));

  TRY(ensure_stopped(request.destination));
  {
    macos::Replacement replacement = TRY_VALUE(macos::Replacement::open(request.destination));
    if (replacement.pending()) {
      // An earlier swap was never confirmed. Putting the old release back comes first; this request is
      // not installed on top of it, and the application is simply started again.
      TRY(replacement.recover(package));
      launch_installed(request, kTarget);
      return {};
    }
  }
  return install_and_launch(request, package, waiting);
}

// ---- Application stop, relaunch and start confirmation -------------------------------------------

Result<void> ensure_stopped(const std::string& bundle) {
  const std::string prefix = comparable(bundle) + "/";
  for (const platform::ProcessInfo& process : platform::process_table()) {
    if (process.executable.empty()) continue;  // its path could not be read
    if (comparable(process.executable).starts_with(prefix)) return fail(Code::APPLICATION_RUNNING);
  }
  return {};
}

Result<Launch> launch_and_confirm(const std::string& bundle, const platform::Waiting& waiting) {
  // Only the user's own processes may write into the launch directory: a ready record planted by
  // anyone else would make an application that never started count as confirmed.
  const std::string launch = join(platform::user_temp_dir(), std::string(kLaunchPrefix) + platform::uuid_v4());
  if (launch.find('\0') != std::string::npos || ::mkdir(launch.c_str(), 0700) != 0) {
    return fail(Code::RESTART_FAILED);
  }
  const std::string ready = join(launch, kReadyFile);

  platform::SpawnOptions options = application(bundle);
  options.set_environment.emplace_back(kReadyVariable, ready);
  auto child = platform::spawn(options);
  if (!child) return fail(Code::RESTART_FAILED);

  const auto deadline = waiting.now() + kStartDeadline;
  for (;;) {
    // The record first: an application that confirms and exits at once has still confirmed.
    if (auto record = bounded(ready, kMaxReadyRecord); record && confirms(*record, child->pid())) {
      (void)::unlink(ready.c_str());
      (void)::rmdir(launch.c_str());
      return Launch::CONFIRMED;
    }
    auto ended = child->try_wait();
    if (!ended) return Launch::NOT_CONFIRMED;
    if (ended->has_value()) {
      // It ended without confirming. If some other process of the bundle still runs (the application
      // handed itself over to it), the start may yet be real; the swap then stays pending.
      if (ensure_stopped(bundle)) return fail(Code::RESTART_FAILED);
      return Launch::NOT_CONFIRMED;
    }
    if (waiting.now() >= deadline) return Launch::NOT_CONFIRMED;
    waiting.sleep(kPollInterval);
  }
}

void launch_installed(const Request& request, std::string_view target) {
  // Only the release that ran before the update is started again; whatever else is in place now (a
  // new release after a failed install, a damaged bundle) stays as it is.
  const auto release = verification::verify_installed(request.destination, target);
  if (!release) return;
  const std::string* version = string_member(*release, "version");
  const std::string* product = licensed_product(*release);
  if (version == nullptr || *version != request.currentVersion || product == nullptr ||
      *product != build::kProductId) {
    return;
  }
  if (!verification::verify_platform(request.destination, target, *release)) return;
  // Started and left to itself: the updater never waits for the application to end.
  (void)platform::spawn(application(request.destination));
}

Result<void> install_and_launch(const Request& request, const package::VerifiedPackage& package,
                                const platform::Waiting& waiting) {
  const std::string_view target = package.description.target;
  const staging::CancelFlag never_cancelled{false};
  TRY(ensure_stopped(request.destination));
  if (auto verified = verification::verify_release(request.candidate, package.description, never_cancelled);
      !verified) {
    launch_installed(request, target);
    return std::unexpected(verified.error());
  }

  // Held from here through the launch and the wait, so no other updater touches this bundle meanwhile.
  macos::Replacement replacement = TRY_VALUE(macos::Replacement::open(request.destination));

  // Only the candidate staged in this bundle's own work directory is swapped in: the one that was
  // verified above is the one the swap renames.
  const auto staged = resolved(join(replacement.directory(), kCandidate));
  const auto given = resolved(request.candidate);
  if (!staged || !given || std::filesystem::path(*staged) != std::filesystem::path(*given)) {
    return fail(Code::CANDIDATE_INVALID);
  }

  if (auto installed = replacement.install(package, never_cancelled); !installed) {
    launch_installed(request, target);
    return std::unexpected(installed.error());
  }

  const Result<Launch> launched = launch_and_confirm(request.destination, waiting);
  if (launched) {
    if (*launched == Launch::CONFIRMED) return replacement.confirm_started();
    // The new release may still be starting; the next run of either flow rolls back if it never does.
    return fail(Code::RESTART_NOT_CONFIRMED);
  }
  // The new release did not start. Something of the bundle still running must not be pulled away.
  if (!ensure_stopped(request.destination)) return fail(Code::APPLICATION_RUNNING);
  TRY(replacement.recover(package));
  launch_installed(request, target);
  return fail(Code::RESTART_FAILED);
}

}  // namespace updates::helper
