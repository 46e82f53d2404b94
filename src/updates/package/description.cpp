#include "updates/package/description.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "updates/catalog/digests.h"
#include "updates/catalog/url.h"
#include "updates/catalog/versions.h"
#include "updates/json.h"
#include "updates/staging/paths.h"
#include "updates/text.h"

namespace updates::package {

const std::string& entry_path(const Entry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.path; }, entry);
}

// ---- Strict decoding -----------------------------------------------------------------------------

namespace {

// A string that the description keeps. The parser grows its buffer by doubling, so a moved-out text
// can hold twice the bytes it needs; trimming it first keeps a large description near the size of its
// text.
std::function<bool(json::Scalar&&)> to_kept_string(std::string& out) {
  return [&out](json::Scalar&& s) {
    if (s.kind != json::Scalar::Kind::STRING) return false;
    s.text.shrink_to_fit();
    out = std::move(s.text);
    return true;
  };
}

// One element of "files". Member order is free, so "kind" may arrive last: the members are collected
// first and the variant is built when the object closes. A member that belongs to another kind refuses
// the document there. One frame serves every element of the array (reset between elements), and no
// document tree is built: each string goes from the parser straight into its entry.
class EntryFrame final : public json::Frame {
 public:
  explicit EntryFrame(std::vector<Entry>& out)
      : out_(out),
        record_({
            {"kind", true, json::to_string(kind_), {}},
            {"path", true, to_kept_string(path_), {}},
            {"size", false, json::to_u64(size_), {}},
            {"sha256", false, to_kept_string(sha256_), {}},
            {"executable", false, json::to_bool(executable_), {}},
            {"reuse", false, json::to_bool(reuse_), {}},
            {"target", false, to_kept_string(target_), {}},
        }) {}

  EntryFrame(const EntryFrame&) = delete;
  EntryFrame& operator=(const EntryFrame&) = delete;

  void reset() { record_.reset(); }

  bool scalar(json::Scalar&& value) override { return record_.scalar(std::move(value)); }
  Frame* open(bool is_object) override { return record_.open(is_object); }
  bool key(std::string&& name) override { return record_.key(std::move(name)); }

  bool close() override {
    if (!record_.close()) return false;  // "kind" or "path" missing
    const bool file_members = record_.seen(kSize) || record_.seen(kSha256) || record_.seen(kExecutable) ||
                              record_.seen(kReuse);
    const bool all_file_members = record_.seen(kSize) && record_.seen(kSha256) && record_.seen(kExecutable) &&
                                  record_.seen(kReuse);
    if (kind_ == "file") {
      if (!all_file_members || record_.seen(kTarget)) return false;
      out_.emplace_back(File{std::move(path_), size_, std::move(sha256_), executable_, reuse_});
    } else if (kind_ == "directory") {
      if (file_members || record_.seen(kTarget)) return false;
      out_.emplace_back(Directory{std::move(path_)});
    } else if (kind_ == "symlink") {
      if (file_members || !record_.seen(kTarget)) return false;
      out_.emplace_back(Symlink{std::move(path_), std::move(target_)});
    } else {
      return false;
    }
    return true;
  }

 private:
  // Indices of the members in declaration order.
  static constexpr std::size_t kSize = 2, kSha256 = 3, kExecutable = 4, kReuse = 5, kTarget = 6;

  std::vector<Entry>& out_;
  std::string kind_;
  std::string path_;
  std::uint64_t size_ = 0;
  std::string sha256_;
  bool executable_ = false;
  bool reuse_ = false;
  std::string target_;
  json::RecordFrame record_;  // last: its setters refer to the fields above
};

// Array elements that must be strings, appended to `out`.
std::function<bool(json::Scalar&&)> append_string(std::vector<std::string>& out) {
  return [&out](json::Scalar&& s) {
    if (s.kind != json::Scalar::Kind::STRING) return false;
    s.text.shrink_to_fit();
    out.push_back(std::move(s.text));
    return true;
  };
}

// A member whose value must be an object read by `frame`; an array there is refused.
std::function<json::Frame*(bool)> opens_object(json::Frame& frame) {
  return [&frame](bool is_object) -> json::Frame* { return is_object ? &frame : nullptr; };
}

// A member whose value must be an array read by `frame`; an object there is refused.
std::function<json::Frame*(bool)> opens_array(json::Frame& frame) {
  return [&frame](bool is_object) -> json::Frame* { return is_object ? nullptr : &frame; };
}

// Validation accepts no more entries than this, so a larger reservation would only waste memory.
constexpr std::size_t kMaxReservedEntries = 150'001;

}  // namespace

Result<Description> Description::decode(std::string_view payload) {
  Description d;
  json::RecordFrame archive({
      {"url", true, json::to_string(d.archive.url), {}},
      {"size", true, json::to_u64(d.archive.size), {}},
      {"sha256", true, json::to_string(d.archive.sha256), {}},
  });
  json::ArrayFrame from_versions(append_string(d.fromVersions), {});
  json::ArrayFrame removals(append_string(d.removals), {});
  EntryFrame entry(d.files);
  json::ArrayFrame files({}, [&entry](bool is_object) -> json::Frame* {
    if (!is_object) return nullptr;
    entry.reset();
    return &entry;
  });
  json::RecordFrame description({
      {"schema", true, json::to_u32(d.schema), {}},
      {"productId", true, json::to_string(d.productId), {}},
      {"target", true, json::to_string(d.target), {}},
      {"channel", true, json::to_string(d.channel), {}},
      {"fromVersions", true, {}, opens_array(from_versions)},
      {"version", true, json::to_string(d.version), {}},
      {"releaseId", true, json::to_string(d.releaseId), {}},
      {"archive", true, {}, opens_object(archive)},
      {"files", true, {}, opens_array(files)},
      {"removals", true, {}, opens_array(removals)},
  });
  json::TopFrame top(opens_object(description));
  // The parser takes a NUL byte for the end of its input and would ignore whatever follows it. No NUL
  // can stand anywhere in a valid JSON text (inside strings it must be escaped), so refusing every one
  // keeps "only white space after the object" true.
  if (payload.find('\0') != std::string_view::npos) return fail(Code::MANIFEST_INVALID);
  // Every entry is an object and takes at least 30 bytes of text, so this bounds the entry count from
  // above without a second parse; reserving it spares the list's growth copies on a large description.
  const auto objects = static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '{'));
  d.files.reserve(std::min({objects, payload.size() / 30, kMaxReservedEntries}));
  if (!json::decode(payload, top)) return fail(Code::MANIFEST_INVALID);
  return d;
}

// ---- Validation ----------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kMaxTotalSize = 100'000'000'000;
constexpr std::size_t kMaxFromVersions = 256;
constexpr std::size_t kMaxFiles = 150'000;
constexpr std::size_t kMaxRemovals = 150'000;
// Paths a chain may visit: the link's own resolution and at most 64 further links.
constexpr std::size_t kMaxLinkPaths = 65;

// What a target demands of its bundle.
struct TargetRules {
  std::string_view name;
  std::string_view resources;   // prefix of the release files
  std::string_view executable;  // the main executable
  bool contents_root;           // every path is "Contents" or below it
  bool links_allowed;
};

constexpr std::array<TargetRules, 2> kTargets{{
    {"darwin-arm64", "Contents/Resources/", "Contents/MacOS/Orvandelle", true, true},
    {"win32-x64", "resources/", "Orvandelle.exe", false, false},
}};

constexpr std::array<std::string_view, 3> kReleaseFiles{"app.asar", "release-integrity.json",
                                                        "release-integrity.json.minisig"};

// Removing these would break the installation or its identity, so no release may list them.
constexpr std::array<std::string_view, 2> kProtectedRemovals{"Uninstall.exe", ".orvandelle-install-id"};

bool is_hex(char c) { return text::is_hex(std::string_view(&c, 1)); }

// 8-4-4-4-12 hexadecimal digits of either case.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Full Unicode lower-case mapping (root locale, so no Turkish or Lithuanian special rules), UTF-8 in and
// out, one code point at a time. A file system that ignores case folds each character on its own, so no
// context rule applies: whole-string lower-casing would map a final capital sigma to "ς" and an inner one
// to "σ", letting "ΑΣ" and "ασ" pass as different names of what is one file there.
class LowerCase {
 public:
  // nullopt when `text` is not UTF-8.
  std::optional<std::string> operator()(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x80) {
        // Below U+0080 the full mapping is the ASCII one; almost every bundle path takes only this road.
        out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
        ++i;
        continue;
      }
      const long code_point = text::next_code_point(text, i);
      if (code_point < 0 || !append_lower(static_cast<UChar32>(code_point), out)) return std::nullopt;
    }
    return out;
  }

 private:
  // Appends the full lower-case mapping of one code point (which may be several code points long).
  static bool append_lower(UChar32 code_point, std::string& out) {
    UChar single[2];
    int32_t single_length = 0;
    U16_APPEND_UNSAFE(single, single_length, code_point);
    UChar lowered[8];  // full mappings are at most three code points
    UErrorCode status = U_ZERO_ERROR;
    const int32_t lowered_length = u_strToLower(lowered, 8, single, single_length, "", &status);
    if (U_FAILURE(status)) return false;
    char utf8[32];
    int32_t utf8_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8, sizeof utf8, &utf8_length, lowered, lowered_length, &status);
    if (U_FAILURE(status)) return false;
    out.append(utf8, static_cast<std::size_t>(utf8_length));
    return true;
  }
};

// Every entry under its exact path; keys view the description's own strings.
using EntryMap = std::map<std::string_view, const Entry*, std::less<>>;

// Follows a link through the new tree until it reaches a file or directory that is listed. Each chain
// is bounded by its visited set, so a cycle or an endless chain of links ends with UPDATE_LINK_CYCLE.
Result<void> check_link(const Symlink& link, const EntryMap& entries) {
  std::string current = TRY_VALUE(staging::resolve_link(link.path, link.target));
  std::set<std::string, std::less<>> visited;
  for (;;) {
    if (!visited.insert(current).second) return fail(Code::LINK_CYCLE);
    // Walk the prefixes c1, c1/c2, ... of the path: a link on the way redirects the rest of it.
    std::optional<std::string> next;
    std::size_t start = 0;
    while (!next) {
      const std::size_t slash = current.find('/', start);
      const bool last = slash == std::string::npos;
      const auto found = entries.find(std::string_view(current).substr(0, last ? current.size() : slash));
      if (found == entries.end()) return fail(Code::LINK_TARGET_MISSING);
      const Entry& entry = *found->second;
      if (std::holds_alternative<Directory>(entry)) {
        if (last) return {};
        start = slash + 1;
      } else if (std::holds_alternative<File>(entry)) {
        if (last) return {};
        return fail(Code::LINK_TARGET_MISSING);  // a path inside a file
      } else {
        const auto& via = std::get<Symlink>(entry);
        std::string resolved = TRY_VALUE(staging::resolve_link(via.path, via.target));
        if (!last) {
          resolved.push_back('/');
          resolved.append(current, slash + 1);
        }
        next = std::move(resolved);
      }
    }
    if (visited.size() >= kMaxLinkPaths) return fail(Code::LINK_CYCLE);
    current = std::move(*next);
  }
}

}  // namespace

Result<void> Description::validate(std::string_view product_id, std::string_view target_arg,
                                   std::string_view channel_arg, std::string_view current_version,
                                   std::string_view version_arg) const {
  // Identity.
  if (schema != 1 || productId != product_id || !is_uuid(productId)) return fail(Code::IDENTITY_MISMATCH);
  const auto rules = std::find_if(kTargets.begin(), kTargets.end(), [&](const auto& r) { return r.name == target; });
  if (target != target_arg || rules == kTargets.end()) return fail(Code::IDENTITY_MISMATCH);
  if (channel != channel_arg || (channel != "beta" && channel != "stable")) return fail(Code::IDENTITY_MISMATCH);
  if (version != version_arg || !is_uuid(releaseId)) return fail(Code::IDENTITY_MISMATCH);

  const auto new_order = TRY_VALUE(catalog::version_order(version));
  const auto current_order = TRY_VALUE(catalog::version_order(current_version));
  if (!(current_order < new_order)) return fail(Code::IDENTITY_MISMATCH);

  const auto parsed = TRY_VALUE(catalog::version(version));
  if (parsed.beta != (channel == "beta")) return fail(Code::IDENTITY_MISMATCH);

  // Base versions.
  if (fromVersions.empty() || fromVersions.size() > kMaxFromVersions) return fail(Code::BASE_INVALID);
  std::set<std::string_view> bases;
  for (const std::string& base : fromVersions) {
    if (!bases.insert(base).second) return fail(Code::BASE_INVALID);
    const auto base_order = TRY_VALUE(catalog::version_order(base));
    if (!(base_order < new_order)) return fail(Code::BASE_INVALID);
  }
  if (!bases.contains(current_version)) return fail(Code::BASE_UNSUPPORTED);

  // Archive.
  const auto url = TRY_VALUE(catalog::https(archive.url));
  if (url.query) return fail(Code::ARCHIVE_INVALID);  // even an empty one
  if (archive.size < 1 || archive.size > kMaxTotalSize || !catalog::is_digest_text(archive.sha256)) {
    return fail(Code::ARCHIVE_INVALID);
  }

  // Entries, first pass: shape of every path, and the maps the later checks look things up in.
  if (files.empty() || files.size() > kMaxFiles) return fail(Code::FILES_INVALID);
  LowerCase lower_case;
  EntryMap entries;
  std::set<std::string, std::less<>> lower_entries;
  std::uint64_t total = 0;
  for (const Entry& entry : files) {
    const std::string& path = entry_path(entry);
    if (!staging::valid_relative_path(path)) return fail(Code::PATH_INVALID);
    // Paths that differ only in letter case would collide on a case-insensitive file system.
    auto lower = lower_case(path);
    if (!lower || !lower_entries.insert(std::move(*lower)).second) return fail(Code::PATH_INVALID);
    entries.emplace(path, &entry);
    if (rules->contents_root && path != "Contents" && !path.starts_with("Contents/")) {
      return fail(Code::BUNDLE_INVALID);
    }
    if (const auto* file = std::get_if<File>(&entry)) {
      if (__builtin_add_overflow(total, file->size, &total) || total > kMaxTotalSize) {
        return fail(Code::SIZE_INVALID);
      }
      if (!catalog::is_digest_text(file->sha256)) return fail(Code::SIZE_INVALID);
    } else if (std::holds_alternative<Symlink>(entry) && !rules->links_allowed) {
      return fail(Code::LINK_INVALID);
    }
  }

  // Removals.
  if (removals.size() > kMaxRemovals) return fail(Code::REMOVALS_INVALID);
  std::set<std::string, std::less<>> lower_removals;
  for (const std::string& removal : removals) {
    if (!staging::valid_relative_path(removal)) return fail(Code::REMOVALS_INVALID);
    auto lower = lower_case(removal);
    if (!lower || lower_entries.contains(*lower)) return fail(Code::REMOVALS_INVALID);
    if (!lower_removals.insert(std::move(*lower)).second) return fail(Code::REMOVALS_INVALID);
    if (std::find(kProtectedRemovals.begin(), kProtectedRemovals.end(), removal) != kProtectedRemovals.end()) {
      return fail(Code::REMOVALS_INVALID);
    }
  }

  // Entries, second pass: the tree is closed (every ancestor a listed directory) and every link leads
  // to a listed entry. The whole list is known now, so entries may appear in any order.
  for (const Entry& entry : files) {
    const std::string_view path = entry_path(entry);
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const auto parent = entries.find(path.substr(0, slash));
      if (parent == entries.end() || !std::holds_alternative<Directory>(*parent->second)) {
        return fail(Code::PARENT_INVALID);
      }
    }
    if (const auto* link = std::get_if<Symlink>(&entry)) TRY(check_link(*link, entries));
  }

  // Required files: the release files the installed bundle will be checked against later, unchanged
  // from the archive, and the executable that gets launched.
  for (const std::string_view name : kReleaseFiles) {
    std::string path(rules->resources);
    path += name;
    const auto found = entries.find(path);
    const File* file = found == entries.end() ? nullptr : std::get_if<File>(found->second);
    if (file == nullptr || file->reuse) return fail(Code::RELEASE_FILES_MISSING);
  }
  const auto executable = entries.find(rules->executable);
  if (executable == entries.end() || !std::holds_alternative<File>(*executable->second)) {
    return fail(Code::EXECUTABLE_MISSING);
  }
  return {};
}

bool is_uuid(std::string_view text) {
  if (text.size() == 32) return text::is_hex(text);
  if (text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  return is_hyphenated_uuid(text);
}

}  // namespace updates::package
