// Listing and removing the scratch trees that the proofs and the benchmarks build, with plain system
// calls: never through the platform layer, whose calls the proofs record and fail, and never following
// a link. Header-only and free of the test framework, so a benchmark can include it too.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scratch_tree {

// The names in `dir` but "." and "..", sorted; nullopt when it cannot be listed.
inline std::optional<std::vector<std::string>> list(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `path` and everything below it, as far as it can; a link is removed, never followed.
inline void remove(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& name : list(path).value_or(std::vector<std::string>{})) remove(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace scratch_tree
