#include "app/bridge.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "updates/json.h"

namespace app {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    const auto first = static_cast<unsigned char>(bytes[i + 1]);
    if (first < low || first > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// One projection line as read, its line ending included; nullopt on a framing error.
std::optional<nlohmann::json> decode_line(std::string_view line) {
  if (!valid_utf8(line)) return std::nullopt;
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
        const ssize_t n = platform::retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
        if (n < 0) {
          reading.end = End::FRAMING_ERROR;
          return reading;
        }
        if (n == 0) {
          end_of_output = true;
          break;
        }
        start = 0;
        filled = static_cast<std::size_t>(n);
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
