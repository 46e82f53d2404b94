// The release tool's blob archive: the ZIP file that carries every file content of a release that the
// installed bundle cannot supply, each distinct content once, named "blobs/" + its SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pack/pack.h"

namespace pack {

// Writes the blob archive for `description_text` (a description of `bundle`) to `archive_path`, which
// must not exist: one entry per distinct digest of the files not marked for reuse, read from `bundle`
// through real directories only and proven against the description's size and digest while they are
// written. Each blob is deflated unless that does not make it smaller, then stored; ZIP64 records
// appear where sizes, offsets or the entry count need them. Entries carry no time and no owner, so
// the same release always gives the same bytes. On failure nothing is left at `archive_path`.
[[nodiscard]] Outcome<void> write_archive(const std::string& bundle, std::string_view description_text,
                                          const std::string& archive_path);

// The size and SHA-256 of an archive file, for the description's archive record.
struct ArchiveFacts {
  std::uint64_t size = 0;
  std::string sha256;
};
[[nodiscard]] Outcome<ArchiveFacts> archive_facts(const std::string& archive_path);

}  // namespace pack
