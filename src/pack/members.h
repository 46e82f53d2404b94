// How the release tool reads a bundle's files: what the release file and the description record of a
// regular file, and the one way to reach a member so that the tool reads exactly what the updater
// will. Private to src/pack/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pack/pack.h"
#include "platform/fd.h"

namespace pack {

// What the release file and the description record of one regular file.
struct FileFacts {
  std::uint64_t size = 0;
  std::string sha256;       // 64 lower-case hexadecimal digits
  bool executable = false;  // any execute bit set, as the updater counts it
};

// Opens `relative` below `root` the way the updater reads a reused file: through real directories
// only, a regular file, no link followed. The message names the path and the updater's failure code.
[[nodiscard]] Outcome<platform::UniqueFd> open_member(const std::string& root, std::string_view relative);

// The facts of the open regular file `fd`, read from its current offset to its end, streamed so a large
// release costs constant memory. `path` only names the file in messages.
[[nodiscard]] Outcome<FileFacts> read_facts(int fd, const std::string& path);

// The facts of the regular file at `path`. A link in the last component is refused rather than
// followed, and a named pipe cannot hold the open.
[[nodiscard]] Outcome<FileFacts> file_facts(const std::string& path);

// "`what`: " and the system's text for `error`.
[[nodiscard]] std::string system_message(const std::string& what, const platform::SysError& error);

}  // namespace pack
