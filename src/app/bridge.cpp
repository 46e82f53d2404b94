#include "app/bridge.h"

#include <array>
#include <cstring>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "updates/json.h"
#include "updates/text.h"

namespace app {

namespace {

// One projection line as read, its line ending included; nullopt on a framing error.
std::optional<nlohmann::json> decode_line(std::string_view line) {
  if (!updates::text::is_utf8(line)) return std::nullopt;
  // A CR is part of the line ending only in front of its LF; the last line may end without one.
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (line.size() > kMaxProjectionLine) return std::nullopt;
  // The lines carry no byte-order mark; the parser would skip one silently.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Blanks around the value are allowed; an empty line, anything else after it, or no JSON at all is not.
  return updates::json::parse_value(line);
}

}  // namespace

std::string intent_line(std::string_view action, const std::optional<std::string>& selection) {
  using updates::json::Value;
  const Value selection_value = selection ? Value(std::string_view(*selection)) : Value(nullptr);
  return updates::json::object({{"action", action}, {"selection", selection_value}}) + "\n";
}

bool write_intent(int fd, std::string_view action, const std::optional<std::string>& selection) {
  return platform::write_all(fd, intent_line(action, selection)).has_value();
}

bool is_settled(const nlohmann::json& projection) {
  if (!projection.is_object()) return false;
  const auto state = projection.find("state");
  if (state == projection.end() || !state->is_string()) return false;
  const auto& text = state->get_ref<const std::string&>();
  return text == "ready" || text == "recovery" || text == "failed" || text == "cleaned" || text == "complete" ||
         text == "recovered";
}

ProjectionReading read_projections(int fd, const std::function<void(nlohmann::json&&)>& on_projection) {
  using End = ProjectionReading::End;
  ProjectionReading reading;
  std::array<char, kProjectionBuffer> buffer;
  std::size_t start = 0;   // first unconsumed byte of the buffer
  std::size_t filled = 0;  // end of the bytes the last read delivered
  std::string line;
  bool end_of_output = false;

  while (!end_of_output) {
    // Gather bytes up to and including the next line feed.
    line.clear();
    for (;;) {
      if (start == filled) {
        const auto n = platform::read_once(fd, std::as_writable_bytes(std::span(buffer)));
        if (!n) {
          reading.end = End::FRAMING_ERROR;
          return reading;
        }
        if (*n == 0) {
          end_of_output = true;
          break;
        }
        start = 0;
        filled = *n;
      }
      const char* begin = buffer.data() + start;
      const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', filled - start));
      const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - begin) + 1 : filled - start;
      line.append(begin, take);
      start += take;
      if (lf != nullptr) break;
      // Even with a CR still to come this line is over the limit: stop before it grows any further.
      if (line.size() > kMaxProjectionLine + 1) {
        reading.end = End::FRAMING_ERROR;
        return reading;
      }
    }
    if (line.empty()) break;  // nothing more was read: end of output

    std::optional<nlohmann::json> value = decode_line(line);
    if (!value) {
      reading.end = End::FRAMING_ERROR;
      return reading;
    }
    reading.last_settled = is_settled(*value);
    on_projection(std::move(*value));
  }
  reading.end = End::END_OF_OUTPUT;
  return reading;
}

}  // namespace app
