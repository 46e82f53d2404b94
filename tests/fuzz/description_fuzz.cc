// The description decoder and validation without a signature in front.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "updates/package/description.h"


// Decodes arbitrary bytes and, if that succeeds, validates the result twice: against fixed values,
// then against the description's own fields, so the second call does not depend on the input
// matching those fixed values. Both verdicts are discarded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto description = updates::package::Description::decode(payload);
  if (!description) return 0;
  (void)description->validate("0f4a7c2e-9b1d-4e63-8a5f-2d7c9e1b3a60", "darwin-arm64", "stable", "1.0.0", "1.1.0");
  (void)description->validate(description->productId, description->target, description->channel,
                              description->fromVersions.empty() ? "" : description->fromVersions.front(),
                              description->version);
  return 0;
}
