// The helper's request file, written by the application into a directory the user controls.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "updates/helper/request.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updates::helper::decode_request(text);
  return 0;
}
