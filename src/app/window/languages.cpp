#include "app/window/languages.h"

#include <algorithm>

namespace app {

namespace {

// "language[_territory][.codeset][@modifier]" without its codeset and modifier, "_" as "-".
std::string tag_of(std::string_view name) {
  if (name == "C" || name == "POSIX" || name.starts_with("C.")) return "en-US";
  name = name.substr(0, name.find_first_of(".@"));
  std::string tag(name);
  std::ranges::replace(tag, '_', '-');
  return tag;
}

}  // namespace

std::vector<std::string> language_tags(std::span<const std::string_view> locale_names) {
  std::vector<std::string> tags;
  for (const std::string_view name : locale_names) {
    std::string tag = tag_of(name);
    if (tag.empty() || std::ranges::find(tags, tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace app
