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
// untranslated texts, become "en-US". Empty names, names that reduce to nothing and names whose tag
// would hold anything but ASCII letters, digits and "-" are skipped.
[[nodiscard]] std::vector<std::string> language_tags(std::span<const std::string_view> locale_names);

// The page with `tags` in the attribute data-languages of its root element, separated by spaces. The
// web engine tells a page only the first language it is given; from this list the page takes the
// first one it has texts for, so "is:zh_TW" (Icelandic, which it lacks) reads Traditional Chinese
// rather than English. A page without a root element start tag is returned as it is.
[[nodiscard]] std::string page_with_languages(std::string_view page, std::span<const std::string> tags);

}  // namespace app
