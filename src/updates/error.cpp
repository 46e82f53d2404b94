/*
 * Expands the two code lists into parallel tables of texts and codes, ordered like the enum, so a
 * code's value is its index in both.
 */
#include "updates/error.h"

#include <array>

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

}  // namespace updates
