// The release tool's blob archive: the ZIP file that carries every file content of a release that the
// installed bundle cannot supply, each distinct content once, named "blobs/" + its SHA-256.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack.h"
#include "updates/package/description.h"

namespace pack {

// Writes the blob archive for `description_text` (a description of `bundle`) to `archive_path`, which
// must not exist: one entry per distinct digest of the files not marked for reuse, read from `bundle`
// through real directories only and proven against the description's size and digest while they are
// written. Each blob is deflated unless that does not make it smaller, then stored; ZIP64 records
// appear where sizes, offsets or the entry count need them. Entries carry no time and no owner, so
// the same release always gives the same bytes. On failure nothing is left at `archive_path`.
//
// With old bundles, files they do not hold may travel as patches against them instead (pack/delta.h):
// the archive then also holds the index "patches.json" (deflated) and each patch (stored: zstd output
// does not deflate), and leaves out the whole contents the patches deliver.
struct ArchiveOptions {
  std::vector<std::string> oldBundles;  // none: no patches, the archive of whole contents only
  int deltaLevel = 19;
  // When given, receives how many patches went in and what they saved.
  struct DeltaReport* report = nullptr;
  // When given, called now and then with the share written so far, from 0 to 1.
  std::function<void(double)> progress;
};
struct DeltaReport {
  std::size_t patches = 0;
  std::size_t omitted = 0;       // whole contents left out
  std::uint64_t wholeBytes = 0;  // what those would have taken
  std::uint64_t patchBytes = 0;  // what their patches take
  std::string skipped;           // why none were made, when so
};
[[nodiscard]] Outcome<void> write_archive(const std::string& bundle, std::string_view description_text,
                                          const std::string& archive_path, const ArchiveOptions& options = {});

// How many bytes `bytes` take deflated as the archive deflates a blob.
[[nodiscard]] std::uint64_t deflated_size(std::string_view bytes);

// The size and SHA-256 of an archive file, for the description's archive record.
struct ArchiveFacts {
  std::uint64_t size = 0;
  std::string sha256;
};
[[nodiscard]] Outcome<ArchiveFacts> archive_facts(const std::string& archive_path);

// Proves with the updater's own reader that the archive at `archive_path` is the one `description`
// records (size and digest) and holds exactly the blobs it needs. Catches an archive written before a
// file of the bundle changed, or one of another release.
[[nodiscard]] Outcome<void> check_archive(const updates::package::Description& description,
                                          const std::string& archive_path);

}  // namespace pack
