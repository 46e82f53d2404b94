// The one way tests read a result: its outcome text ("ok" or the failure code's text), and matchers that
// assert the exact code.
#pragma once

#include <string>

#include <gmock/gmock.h>

#include "updates/error.h"

namespace testing_support {

// "ok" for a success, otherwise the failure code's text, so a table row can hold either.
template <typename T>
[[nodiscard]] std::string outcome(const updates::Result<T>& result) {
  return result ? std::string("ok") : std::string(result.error().text());
}

// The text of a code, for comparing with `outcome`.
[[nodiscard]] inline std::string text(updates::Code code) { return std::string(updates::code_text(code)); }

// EXPECT_THAT(result, FailsWith(Code::X)): the result failed with exactly that code.
MATCHER_P(FailsWith, code, "fails with " + text(code)) {
  if (arg) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with " << arg.error().text();
  return arg.error().text() == updates::code_text(code);
}

// EXPECT_THAT(result, Succeeds()): the result holds a value.
MATCHER(Succeeds, "succeeds") {
  if (!arg) *result_listener << "which failed with " << arg.error().text();
  return arg.has_value();
}

}  // namespace testing_support
