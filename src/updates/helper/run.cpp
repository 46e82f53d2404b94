#include "updates/helper/run.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/files.h"
#include "platform/process.h"
#include "updates/build_config.h"
#include "updates/catalog/versions.h"
#include "updates/helper/application.h"
#include "updates/helper/request.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/package/verified_package.h"
#include "updates/path.h"
#include "updates/storage/bounded.h"
#include "updates/verification/identity.h"
#include "updates/verification/release.h"

namespace updates::helper {

namespace {

constexpr std::string_view kTarget = build::kTarget;
constexpr std::uint64_t kMaxManifest = 16'777'216;
constexpr std::string_view kAcceptedFile = "accepted.json";
constexpr std::string_view kAccepted = "ready\n";
constexpr std::chrono::seconds kParentDeadline{120};
constexpr std::chrono::milliseconds kPollInterval{200};

bool absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Creates or truncates "accepted.json". The request directory is the application's, so a symbolic
// link planted under that name must not redirect the write onto another file of the user's, and a named
// pipe must not hang the open.
Result<void> write_accepted(const std::string& path) {
  using platform::Open;
  auto file = platform::open_file(path, Open::WRITE | Open::CREATE | Open::TRUNCATE | Open::NO_FOLLOW | Open::NON_BLOCK,
                                  0666);
  if (!file) return fail(Code::HELPER_START_FAILED, file.error());
  TRY(checked(Code::HELPER_START_FAILED, platform::write_all(file->get(), kAccepted)));
  return checked(Code::HELPER_START_FAILED, file->close());
}

// Waits until no process `parent` exists, looking at once and then every poll interval.
Result<void> wait_for_parent(std::uint32_t parent, const platform::Waiting& waiting) {
  // An identifier the system cannot hold names no process (process_exists says so).
  const auto deadline = waiting.now() + kParentDeadline;
  while (platform::process_exists(parent)) {
    if (waiting.now() >= deadline) return fail(Code::PARENT_STILL_RUNNING);
    waiting.sleep(kPollInterval);
  }
  return {};
}

}  // namespace

Result<void> run(const std::string& request_path) { return run(request_path, platform::real_waiting()); }

Result<void> run(const std::string& request_path, const platform::Waiting& waiting) {
  // Checking, while the application still runs: the request, this updater's identity, the version.
  const std::string text = TRY_VALUE(bounded(request_path, kMaxRequestFile));
  const Request request = TRY_VALUE(decode_request(text));
  if (!absolute_path(request.destination) || !absolute_path(request.candidate) ||
      !absolute_path(request.manifest) || request.parentPid == 0) {
    return fail(Code::REQUEST_INVALID);
  }
  TRY(verification::require_identity());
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
    const std::string previous = path::join(replacement.directory(), macos::kPrevious);
    // A state that cannot be told is refused before the application is asked to quit.
    if (TRY_VALUE(replacement.pending())) {
      const auto kept = platform::exists(previous);
      if (!kept) return fail(Code::RECOVERY_REQUIRED, kept.error());
      if (*kept) base = previous;
    }
  }
  const verification::Release release =
      TRY_VALUE(verification::load_release(base, kTarget, verification::installed_release_keys()));
  if (!verification::is_installed(release, kTarget, package.description.productId, request.currentVersion)) {
    return fail(Code::BASE_UNSUPPORTED);
  }

  // Accepted: from here on the application may quit.
  const std::optional<std::string> directory = path::parent(request_path);
  if (!directory) return fail(Code::REQUEST_INVALID);
  TRY(write_accepted(directory->empty() ? std::string(kAcceptedFile) : path::join(*directory, kAcceptedFile)));
  TRY(wait_for_parent(request.parentPid, waiting));

  TRY(ensure_stopped(request.destination));
  {
    macos::Replacement replacement = TRY_VALUE(macos::Replacement::open(request.destination));
    // A journal that cannot be looked at counts as pending: recovery asks again and fails with its
    // own code rather than a swap being stacked on a state nobody could tell.
    if (replacement.pending().value_or(true)) {
      // An earlier swap was never confirmed. Putting the old release back comes first; this request is
      // not installed on top of it, and the application is simply started again.
      TRY(replacement.recover(package));
      launch_installed(request, kTarget);
      return {};
    }
  }
  return install_and_launch(request, package, waiting);
}

}  // namespace updates::helper
