// The patch decoder over libzstd. The library decodes a stream of frames and tolerates what this
// decoder must not: a frame without a content size, skippable frames, a dictionary id, and more frames
// or bytes after the first; so the header is read and judged here first, and the end is checked here.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to judge the header before decoding
#include "updates/staging/patch_decoder.h"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace updates::staging {

namespace {

constexpr std::size_t kChunk = 128 * 1024;

}  // namespace

void PatchDecoder::FreeContext::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

PatchDecoder::PatchDecoder(ReadInput input, std::span<const std::byte> base, std::uint64_t size,
                           unsigned window_log)
    : input_(std::move(input)),
      context_(ZSTD_createDCtx()),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(kChunk)),
      size_(size),
      window_log_(std::clamp(window_log, kMinPatchWindowLog, kMaxPatchWindowLog)) {
  // Out of memory aborts, as everywhere in this process.
  if (!context_) std::abort();
  // Both only fail for values outside the library's ranges, which the clamp above rules out; a
  // failure then would leave the decoder unchecked, so it is refused at the first read instead.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, static_cast<int>(window_log_))) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(context_.get(), base.data(), base.size()))) {
    context_.reset();
  }
}

PatchDecoder::PatchDecoder(PatchDecoder&&) noexcept = default;
PatchDecoder& PatchDecoder::operator=(PatchDecoder&&) noexcept = default;
PatchDecoder::~PatchDecoder() = default;

// Moves what is unread to the front and reads until `at_least` bytes are buffered or the input ends.
Result<void> PatchDecoder::fill(std::size_t at_least) {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (!input_ended_ && end_ < at_least) {
    const std::size_t n = TRY_VALUE(input_(std::span(buffer_.get() + end_, kChunk - end_)));
    if (n == 0) input_ended_ = true;
    end_ += n;
  }
  return {};
}

Result<void> PatchDecoder::check_header() {
  TRY(fill(ZSTD_FRAMEHEADERSIZE_MAX));
  ZSTD_frameHeader header{};
  const std::size_t needed = ZSTD_getFrameHeader(&header, buffer_.get() + begin_, end_ - begin_);
  // Not a frame, or one cut before its header ends.
  if (ZSTD_isError(needed) || needed != 0) return fail(Code::READ_FAILED);
  if (header.frameType != ZSTD_frame || header.dictID != 0) return fail(Code::READ_FAILED);
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return fail(Code::READ_FAILED);
  // The same refusal as a blob whose directory declares another size, before any byte is decoded.
  if (header.frameContentSize != size_) return fail(Code::SIZE_MISMATCH);
  if (header.windowSize > (std::uint64_t{1} << window_log_)) return fail(Code::READ_FAILED);
  header_checked_ = true;
  return {};
}

// After the frame: nothing may follow, neither in the buffer nor in the rest of the input.
Result<void> PatchDecoder::check_end() {
  if (begin_ != end_) return fail(Code::READ_FAILED);
  TRY(fill(1));
  if (end_ != 0) return fail(Code::READ_FAILED);
  finished_ = true;
  return {};
}

Result<std::size_t> PatchDecoder::read(std::span<std::byte> out) {
  if (!context_) return fail(Code::READ_FAILED);
  if (finished_) return 0;
  if (!header_checked_) TRY(check_header());
  while (!frame_ended_) {
    if (begin_ == end_) TRY(fill(1));
    ZSTD_inBuffer in{buffer_.get() + begin_, end_ - begin_, 0};
    ZSTD_outBuffer produced{out.data(), out.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(context_.get(), &produced, &in);
    if (ZSTD_isError(hint)) return fail(Code::READ_FAILED);
    begin_ += in.pos;
    // 0: the frame is decoded and flushed whole; the library has checked its content size.
    if (hint == 0) frame_ended_ = true;
    if (produced.pos > 0) return produced.pos;
    // Nothing came out, nothing went in, and nothing is left to read: the frame was cut short.
    if (!frame_ended_ && in.pos == 0 && input_ended_ && begin_ == end_) return fail(Code::READ_FAILED);
  }
  TRY(check_end());
  return 0;
}

}  // namespace updates::staging
