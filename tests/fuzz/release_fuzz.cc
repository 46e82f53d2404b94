// A bundle's release file, decoded after its signature verified: a compromised or careless release
// pipeline signs whatever it is given, so the decoder and the questions asked of it must hold for any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/package/description.h"
#include "updates/verification/release.h"

namespace verification = updates::verification;

namespace {

const updates::package::Description& description() {
  static const updates::package::Description d = [] {
    updates::package::Description made;
    made.schema = 1;
    made.productId = "0f4a7c2e-9b1d-4e63-8a5f-2d7c9e1b3a60";
    made.target = "darwin-arm64";
    made.channel = "stable";
    made.fromVersions = {"1.0.0", "1.0.1"};
    made.version = "1.1.0";
    made.releaseId = "3c1d9a52-7e0b-4f6a-9d2e-5b8c4a1f0e73";
    return made;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = verification::decode_release(text);
  if (!release) {
    if (release.error().code() != updates::Code::RELEASE_INVALID) __builtin_trap();
    return 0;
  }
  const auto& d = description();
  const bool product = verification::is_product(*release, d.productId);
  const bool installed = verification::is_installed(*release, d.target, d.productId, "1.0.0");
  const bool base = verification::is_base_for(*release, d);
  const bool announced = verification::is_announced_by(*release, d);
  // Each of the narrower questions names the product; none may be answered yes for another product.
  if ((installed || base || announced) && !product) __builtin_trap();
  // A release of 1.0.0 for this product and target is always a base the description lists.
  if (installed && !base) __builtin_trap();
  // The announced release is 1.1.0, never one of the versions it updates.
  if (announced && base) __builtin_trap();
  return 0;
}
