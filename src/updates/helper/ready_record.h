// The ready record a relaunched application writes once its window is up. Private to the helper module;
// only its own sources, its tests and the fuzz targets include this header.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/process.h"

namespace updates::helper {

// Largest ready record read.
inline constexpr std::uint64_t kMaxReadyRecord = 4096;

// Whether `text` is the ready record of the process `pid`: an object whose "ready" is the literal true
// and whose "pid" is a non-negative integer literal equal to `pid`. Anything else, a half-written file
// included, is "not yet".
[[nodiscard]] bool confirms(std::string_view text, platform::ProcessId pid);

}  // namespace updates::helper
