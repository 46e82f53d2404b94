#include "updates/error.h"

#include <array>
#include <atomic>

namespace updates {
namespace {

// Swapping the two lists here would give codes the wrong texts.
constexpr std::array kTexts = {
#define ORVANDELLE_TEXT_ROW(name, text) std::string_view(text),
    ORVANDELLE_UPDATE_CODES(ORVANDELLE_TEXT_ROW) ORVANDELLE_PLAIN_CODES(ORVANDELLE_TEXT_ROW)
#undef ORVANDELLE_TEXT_ROW
};

constexpr std::array kCodes = {
#define ORVANDELLE_CODE_ROW(name, text) Code::name,
    ORVANDELLE_UPDATE_CODES(ORVANDELLE_CODE_ROW) ORVANDELLE_PLAIN_CODES(ORVANDELLE_CODE_ROW)
#undef ORVANDELLE_CODE_ROW
};

}  // namespace

std::string_view code_text(Code code) { return kTexts[static_cast<std::size_t>(code)]; }

std::span<const Code> all_codes() { return kCodes; }

namespace {

// The causes of the most recent failures of this thread, by number. A failure is logged right after it
// ends its flow, so a few suffice; a cause pushed out by later ones is forgotten, never mistaken.
constexpr std::size_t kCauses = 16;
struct Cause {
  std::uint32_t number = 0;
  platform::FailedCall call;
};
thread_local std::array<Cause, kCauses> t_causes;
// Numbers are unique across threads, so one thread never finds another's cause under a number.
std::atomic<std::uint32_t> g_next_cause{1};

}  // namespace

UpdateError caused(Code code, const platform::SysError& error) {
  UpdateError made(code);
  if (error.call == nullptr) return made;
  std::uint32_t number = g_next_cause.fetch_add(1, std::memory_order_relaxed);
  if (number == 0) number = g_next_cause.fetch_add(1, std::memory_order_relaxed);  // 0 stands for none
  t_causes[number % kCauses] = Cause{number, *error.call};
  made.cause_ = number;
  return made;
}

UpdateError caused(Code code, UpdateError from) {
  UpdateError made(code);
  made.cause_ = from.cause_;
  return made;
}

std::optional<platform::FailedCall> cause_of(UpdateError error) {
  if (error.cause_ == 0) return std::nullopt;
  const Cause& cause = t_causes[error.cause_ % kCauses];
  if (cause.number != error.cause_) return std::nullopt;
  return cause.call;
}

}  // namespace updates
