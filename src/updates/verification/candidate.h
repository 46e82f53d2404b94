// Proving that a candidate bundle is exactly the release a description announces, before it is swapped in.
#pragma once

#include <string>
#include <string_view>

#include "updates/build_config.h"
#include "updates/error.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/tree.h"

namespace updates::verification {

// The tree against the description (its modes held to `modes`), then its own release file against the
// description, then the platform's tools.
[[nodiscard]] Result<void> verify_release(const std::string& candidate, const package::Description& description,
                                          const staging::CancelFlag& cancel,
                                          staging::ModeCheck modes = staging::ModeCheck::EXECUTE_BITS,
                                          std::string_view public_key = build::kPublicKey);

}  // namespace updates::verification
