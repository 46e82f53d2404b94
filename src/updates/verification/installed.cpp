#include "updates/verification/installed.h"

#include "platform/beneath.h"
#include "platform/files.h"
#include "updates/digest.h"
#include "updates/path.h"
#include "updates/staging/paths.h"
#include "updates/verification/code_signing.h"

namespace updates::verification {

namespace {

// One installed file: right type, right size when one is expected (checked before any hashing, so a
// grown file costs nothing), and the right SHA-256 text. Every mismatch means the installed bundle is not
// a release this updater can start from. Opened below the held bundle through no link, in one call.
Result<void> check_installed_file(const platform::HeldDirectory& bundle, const std::string& relative,
                                  std::optional<std::uint64_t> size, std::string_view sha256) {
  using platform::Open;
  const platform::UniqueFd fd = TRY_VALUE(
      staging::open_member(bundle, relative, Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK, 0, Code::BASE_UNSUPPORTED));
  auto st = platform::status(fd.get());
  if (!st) return fail(Code::BASE_UNSUPPORTED, st.error());
  if (st->type != platform::FileType::REGULAR) return fail(Code::BASE_UNSUPPORTED);
  if (size && st->size != *size) return fail(Code::BASE_UNSUPPORTED);
  const auto digest = digest::sha256_of_file(fd.get());
  if (!digest || digest->sha256 != sha256) return fail(Code::BASE_UNSUPPORTED);
  return {};
}

}  // namespace

Result<Release> verify_installed(const std::string& bundle, std::string_view target, std::string_view public_key) {
  return verify_installed(bundle, target, ReleaseKeys{.trusted = public_key});
}

Result<Release> verify_installed(const std::string& bundle, std::string_view target, const ReleaseKeys& keys) {
  // The release file and every file it lists are read below the one bundle held here.
  const platform::HeldDirectory held = staging::hold_root(bundle);
  Release release = TRY_VALUE(load_release(held, target, keys));
  if (release.schema != 1u || release.target != target || !release.files) return fail(Code::RELEASE_INVALID);

  // A path listed twice is checked twice: harmless here, and only the candidate check refuses it.
  for (const ReleaseFile& file : *release.files) {
    if (!file.path || !file.size || !file.sha256) return fail(Code::RELEASE_INVALID);
    TRY(check_installed_file(held, path::join(resources_directory(target), *file.path), file.size, *file.sha256));
  }

  if (target == "win32-x64") {
    if (!release.licensing.executorHostSha256) return fail(Code::RELEASE_INVALID);
    TRY(check_installed_file(held, "Orvandelle.exe", std::nullopt, *release.licensing.executorHostSha256));
  }

  TRY(verify_platform(bundle, target, release));
  return release;
}

}  // namespace updates::verification
