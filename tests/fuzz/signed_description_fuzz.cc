// A correctly signed envelope around a hostile payload, so the description decoder and validation are
// reached through the real entry points (a compromised or buggy release pipeline signs whatever it is fed).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pack/pack.h"
#include "updates/catalog/digests.h"
#include "updates/catalog/envelope.h"
#include "updates/package/verified_package.h"

namespace {

struct Keys {
  pack::SecretKey secret;
  std::string public_text;
};

const Keys& keys() {
  static const Keys k = [] {
    const pack::SecretKey secret = pack::new_secret_key();
    return Keys{secret, pack::public_key_text(secret)};
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte picks the entry point and the expectations; the rest is the payload.
  const std::uint8_t mode = data[0];
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const Keys& k = keys();
  const std::string envelope = pack::envelope(payload, k.secret);
  const updates::package::TrustAnchor trust{k.public_text, "0f4a7c2e-9b1d-4e63-8a5f-2d7c9e1b3a60"};

  // The envelope must carry exactly the payload through verification.
  auto verified = updates::catalog::verify_payload(envelope, k.public_text, updates::package::kMaxEnvelope);
  if (verified && *verified != payload) __builtin_trap();

  if (mode & 1) {
    (void)updates::package::VerifiedPackage::standalone(envelope, "darwin-arm64", trust);
  } else {
    auto package = updates::package::VerifiedPackage::verify(envelope, trust.product_id, "darwin-arm64",
                                                             (mode & 2) ? "beta" : "stable", "1.0.0", "1.1.0", trust);
    if (package && package->digest != updates::catalog::hash(payload)) __builtin_trap();
  }
  return 0;
}
