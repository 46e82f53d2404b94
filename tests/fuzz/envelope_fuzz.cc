// A signed envelope as downloaded: the whole document is hostile, the key is the built-in one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/build_config.h"
#include "updates/catalog/envelope.h"
#include "updates/package/verified_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  // The seeds are signed with the build's demo key, so mutations start next to a valid signature.
  (void)updates::catalog::verify_payload(document, updates::build::kPublicKey, updates::package::kMaxEnvelope);
  return 0;
}
