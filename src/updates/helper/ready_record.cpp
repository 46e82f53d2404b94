#include "updates/helper/ready_record.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "updates/json.h"

namespace updates::helper {

bool confirms(std::string_view text, platform::ProcessId pid) {
  const std::optional<nlohmann::json> record = json::parse_value(text);
  if (!record || !record->is_object()) return false;
  const auto ready = record->find("ready");
  const auto started = record->find("pid");
  if (ready == record->end() || !ready->is_boolean() || !ready->get<bool>()) return false;
  // Only an unsigned integer literal counts: 1.0 parses as a float, -0 as a signed integer.
  if (started == record->end() || !started->is_number_unsigned()) return false;
  return pid >= 0 && started->get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
}

}  // namespace updates::helper
