#include "updates/staging/tree.h"

#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <variant>

#include "platform/beneath.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "updates/path.h"
#include "updates/staging/file_check.h"
#include "updates/staging/modes.h"
#include "updates/staging/paths.h"
#include "updates/text.h"

namespace updates::staging {

namespace {

constexpr unsigned kExecuteBits = 0111;
constexpr unsigned kSpecialBits = 07000;

// A directory's mode, where `modes` looks at it.
Result<void> check_directory_mode(const platform::FileStatus& st, ModeCheck modes) {
  if (modes == ModeCheck::EXACT && st.mode != kDirectoryMode) return fail(Code::MODE_MISMATCH);
  return {};
}

// A directory proven by a status call per component of its path, where the held root cannot open it.
Result<void> verify_directory_by_path(const std::string& root, const package::Directory& entry, ModeCheck modes) {
  const std::string member = TRY_VALUE(anchored(root, entry.path));
  auto st = platform::status(member, platform::Follow::NO);
  if (!st) return fail(Code::DIRECTORY_MISSING, st.error());
  if (st->type != platform::FileType::DIRECTORY) return fail(Code::DIRECTORY_MISSING);
  return check_directory_mode(*st, modes);
}

Result<void> verify_directory(const platform::HeldDirectory& root, const package::Directory& entry, ModeCheck modes) {
  if (!valid_relative_path(entry.path)) return fail(Code::PATH_INVALID);
  // Opened as a directory through no link: that alone proves it. What could not be opened so (nothing
  // there, a file, a link, or a directory this user may search but not list) is decided by the status
  // walk, which passes the last kind and names the others.
  auto opened = platform::open_beneath(root, entry.path, platform::Open::READ | platform::Open::DIRECTORY |
                                                             platform::Open::NO_FOLLOW | platform::Open::NON_BLOCK);
  if (!opened) return verify_directory_by_path(root.path, entry, modes);
  if (modes == ModeCheck::EXECUTE_BITS) return {};
  const auto st = platform::status(opened->get());
  if (!st) return fail(Code::DIRECTORY_MISSING, st.error());
  return check_directory_mode(*st, modes);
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
  if (!content) return fail(Code::LINK_INVALID, content.error());
  if (!path::same_path(*content, entry.target)) return fail(Code::LINK_INVALID);
  return {};
}

// A regular file with no special bit and the execute bits the description says; with EXACT, exactly
// the mode the description gives it.
Result<void> check_file_status(const platform::FileStatus& st, const package::File& entry, ModeCheck modes) {
  if (st.type != platform::FileType::REGULAR) return fail(Code::FILE_TYPE_INVALID);
  if ((st.mode & kSpecialBits) != 0) return fail(Code::MODE_MISMATCH);
  if (((st.mode & kExecuteBits) != 0) != entry.executable) return fail(Code::MODE_MISMATCH);
  if (modes == ModeCheck::EXACT && st.mode != file_mode(entry.executable)) return fail(Code::MODE_MISMATCH);
  return {};
}

Result<void> verify_file(const platform::HeldDirectory& root, const package::File& entry, ModeCheck modes,
                         FileCheck& files, const CancelFlag& cancel) {
  auto member = read_member(root, entry.path);
  if (!member) {
    // A file found but not opened is named by its status first: its kind and mode decide before
    // whether it opens.
    if (member.error() == Code::FILE_UNAVAILABLE) {
      auto st = platform::status(path::join(root.path, entry.path), platform::Follow::NO);
      if (st) TRY(check_file_status(*st, entry, modes));
    }
    return std::unexpected(member.error());
  }
  // The status of the file opened, so what is checked is what is read.
  TRY(check_file_status(member->status, entry, modes));
  return files.check(member->fd.get(), entry.size, entry.sha256, cancel);  // closes before the next entry
}

// Lists the whole tree and refuses any member whose path the description does not list.
Result<void> refuse_unlisted(const std::string& root, const std::unordered_set<std::string_view>& paths,
                             const CancelFlag& cancel) {
  Result<void> verdict;
  auto walked = platform::walk_tree(root, [&](const std::string& relative, platform::FileType type,
                                              const platform::HeldDirectory& /*root*/) {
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
  if (!walked) return fail(Code::DIRECTORY_UNAVAILABLE, walked.error());
  return verdict;
}

}  // namespace

Result<void> verify_tree(const std::string& root, const package::Description& description,
                         const CancelFlag& cancel, ModeCheck modes) {
  // Members are opened relative to the root held here. A root that cannot be opened leaves every such
  // open failing, and each member is then named by the walk of its path.
  auto opened = platform::hold_directory(root, platform::Follow::YES);
  const platform::HeldDirectory held = opened ? std::move(*opened) : platform::HeldDirectory{{}, root};
  FileCheck files;
  for (const package::Entry& entry : description.files) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    if (const auto* directory = std::get_if<package::Directory>(&entry)) {
      TRY(verify_directory(held, *directory, modes));
    } else if (const auto* link = std::get_if<package::Symlink>(&entry)) {
      TRY(verify_symlink(root, *link));
    } else {
      TRY(verify_file(held, std::get<package::File>(entry), modes, files, cancel));
    }
  }

  std::unordered_set<std::string_view> paths;
  paths.reserve(description.files.size());
  for (const package::Entry& entry : description.files) paths.insert(package::entry_path(entry));
  return refuse_unlisted(root, paths, cancel);
}

}  // namespace updates::staging
