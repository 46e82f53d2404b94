// The ready record a relaunched application writes into the launch directory: whatever it holds, only
// an object with "ready": true and the started process's own "pid" confirms the start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/helper/ready_record.h"

namespace {

constexpr platform::ProcessId kStarted = 4242;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!updates::helper::confirms(text, kStarted)) return 0;
  // One record confirms one process: never another one, and never an identifier below zero.
  if (updates::helper::confirms(text, kStarted + 1) || updates::helper::confirms(text, -1)) __builtin_trap();
  // Only the literals count, so both stand in the text as written (JSON has no other spelling of an
  // unsigned integer or of true: no leading zeros, no exponent, no escapes outside strings).
  if (text.find("4242") == std::string_view::npos || text.find("true") == std::string_view::npos) __builtin_trap();
  return 0;
}
