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

// What a language tag is made of; nothing else may reach the engine or the page's markup.
bool is_tag(std::string_view tag) {
  return !tag.empty() && std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::vector<std::string> language_tags(std::span<const std::string_view> locale_names) {
  std::vector<std::string> tags;
  for (const std::string_view name : locale_names) {
    std::string tag = tag_of(name);
    if (!is_tag(tag) || std::ranges::find(tags, tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::string page_with_languages(std::string_view page, std::span<const std::string> tags) {
  constexpr std::string_view kRoot = "<html";
  const auto at = page.find(kRoot);
  if (at == std::string_view::npos) return std::string(page);
  std::string list;
  for (const std::string& tag : tags) {
    // Only tags may stand inside the quotes; language_tags gives nothing else.
    if (!is_tag(tag)) continue;
    if (!list.empty()) list += ' ';
    list += tag;
  }
  std::string out(page.substr(0, at + kRoot.size()));
  out += " data-languages=\"" + list + "\"";
  out += page.substr(at + kRoot.size());
  return out;
}

}  // namespace app
