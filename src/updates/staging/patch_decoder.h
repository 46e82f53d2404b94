// Decoding one patch: a zstd frame made against the installed file it names (its base), turned back
// into the new file's bytes one chunk at a time. The patch is read through `ReadInput` and the base is
// referenced in place, never copied; the decoder's own memory is its window, at most the new file's
// size (the frame must declare it).
//
// A patch is refused unless it is exactly one zstd frame (no skippable frame, no dictionary id) that
// declares the entry's size as its content size, whose window is at most what the archive's index
// names and never above 2 GiB, and after which nothing follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "updates/error.h"

struct ZSTD_DCtx_s;

namespace updates::staging {

// The largest window a patch may ask for: 2^31 bytes, zstd's own limit on 64-bit systems.
inline constexpr unsigned kMaxPatchWindowLog = 31;
// The smallest window zstd knows.
inline constexpr unsigned kMinPatchWindowLog = 10;

// Reads patch bytes into the span: how many, 0 at the end.
using ReadInput = std::function<Result<std::size_t>(std::span<std::byte>)>;

class PatchDecoder {
 public:
  // `base` must stay valid and unchanged while the decoder lives. `window_log` is the window the
  // index names; the decoder refuses a frame that needs more (and more than kMaxPatchWindowLog).
  PatchDecoder(ReadInput input, std::span<const std::byte> base, std::uint64_t size, unsigned window_log);
  PatchDecoder(PatchDecoder&&) noexcept;
  PatchDecoder& operator=(PatchDecoder&&) noexcept;
  ~PatchDecoder();

  // Up to `out.size()` decoded bytes; 0 once the frame has ended and nothing follows it.
  // UPDATE_SIZE_MISMATCH when the frame declares another content size than the entry's;
  // UPDATE_READ_FAILED for everything else that is not one sound frame (damage, truncation, a window
  // too large, a dictionary id, a second frame, trailing bytes) and the input's own failures.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out);

 private:
  struct FreeContext {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  [[nodiscard]] Result<void> fill(std::size_t at_least);
  [[nodiscard]] Result<void> check_header();
  [[nodiscard]] Result<void> check_end();

  ReadInput input_;
  std::unique_ptr<ZSTD_DCtx_s, FreeContext> context_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t begin_ = 0;  // unread input is buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool input_ended_ = false;
  bool header_checked_ = false;
  bool frame_ended_ = false;
  bool finished_ = false;
  std::uint64_t size_;
  unsigned window_log_;
};

}  // namespace updates::staging
