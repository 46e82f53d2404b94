// The languages the page is offered, in the user's order of preference: the desktop's locale names
// turned into the language tags a web view takes. The shell reads the names (the desktop's order is
// LANGUAGE, LC_ALL, LC_MESSAGES, LANG); this file only translates them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Each locale name as a language tag, in the order given, each tag once: "zh_TW.UTF-8" becomes
// "zh-TW" (the codeset and any "@modifier" dropped, "_" becoming "-"), and "C" or "POSIX", the
// untranslated texts, become "en-US". Empty names, and names that reduce to nothing, are skipped.
[[nodiscard]] std::vector<std::string> language_tags(std::span<const std::string_view> locale_names);

}  // namespace app
