/*
 * Joins, splits and compares slash-separated paths purely as text, without asking the file system,
 * so "." and ".." are ordinary components and links are not followed. Comparisons work on the
 * component lists, where repeated and trailing slashes vanish, and check the leading slash
 * separately. Returned views point into the caller's text, which must outlive them.
 */
#include "updates/path.h"

namespace updates::path {

std::string join(std::string_view directory, std::string_view name) {
  std::string out(directory);
  // An empty directory gets the slash too: "" and "a" give "/a".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<std::string> parent(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // the empty path, or the root alone
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();  // one relative component
  // Drops the whole run of slashes, so "a//b" gives "a"; if nothing is left, as with "//a", the
  // parent is the root.
  std::size_t keep = slash;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  if (keep == 0) return std::string("/");
  return std::string(path.substr(0, keep));
}

std::string_view last_component(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  // For "/" the end is 0 and the start 1, so this test also keeps the subtraction from wrapping.
  return end > start ? path.substr(start, end - start) : std::string_view();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Skips the empty pieces that leading, doubled or trailing slashes produce.
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  // The component lists of "/a" and "a" are equal, so only this test separates them.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

bool has_prefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with('/') != prefix.starts_with('/')) return false;
  const auto whole = components(path);
  const auto head = components(prefix);
  if (head.size() > whole.size()) return false;
  // Whole components are compared, so "/a/b" is a prefix of "/a/b/c" but not of "/a/bc".
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (whole[i] != head[i]) return false;
  }
  return true;
}

bool is_normal_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_nul(name);
}

}  // namespace updates::path
