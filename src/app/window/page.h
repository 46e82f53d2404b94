// The built-in page of the update window: one UTF-8 HTML document with its style sheet, script and icon
// inline, assembled at build time from src/app/window/page.
#pragma once

#include <string_view>

namespace app {

[[nodiscard]] std::string_view page_html();

}  // namespace app
