/*
 * Derives the work directory's name from a bundle path and decides which names count as bundle
 * names.
 */
#include "updates/macos/work_directory.h"

#include "updates/catalog/digests.h"
#include "updates/path.h"

namespace updates::macos {

std::string work_directory_name(std::string_view destination) {
  return std::string(kWorkPrefix) + catalog::hash(destination).substr(0, 16);
}

bool is_bundle_name(std::string_view name) {
  if (!path::is_normal_name(name)) return false;
  const auto dot = name.rfind('.');
  // The last dot counts, so "a.b.app" passes, while ".app" is refused because its only dot comes
  // first.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "app";
}

}  // namespace updates::macos
