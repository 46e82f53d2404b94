#include "updates/verification/candidate.h"

#include <set>
#include <unordered_map>
#include <variant>

#include "updates/path.h"
#include "updates/staging/tree.h"
#include "updates/verification/code_signing.h"
#include "updates/verification/release.h"

namespace updates::verification {

namespace {

std::string_view inference_executable(std::string_view target) {
  return target == "win32-x64" ? "core/orvandelle-inference.exe" : "core/orvandelle-inference";
}

}  // namespace

Result<void> verify_release(const std::string& candidate, const package::Description& description,
                            const staging::CancelFlag& cancel, staging::ModeCheck modes, std::string_view public_key) {
  // The tree is proven first, so comparing the release file with the description below is comparing
  // it with the disk.
  TRY(staging::verify_tree(candidate, description, cancel, modes));
  // The trusted key alone: a release signed with a retired key is never installed.
  const Release release = TRY_VALUE(load_release(candidate, description.target, public_key));

  // The candidate must be the very release announced, not another correctly signed one.
  if (!is_announced_by(release, description)) return fail(Code::RELEASE_IDENTITY_MISMATCH);
  if (!release.files) return fail(Code::RELEASE_INVALID);

  std::unordered_map<std::string_view, const package::File*> described;
  for (const package::Entry& entry : description.files) {
    if (const auto* file = std::get_if<package::File>(&entry)) described.emplace(file->path, file);
  }
  std::set<std::string> seen;
  for (const ReleaseFile& element : *release.files) {
    if (!element.path) return fail(Code::RELEASE_INVALID);
    if (!seen.insert(*element.path).second) return fail(Code::RELEASE_INVALID);
    const auto found = described.find(path::join(resources_directory(description.target), *element.path));
    if (found == described.end() || element.size != found->second->size || element.sha256 != found->second->sha256) {
      return fail(Code::RELEASE_FILE_MISMATCH);
    }
  }
  for (std::string_view required : {std::string_view("app.asar"), std::string_view("core/orvandelle_core.node"),
                                    inference_executable(description.target)}) {
    if (!seen.contains(std::string(required))) return fail(Code::RELEASE_FILE_MISSING);
  }

  if (description.target == "win32-x64") {
    const auto found = described.find("Orvandelle.exe");
    if (!release.licensing.executorHostSha256 || found == described.end() ||
        found->second->sha256 != *release.licensing.executorHostSha256) {
      return fail(Code::RELEASE_EXECUTABLE_MISMATCH);
    }
  }

  TRY(verify_platform(candidate, description.target, release));
  return {};
}

}  // namespace updates::verification
