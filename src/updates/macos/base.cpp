#include "updates/macos/base.h"

#include "updates/build_config.h"
#include "updates/verification/code_signing.h"
#include "updates/verification/release.h"

namespace updates::macos {

Result<void> supported_base(const std::string& bundle, const package::VerifiedPackage& package) {
  // The bundle is already installed (in place, or kept aside during a swap): it may predate a key rotation.
  const verification::Release release =
      TRY_VALUE(verification::load_release(bundle, build::kTarget, verification::installed_release_keys()));
  if (release.target != build::kTarget || !verification::is_base_for(release, package.description)) {
    return fail(Code::BASE_UNSUPPORTED);
  }
  return verification::verify_platform(bundle, build::kTarget, release);
}

}  // namespace updates::macos
