#include "updates/staging/tree.h"

#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <variant>

#include "platform/directory.h"
#include "platform/files.h"
#include "updates/path.h"
#include "updates/staging/file_check.h"
#include "updates/staging/paths.h"
#include "updates/text.h"

namespace updates::staging {

namespace {

constexpr unsigned kExecuteBits = 0111;
constexpr unsigned kSpecialBits = 07000;

Result<void> verify_directory(const std::string& root, const package::Directory& entry) {
  const std::string member = TRY_VALUE(anchored(root, entry.path));
  auto st = platform::status(member, platform::Follow::NO);
  if (!st || st->type != platform::FileType::DIRECTORY) return fail(Code::DIRECTORY_MISSING);
  return {};
}

Result<void> verify_symlink(const std::string& root, const package::Symlink& entry) {
  const std::size_t slash = entry.path.rfind('/');
  // A link directly in the bundle's top directory is refused.
  if (slash == std::string::npos) return fail(Code::LINK_INVALID);
  // The parent is anchored and the name appended, because anchoring the whole path would refuse the
  // very link being checked. The whole path is held to the path rule first, so the appended name
  // cannot be "..", hold a NUL or otherwise step outside what anchoring would have allowed.
  if (!valid_relative_path(entry.path)) return fail(Code::PATH_INVALID);
  const std::string parent = TRY_VALUE(anchored(root, std::string_view(entry.path).substr(0, slash)));
  auto content = platform::read_link(path::join(parent, entry.path.substr(slash + 1)));
  if (!content || !path::same_path(*content, entry.target)) return fail(Code::LINK_INVALID);
  return {};
}

Result<void> verify_file(const std::string& root, const package::File& entry, FileCheck& files,
                         const CancelFlag& cancel) {
  const std::string member = TRY_VALUE(anchored(root, entry.path));
  auto st = platform::status(member, platform::Follow::NO);
  if (!st) return fail(Code::FILE_UNAVAILABLE);
  if (st->type != platform::FileType::REGULAR) return fail(Code::FILE_TYPE_INVALID);
  if ((st->mode & kSpecialBits) != 0) return fail(Code::MODE_MISMATCH);
  if (((st->mode & kExecuteBits) != 0) != entry.executable) return fail(Code::MODE_MISMATCH);
  const platform::UniqueFd fd = TRY_VALUE(open_read(member));
  return files.check(fd.get(), entry.size, entry.sha256, cancel);  // fd closes here, before the next entry
}

// Lists the whole tree and refuses any member whose path the description does not list.
Result<void> refuse_unlisted(const std::string& root, const std::unordered_set<std::string_view>& paths,
                             const CancelFlag& cancel) {
  Result<void> verdict;
  auto walked = platform::walk_tree(root, [&](const std::string& relative, platform::FileType type) {
    if (cancel.load(std::memory_order_acquire)) {
      verdict = fail(Code::CANCELLED);
      return platform::Visit::STOP;
    }
    const std::string_view name = path::last_component(relative);
    if (!text::is_utf8(name)) {
      verdict = fail(Code::PATH_INVALID);
      return platform::Visit::STOP;
    }
    // A backslash in a name would be looked up with "/" in its place, as on a file system that
    // separates with it. Here it separates nothing: if that path is listed, the first phase has already
    // proven the real member at that path, so this one would be a second member that was never checked.
    if (name.find('\\') != std::string_view::npos || !paths.contains(relative)) {
      verdict = fail(Code::UNEXPECTED_FILE);
      return platform::Visit::STOP;
    }
    // Links are never descended: a listed link is checked by its content alone.
    return type == platform::FileType::DIRECTORY ? platform::Visit::DESCEND : platform::Visit::SKIP;
  });
  if (!walked) return fail(Code::DIRECTORY_UNAVAILABLE);
  return verdict;
}

}  // namespace

Result<void> verify_tree(const std::string& root, const package::Description& description,
                         const CancelFlag& cancel) {
  FileCheck files;
  for (const package::Entry& entry : description.files) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    if (const auto* directory = std::get_if<package::Directory>(&entry)) {
      TRY(verify_directory(root, *directory));
    } else if (const auto* link = std::get_if<package::Symlink>(&entry)) {
      TRY(verify_symlink(root, *link));
    } else {
      TRY(verify_file(root, std::get<package::File>(entry), files, cancel));
    }
  }

  std::unordered_set<std::string_view> paths;
  paths.reserve(description.files.size());
  for (const package::Entry& entry : description.files) paths.insert(package::entry_path(entry));
  return refuse_unlisted(root, paths, cancel);
}

}  // namespace updates::staging
