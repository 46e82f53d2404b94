// The patch decoder over hostile patch blobs. A patch is only decoded once the archive that holds it
// matched the signed description, but that digest is whatever the release pipeline computed: the
// decoder must hold for any bytes (a window above the cap, a content size that is not the entry's, two
// frames, trailing bytes, a dictionary id, truncation). The input is one byte of named window (10 plus
// its value, so past the cap too), four bytes of expected size (little-endian, below 1 MiB), then the
// patch; the base is a fixed run of text, as the seeds were made against.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "updates/staging/patch_decoder.h"

namespace staging = updates::staging;

namespace {

const std::string& base() {
  static const std::string text = [] {
    std::string made;
    for (int i = 0; made.size() < 20000; ++i) made += "base line " + std::to_string(i % 97) + " of the installed file\n";
    return made;
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const unsigned window_log = 10u + data[0];
  const std::uint64_t expected = (std::uint64_t{data[1]} | std::uint64_t{data[2]} << 8 | std::uint64_t{data[3]} << 16 |
                                  std::uint64_t{data[4]} << 24) % (1u << 20);
  const std::span<const std::uint8_t> patch(data + 5, size - 5);
  std::size_t offset = 0;
  staging::PatchDecoder decoder(
      [&](std::span<std::byte> chunk) -> updates::Result<std::size_t> {
        // Uneven reads, so a header or a frame's end falls across them.
        const std::size_t n = std::min({chunk.size(), patch.size() - offset, std::size_t{1} + offset % 61});
        std::memcpy(chunk.data(), patch.data() + offset, n);
        offset += n;
        return n;
      },
      std::as_bytes(std::span(base().data(), base().size())), expected, window_log);
  std::byte out[8192];
  std::uint64_t total = 0;
  for (;;) {
    auto n = decoder.read(out);
    if (!n) {
      const auto code = n.error().code();
      if (code != updates::Code::READ_FAILED && code != updates::Code::SIZE_MISMATCH) std::abort();
      return 0;
    }
    if (*n == 0) break;
    total += *n;
    // Never more than the entry's size, whatever the frame says.
    if (total > expected) std::abort();
  }
  // A frame accepted whole is exactly the entry's size, and the whole input was read.
  if (total != expected || offset != patch.size()) std::abort();
  return 0;
}
