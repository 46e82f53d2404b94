// The worker's intent line, straight from whatever wrote to its standard input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/bridge.h"
#include "updates/helper/worker_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto intent = updates::helper::decode_intent(line);
  if (!intent) return 0;
  // What the window writes for a decoded intent decodes to the same intent.
  auto again = updates::helper::decode_intent(app::intent_line(intent->action, intent->selection));
  if (!again || again->action != intent->action || again->selection != intent->selection) __builtin_trap();
  return 0;
}
