#include "updates/staging/tree.h"

#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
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

Result<void> verify_symlink(const platform::HeldDirectory& root, const package::Symlink& entry) {
  const std::size_t slash = entry.path.rfind('/');
  // A link directly in the bundle's top directory is refused.
  if (slash == std::string::npos) return fail(Code::LINK_INVALID);
  if (!valid_relative_path(entry.path)) return fail(Code::PATH_INVALID);
  // Read relative to its directory opened below the held root through no link, so a directory on the
  // way swapped for a link at any moment cannot hand the proof the content of a link elsewhere.
  auto content = platform::read_link_beneath(root, entry.path);
  if (!content) {
    // Refused already; the walk of the parent's path only names a link met on the way, as a walk
    // before the read would have.
    TRY(anchored(root.path, std::string_view(entry.path).substr(0, slash)));
    return fail(Code::LINK_INVALID, content.error());
  }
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

// The kind a description entry must have on disk, and the failure a member of another kind is.
struct Expected {
  platform::FileType type;
  Code otherwise;
};

Expected expected_kind(const package::Entry& entry) {
  if (std::holds_alternative<package::Directory>(entry)) return {platform::FileType::DIRECTORY, Code::DIRECTORY_MISSING};
  if (std::holds_alternative<package::Symlink>(entry)) return {platform::FileType::SYMLINK, Code::LINK_INVALID};
  return {platform::FileType::REGULAR, Code::FILE_TYPE_INVALID};
}

// Lists the whole tree and refuses any member whose path the description does not list, or that is
// listed with another kind than it has now: every member was proven above, but a directory swapped for
// a link since would otherwise be passed over by a walk that never enters links.
Result<void> refuse_unlisted(const std::string& root, const std::unordered_map<std::string_view, Expected>& listed,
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
    const auto found = listed.find(relative);
    if (name.find('\\') != std::string_view::npos || found == listed.end()) {
      verdict = fail(Code::UNEXPECTED_FILE);
      return platform::Visit::STOP;
    }
    if (type != found->second.type) {
      verdict = fail(found->second.otherwise);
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
  // Members are opened relative to the root held here.
  const platform::HeldDirectory held = hold_root(root);
  FileCheck files;
  for (const package::Entry& entry : description.files) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    if (const auto* directory = std::get_if<package::Directory>(&entry)) {
      TRY(verify_directory(held, *directory, modes));
    } else if (const auto* link = std::get_if<package::Symlink>(&entry)) {
      TRY(verify_symlink(held, *link));
    } else {
      TRY(verify_file(held, std::get<package::File>(entry), modes, files, cancel));
    }
  }

  std::unordered_map<std::string_view, Expected> listed;
  listed.reserve(description.files.size());
  for (const package::Entry& entry : description.files) listed.emplace(package::entry_path(entry), expected_kind(entry));
  return refuse_unlisted(root, listed, cancel);
}

}  // namespace updates::staging
