#include "updates/helper/worker_protocol.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "updates/json.h"

namespace updates {

std::string Projection::text() const {
  // Each value already in its JSON form; sorted by name so every line reads the same way.
  std::vector<std::pair<std::string_view, std::string>> members;
  auto text_member = [&members](std::string_view name, const std::optional<std::string>& value) {
    if (value) members.emplace_back(name, json::quote(*value));
  };
  auto count_member = [&members](std::string_view name, const std::optional<std::uint64_t>& value) {
    if (value) members.emplace_back(name, std::to_string(*value));
  };
  members.emplace_back("state", json::quote(state));
  text_member("code", code);
  text_member("currentVersion", currentVersion);
  text_member("targetVersion", targetVersion);
  text_member("selection", selection);
  count_member("bytes", bytes);
  count_member("totalBytes", totalBytes);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    out += json::quote(name);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

Projection Projection::failed(std::string_view code) {
  Projection projection;
  projection.state = "failed";
  projection.code = std::string(code);
  return projection;
}

bool is_settled_state(std::string_view state) {
  return std::find(kSettledStates.begin(), kSettledStates.end(), state) != kSettledStates.end();
}

}  // namespace updates

namespace updates::helper {

Result<Intent> read_intent(int fd) {
  // One byte at a time: the line ends at its first line feed, and nothing after it is consumed.
  std::string line;
  while (line.size() <= kMaxIntentLine) {
    std::byte byte{};
    auto read = platform::read_some(fd, std::span(&byte, 1));
    if (!read) {
      // A standard input that was closed before the worker started reads as an empty line.
      if (read.error().bad_descriptor() && line.empty()) break;
      return fail(Code::REQUEST_INVALID, read.error());
    }
    if (*read == 0) break;
    line.push_back(static_cast<char>(byte));
    if (byte == std::byte{'\n'}) break;
  }
  return decode_intent(line);
}

Result<Intent> decode_intent(std::string_view line) {
  if (line.size() > kMaxIntentLine) return fail(Code::REQUEST_INVALID);

  Intent intent;
  json::RecordFrame record({
      {.name = "action", .required = true, .scalar = json::to_string(intent.action)},
      {.name = "selection", .required = false, .scalar = json::to_optional_string(intent.selection)},
  });
  std::size_t elements = 0;
  auto action = json::to_string(intent.action);
  auto selection = json::to_optional_string(intent.selection);
  json::ArrayFrame array(
      [&](json::Scalar&& value) {
        switch (elements++) {
          case 0: return action(std::move(value));
          case 1: return selection(std::move(value));
          default: return false;
        }
      },
      {}, [&] { return elements >= 1; });
  json::TopFrame top([&](bool is_object) -> json::Frame* {
    if (is_object) return &record;
    return &array;
  });
  if (!json::decode(line, top)) return fail(Code::REQUEST_INVALID);
  return intent;
}

void emit(const Projection& projection) {
  static std::mutex output;
  const std::string line = projection.text() + "\n";
  // Written straight to the descriptor, so nothing stays buffered: the window sees each line at once.
  // A window that has gone away makes the write fail (SIGPIPE is ignored); the run goes on regardless.
  std::lock_guard lock(output);
  (void)platform::write_all(platform::kStandardOutput, line);
}

}  // namespace updates::helper
