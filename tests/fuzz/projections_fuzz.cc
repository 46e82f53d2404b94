// The window's reader of a worker's projection lines. The input goes through a SOCK_SEQPACKET pair,
// so each read returns exactly one chunk: the chunk sizes come from the first input bytes and a
// failure reproduces byte for byte.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned chunk_a = data[0] * 37u % app::kProjectionBuffer + 1;
  const unsigned chunk_b = data[1] * 53u % app::kProjectionBuffer + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread writer([&] {
    std::size_t at = 0;
    bool odd = false;
    while (at < text.size()) {
      const std::size_t n = std::min<std::size_t>(odd ? chunk_b : chunk_a, text.size() - at);
      if (::write(fds[1], text.data() + at, n) != static_cast<ssize_t>(n)) break;
      at += n;
      odd = !odd;
    }
    ::shutdown(fds[1], SHUT_WR);
  });

  std::size_t lines = 0;
  bool last_settled = false;
  const app::ProjectionReading reading = app::read_projections(fds[0], [&](nlohmann::json&& value) {
    ++lines;
    last_settled = app::is_settled(value);
  });
  ::shutdown(fds[0], SHUT_RD);  // lets the writer finish if the reader stopped early
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);

  if (reading.last_settled != (lines > 0 && last_settled)) __builtin_trap();
  // A reading that ended cleanly handed on one value per line of the input.
  if (reading.end == app::ProjectionReading::End::END_OF_OUTPUT) {
    std::size_t expected = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t lf = text.find('\n', start);
      ++expected;
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
    if (lines != expected) __builtin_trap();
  }
  return 0;
}
