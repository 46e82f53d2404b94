// The distribution identity text (patched into the binary at release time).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "updates/verification/identity.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updates::verification::read_distribution_identity(text);
  return 0;
}
