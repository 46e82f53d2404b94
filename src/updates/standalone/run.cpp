#include "updates/standalone/run.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updates/build_config.h"
#include "updates/helper/application.h"
#include "updates/helper/request.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/package/verified_package.h"
#include "updates/path.h"
#include "updates/staging/archive.h"
#include "updates/staging/cancel.h"
#include "updates/staging/reconstruct.h"
#include "updates/standalone/embedded.h"
#include "updates/standalone/progress.h"
#include "updates/storage/bounded.h"
#include "updates/storage/lock.h"
#include "updates/storage/space.h"
#include "updates/verification/candidate.h"
#include "updates/verification/identity.h"
#include "updates/verification/installed.h"
#include "updates/verification/release.h"

namespace updates::standalone {

namespace {

constexpr std::string_view kTarget = build::kTarget;
constexpr std::uint64_t kMaxEnvelopeFile = 16'777'216;
constexpr std::string_view kStandaloneLock = "standalone.lock";

bool known_action(std::string_view action) {
  return action == "inspect" || action == "install" || action == "recover";
}

Projection state(std::string_view name) { return Projection{.state = std::string(name)}; }

// The sum of every file's size, reused files included. UPDATE_SIZE_INVALID when it overflows 64 bits.
Result<std::uint64_t> total_bytes(const package::Description& description) {
  std::uint64_t total = 0;
  for (const package::Entry& entry : description.files) {
    if (const auto* file = std::get_if<package::File>(&entry)) {
      if (__builtin_add_overflow(total, file->size, &total)) return fail(Code::SIZE_INVALID);
    }
  }
  return total;
}

// Clears the way for a new candidate: a leftover real directory from an earlier attempt is removed; a
// link or anything else is never followed or removed. A dangling link counts as nothing there (the
// candidate's creation then refuses it); a leftover that cannot be looked at is not.
Result<void> clear_candidate(const std::string& candidate) {
  const auto found = platform::exists(candidate);
  if (!found) return fail(Code::STAGING_INVALID, found.error());
  if (!*found) return {};
  const auto st = platform::status(candidate, platform::Follow::NO);
  if (!st) return fail(Code::STAGING_INVALID, st.error());
  if (st->type != platform::FileType::DIRECTORY) return fail(Code::STAGING_INVALID);
  TRY(checked(Code::STAGING_INVALID, platform::remove_tree(candidate)));
  return {};
}

// An installation already at the target version: its leftovers are cleaned, whatever the action.
Result<void> clean_up(const discovery::Installation& installation, const package::VerifiedPackage& package,
                      const Emit& emit) {
  emit(Projection{.state = "verifying",
                  .currentVersion = installation.version,
                  .targetVersion = package.description.version});
  {
    macos::Replacement replacement = TRY_VALUE(macos::Replacement::open(installation.path));
    const platform::UniqueFd lock =
        TRY_VALUE(storage::lock(path::join(replacement.directory(), kStandaloneLock)));
    TRY(replacement.cleanup_completed(package));
  }  // the lock and the replacement are released before the run says it is done
  emit(state("cleaned"));
  return {};
}

// Builds the candidate, proves it, and hands over to the swap, relaunch and confirmation.
Result<void> install(const discovery::Installation& installation, macos::Replacement replacement,
                     const verification::Release& installed, const package::VerifiedPackage& package,
                     const EmbeddedData& data, const Emit& emit, const Surroundings& surroundings) {
  const package::Description& description = package.description;
  TRY(replacement.prepare_next(package));
  const std::string candidate = path::join(replacement.directory(), macos::kCandidate);
  // Held to the end of the run: no second standalone run prepares or installs this bundle meanwhile.
  const platform::UniqueFd lock = TRY_VALUE(storage::lock(path::join(replacement.directory(), kStandaloneLock)));

  const std::uint64_t total = TRY_VALUE(total_bytes(description));
  TRY(storage::require_space(path::parent(installation.path).value_or("/"), total));
  TRY(clear_candidate(candidate));

  ProgressLines progress(emit, total, surroundings.waiting);
  progress.start();
  const staging::CancelFlag never_cancelled{false};
  TRY(staging::reconstruct(installation.path, candidate, path::join(data.directory(), kArchiveFile), description,
                           never_cancelled, [&progress](std::uint64_t count) { progress.add(count); }));

  emit(state("verifying"));
  TRY(verification::verify_release(candidate, description, never_cancelled));
  {
    const macos::Replacement released = std::move(replacement);  // its descriptor closes here
  }

  emit(state("installing"));
  const helper::Request request{.destination = installation.path,
                                .candidate = candidate,
                                .manifest = path::join(data.directory(), kEnvelopeFile),
                                .currentVersion = *installed.version,
                                .version = description.version,
                                .parentPid = 0};
  TRY(helper::install_and_launch(request, package, surroundings.waiting));
  emit(state("complete"));
  return {};
}

}  // namespace

Surroundings real_surroundings() {
  return Surroundings{.sources = discovery::build_sources(), .waiting = platform::real_waiting()};
}

Result<void> run(const Intent& intent, const Emit& emit) { return run(intent, emit, real_surroundings()); }

Result<void> run(const Intent& intent, const Emit& emit, const Surroundings& surroundings) {
  // The decoder takes any action text; only these three exact byte strings start a run.
  if (!known_action(intent.action)) return fail(Code::REQUEST_INVALID);
  TRY(verification::require_identity());
  // The running executable carries the release; without its path there is nothing to install from.
  const auto executable = platform::executable_path();
  if (!executable) return fail(Code::HELPER_IDENTITY_INVALID, executable.error());

  // Removed with everything in it when the run returns, whatever the outcome.
  const EmbeddedData data = TRY_VALUE(EmbeddedData::prepare(intent.action == "install"));
  const std::string envelope =
      TRY_VALUE(storage::bounded(path::join(data.directory(), kEnvelopeFile), kMaxEnvelopeFile));
  const package::VerifiedPackage package = TRY_VALUE(package::VerifiedPackage::standalone(envelope, kTarget));
  const package::Description& description = package.description;

  discovery::Installation installation;
  if (intent.action == "inspect") {
    installation = TRY_VALUE(discovery::find(kTarget, surroundings.sources));
  } else {
    if (!intent.selection) return fail(Code::SELECTION_CHANGED);
    installation = TRY_VALUE(discovery::selected(*intent.selection, kTarget, description.version));
  }
  const std::string token = installation.selection(description.version);

  if (installation.version == description.version && !installation.pending) {
    return clean_up(installation, package, emit);
  }

  bool supported = false;
  for (const std::string& base : description.fromVersions) supported = supported || base == installation.version;
  if (!supported) return fail(Code::BASE_UNSUPPORTED);

  if (intent.action == "inspect") {
    emit(Projection{.state = installation.pending ? "recovery" : "ready",
                    .currentVersion = installation.version,
                    .targetVersion = description.version,
                    .selection = token});
    return {};
  }

  if (*intent.selection != token) return fail(Code::SELECTION_CHANGED);
  if (installation.pending && intent.action == "install") return fail(Code::RECOVERY_REQUIRED);
  if (!installation.pending && intent.action == "recover") return fail(Code::RECOVERY_NOT_FOUND);
  if (!path::parent(installation.path)) return fail(Code::APP_PATH_INVALID);
  if (path::has_prefix(*executable, installation.path)) return fail(Code::STAGING_INSIDE_APP);
  TRY(helper::ensure_stopped(installation.path));

  emit(state("verifying"));
  macos::Replacement replacement = TRY_VALUE(macos::Replacement::open(installation.path));
  // A journal that cannot be looked at counts as pending: recovery asks again and fails with its own
  // code, so nothing is built or swapped over a state nobody could tell.
  if (replacement.pending().value_or(true)) TRY(replacement.recover(package));
  const verification::Release installed = TRY_VALUE(verification::verify_installed(installation.path, kTarget));
  // The release file, not only the version discovery read, must name a base this package applies to:
  // the request built below carries its version as the installed one.
  if (!verification::is_base_for(installed, description)) return fail(Code::BASE_UNSUPPORTED);

  if (intent.action == "recover") {
    emit(state("recovered"));
    return {};
  }
  return install(installation, std::move(replacement), installed, package, data, emit, surroundings);
}

}  // namespace updates::standalone
