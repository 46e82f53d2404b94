// The window's side of the worker line protocol: the one intent line it writes to a worker, and the
// projection lines it reads back. The worker bridge thread of the window runs these; they touch no
// window state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app {

// Size of the read buffer projections are read through.
inline constexpr std::size_t kProjectionBuffer = 8192;
// Longest projection line, without its line ending.
inline constexpr std::size_t kMaxProjectionLine = 4096;

// The intent line: {"action":A,"selection":S} with S null when there is no selection, and a line feed.
[[nodiscard]] std::string intent_line(std::string_view action, const std::optional<std::string>& selection);

// Writes the intent line to a worker's standard input; false when it could not be written whole. The
// caller closes the descriptor afterwards: there is never a second line.
[[nodiscard]] bool write_intent(int fd, std::string_view action, const std::optional<std::string>& selection);

// Whether a projection ends a run: an object whose "state" is one of the settled states.
[[nodiscard]] bool is_settled(const nlohmann::json& projection);

// How reading a worker's output stopped.
struct ProjectionReading {
  enum class End { END_OF_OUTPUT, FRAMING_ERROR };
  End end = End::END_OF_OUTPUT;
  bool last_settled = false;  // whether the last line handed on was settled
};

// Reads projection lines from `fd` until end of output or the first framing error (invalid UTF-8, a
// line over kMaxProjectionLine bytes, an empty line, anything but one JSON value, a read error), and
// hands each decoded value on in order. A line is ended by LF or CR LF; a last line without one is read
// as a line too.
[[nodiscard]] ProjectionReading read_projections(int fd, const std::function<void(nlohmann::json&&)>& on_projection);

}  // namespace app
