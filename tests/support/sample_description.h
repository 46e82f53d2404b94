// The update description that the package tests and the package benchmark build on: release 1.5.0
// for darwin-arm64 over 1.4.0 and 1.4.1, with the entries each of them chooses. Header-only and free of
// the test framework, so a benchmark can include it too.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace sample_description {

// Keeps members in the order written, as the release tool writes them.
using Json = nlohmann::ordered_json;

inline Json file(const std::string& path, std::uint64_t size, const std::string& sha256, bool reuse,
                 bool executable) {
  return {{"kind", "file"},    {"path", path},             {"size", size},
          {"sha256", sha256}, {"executable", executable}, {"reuse", reuse}};
}
inline Json directory(const std::string& path) { return {{"kind", "directory"}, {"path", path}}; }
inline Json link(const std::string& path, const std::string& target) {
  return {{"kind", "symlink"}, {"path", path}, {"target", target}};
}

// The description of release 1.5.0 of `product` holding `files` and removing `removals`, its archive
// of 52,311 bytes with the digest `archive_sha256`.
inline Json description(const std::string& product, Json files, Json removals, const std::string& archive_sha256) {
  return {
      {"schema", 1},
      {"productId", product},
      {"target", "darwin-arm64"},
      {"channel", "stable"},
      {"fromVersions", {"1.4.0", "1.4.1"}},
      {"version", "1.5.0"},
      {"releaseId", "00000000-0000-4000-8000-000000000002"},
      {"archive", {{"url", "https://updates.example.com/1.5.0/update.zip"}, {"size", 52311}, {"sha256", archive_sha256}}},
      {"files", std::move(files)},
      {"removals", std::move(removals)},
  };
}

}  // namespace sample_description
