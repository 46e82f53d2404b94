// Path helpers on byte strings: joining, lexical parents and component-wise comparison. They only look
// at the text; nothing here touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates::path {

// `directory` and `name` with exactly one "/" between them ("" + name is "/name").
[[nodiscard]] std::string join(std::string_view directory, std::string_view name);

// Whether the text holds a NUL byte (the system would read such a path as a shorter one).
[[nodiscard]] bool has_nul(std::string_view path);

// The lexical parent: the last component dropped, trailing and repeated separators ignored. "" (the
// current directory) for a single relative component; nullopt for the root alone and the empty path.
[[nodiscard]] std::optional<std::string> parent(std::string_view path);

// The last component, trailing separators ignored; empty for the root and the empty path.
[[nodiscard]] std::string_view last_component(std::string_view path);

// The non-empty components of a path ("/a//b/" gives a, b).
[[nodiscard]] std::vector<std::string_view> components(std::string_view path);

// Equal as paths: repeated and trailing separators make no difference, a leading one does.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// Whether `prefix` names `path` itself or a directory above it, compared component by component (so
// "/Volumes" is not a prefix of "/VolumesX").
[[nodiscard]] bool has_prefix(std::string_view path, std::string_view prefix);

// A normal name: not empty, not "." or "..", no "/" and no NUL.
[[nodiscard]] bool is_normal_name(std::string_view name);

}  // namespace updates::path
