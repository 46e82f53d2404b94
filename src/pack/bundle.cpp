/*
 * Decides whether a bundle on disk is fit for a release command, in layers where each runs the one
 * below it first: the shape of the bundle, then the release file with the digests of the files it
 * lists, then a comparison with what the command line announced. Old bundles share only the shape
 * check and then go through the updater's own installed check. A layer stops at the first problem
 * and returns it; on success the release record is handed up to the caller.
 */
#include "pack/bundle.h"

#include "pack/explain.h"
#include "pack/members.h"
#include "platform/files.h"
#include "standins/seal.h"
#include "updates/path.h"
#include "updates/verification/installed.h"

namespace pack {

namespace {

// Serves messages and the name given to read_facts; files are opened by open_member, which takes
// the bundle and the relative path apart.
std::string member(const std::string& bundle, std::string_view relative) {
  return updates::path::join(bundle, relative);
}

}  // namespace

Outcome<void> check_bundle(const std::string& bundle) {
  // Without following links, a symbolic link to a real bundle is seen as a link, so it fails the
  // directory test below.
  auto root = platform::status(bundle, platform::Follow::NO);
  if (!root) return std::unexpected(bundle + ": no such bundle");
  if (root->type != platform::FileType::DIRECTORY)
    return std::unexpected(bundle + " is not a directory, so not a bundle");
  // Read as the code-signing stand-ins read it, so the two never disagree on what a bundle names.
  const std::string plist_path = member(bundle, "Contents/Info.plist");
  if (!open_member(bundle, "Contents/Info.plist")) {
    return std::unexpected(plist_path + " is missing: " + bundle + " is not an application bundle");
  }
  auto identifier = standins::bundle_identifier(bundle);
  if (!identifier) return std::unexpected(identifier.error());
  if (*identifier != kBundleIdentifier) {
    return std::unexpected(plist_path + " names the bundle identifier " + *identifier + ", not " +
                           std::string(kBundleIdentifier) + ": a bundle of another application");
  }
  auto executable = standins::info_plist_string(bundle, "CFBundleExecutable");
  if (!executable) return std::unexpected(executable.error());
  if (*executable != kExecutableName) {
    return std::unexpected(plist_path + " names the main executable " + *executable + ", not " +
                           std::string(kExecutableName));
  }
  // This path repeats the executable name just compared, so kExecutableName and kMainExecutable
  // have to change together.
  auto main_fd = open_member(bundle, kMainExecutable);
  if (!main_fd) return std::unexpected(member(bundle, kMainExecutable) + ", the main executable, is missing");
  // Only a failure counts here: the size and digest are dropped, but a main executable that cannot
  // be read is refused.
  auto facts = read_facts(main_fd->get(), member(bundle, kMainExecutable));
  if (!facts) return std::unexpected(facts.error());
  return {};
}

Outcome<updates::verification::Release> check_released_bundle(const std::string& bundle, std::string_view target,
                                                              std::string_view public_key) {
  if (auto shape = check_bundle(bundle); !shape) return std::unexpected(shape.error());
  // Without a key (seal has none) the release file is read but its signature left to the verify commands.
  updates::Result<updates::verification::Release> release =
      std::unexpected(updates::UpdateError(updates::Code::RELEASE_UNAVAILABLE));
  if (public_key.empty()) {
    const std::string path = updates::path::join(
        bundle, std::string(updates::verification::resources_directory(target)) + "/release-integrity.json");
    auto text = read_bounded(path, updates::verification::kMaxReleaseFile);
    if (!text) return std::unexpected(path + " is missing: run release first");
    // Either branch assigns `release` or returns, so the placeholder error set above never reaches
    // the test that follows them.
    release = updates::verification::decode_release(*text);
  } else {
    release = updates::verification::load_release(bundle, target, public_key);
  }
  if (!release) return std::unexpected(bundle + ": " + explain_release_load(release.error()).line());
  const std::string resources(updates::verification::resources_directory(target));
  // The comparison also fails when the file names no target, since an empty optional equals no
  // value. The branch without a key relies on this test, as decode_release is not told the target.
  if (release->target != target) {
    return std::unexpected(bundle + ": the release file names the target " + release->target.value_or("(none)") +
                           ", not " + std::string(target));
  }
  // An absent list is refused, while an empty list passes the loop with nothing to compare.
  if (!release->files) return std::unexpected(bundle + ": the release file lists no protected files");
  for (const auto& file : *release->files) {
    if (!file.path || !file.size || !file.sha256)
      return std::unexpected(bundle + ": the release file has a malformed entry");
    // Listed paths count from the resources directory, not from the bundle: if that is
    // Contents/Resources, an entry a/b.txt is opened as Contents/Resources/a/b.txt.
    const std::string relative = updates::path::join(resources, *file.path);
    auto fd = open_member(bundle, relative);
    if (!fd) return std::unexpected(member(bundle, relative) + ", a protected file the release file lists, is missing");
    auto facts = read_facts(fd->get(), member(bundle, relative));
    if (!facts) return std::unexpected(facts.error());
    if (facts->size != *file.size || facts->sha256 != *file.sha256) {
      return std::unexpected(member(bundle, relative) +
                             " changed after the release file was written: run release again, then seal");
    }
  }
  // The result here carries the updater's error type, so the record is moved out into an Outcome
  // instead of returning `release` itself.
  return std::move(*release);
}

Outcome<updates::verification::Release> check_new_bundle(const std::string& bundle, std::string_view target,
                                                         std::string_view public_key, const Announced& announced) {
  auto release = check_released_bundle(bundle, target, public_key);
  if (!release) return release;
  struct Field {
    const char* name;
    const std::optional<std::string>& recorded;
    const std::string& given;
    const char* option;
  };
  const Field fields[] = {{"version", release->version, announced.version, "--version"},
                          {"releaseId", release->releaseId, announced.releaseId, "--release-id"},
                          {"licensing.productId", release->licensing.productId, announced.productId, "--product-id"}};
  for (const Field& field : fields) {
    // A field the release file lacks differs from any given value, even an empty one, and is shown
    // as (none). With version 1.2.0 recorded and 1.3.0 given, the loop stops there and the other
    // two fields go unmentioned.
    if (field.recorded != field.given) {
      return std::unexpected(bundle + ": its release file's " + field.name + " is " +
                             field.recorded.value_or("(none)") + ", but " + field.option + " says " + field.given +
                             "; the updater would refuse the built bundle (UPDATE_RELEASE_IDENTITY_MISMATCH)");
    }
  }
  return release;
}

updates::Result<updates::verification::Release> verify_installed(const std::string& bundle, std::string_view target,
                                                                 std::string_view public_key,
                                                                 const std::vector<std::string>& retired_keys) {
  // These views point into the caller's strings, so retired_keys must stay unchanged until the
  // updater's check returns.
  const std::vector<std::string_view> retired(retired_keys.begin(), retired_keys.end());
  return updates::verification::verify_installed(bundle, target,
                                                 updates::verification::ReleaseKeys{public_key, retired});
}

Outcome<updates::verification::Release> check_old_bundle(const std::string& bundle, std::string_view target,
                                                         std::string_view public_key, std::string_view product_id,
                                                         const std::vector<std::string>& retired_keys) {
  if (auto shape = check_bundle(bundle); !shape) return std::unexpected(shape.error());
  auto release = verify_installed(bundle, target, public_key, retired_keys);
  if (!release)
    return std::unexpected(bundle + ": " + explain_installed(bundle, target, public_key, release.error()).line());
  if (release->licensing.productId != product_id) {
    return std::unexpected(bundle + ": its release file names the product " +
                           release->licensing.productId.value_or("(none)") + ", not " + std::string(product_id));
  }
  // plan_deltas matches old bundles to the versions a release updates from, so one that names no
  // version could serve none of them.
  if (!release->version) return std::unexpected(bundle + ": its release file names no version");
  return std::move(*release);
}

}  // namespace pack
