// The base check of a replacement: the bundle being replaced is a signed release this package applies to.
#pragma once

#include <string>

#include "updates/error.h"
#include "updates/package/verified_package.h"

namespace updates::macos {

// Whether `bundle` holds a signed darwin-arm64 release of a version this package applies to, accepted by
// the platform's tools. UPDATE_BASE_UNSUPPORTED, the release file's codes, or the tools' codes.
[[nodiscard]] Result<void> supported_base(const std::string& bundle, const package::VerifiedPackage& package);

}  // namespace updates::macos
