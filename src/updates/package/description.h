// The update description: what a release is, decoded strictly and validated before anything acts on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "updates/error.h"

namespace updates::package {

struct File {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  bool reuse = false;
};

struct Directory {
  std::string path;
};

struct Symlink {
  std::string path;
  std::string target;
};

using Entry = std::variant<File, Directory, Symlink>;

// The path of any entry.
[[nodiscard]] const std::string& entry_path(const Entry& entry);

struct Archive {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Description {
  std::uint32_t schema = 0;
  std::string productId;
  std::string target;
  std::string channel;
  std::vector<std::string> fromVersions;
  std::string version;
  std::string releaseId;
  Archive archive;
  std::vector<Entry> files;
  std::vector<std::string> removals;

  // Strict decoding of a payload text. Every declared member exactly once, nothing undeclared,
  // integers non-negative without sign, fraction or exponent, only white space after the object.
  // Fails with UPDATE_MANIFEST_INVALID.
  [[nodiscard]] static Result<Description> decode(std::string_view payload);

  // Whether this description may be acted on for the given product, platform, channel, installed
  // version and expected target version. Pure; the first failing check decides the code.
  [[nodiscard]] Result<void> validate(std::string_view product_id, std::string_view target,
                                      std::string_view channel, std::string_view current_version,
                                      std::string_view version) const;
};

// The four written forms of a UUID a description may hold: 32 hexadecimal digits, hyphenated,
// hyphenated in braces, or a "urn:uuid:" URN; digits of either case.
[[nodiscard]] bool is_uuid(std::string_view text);

}  // namespace updates::package
