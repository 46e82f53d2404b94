// The request the running application hands over: which candidate to swap in for which bundle, and the
// manifest that proves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace updates::helper {

struct Request {
  std::string destination;
  std::string candidate;
  std::string manifest;
  std::string currentVersion;
  std::string version;
  std::uint32_t parentPid = 0;  // 0 when the standalone run builds the request
};

// Largest request file read.
inline constexpr std::uint64_t kMaxRequestFile = 32'768;

// Strict decoding of a request file's bytes, object or array form. UPDATE_REQUEST_INVALID.
[[nodiscard]] Result<Request> decode_request(std::string_view text);

}  // namespace updates::helper
