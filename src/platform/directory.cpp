// Directory streams, tree walks and tree removal.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "platform/beneath.h"
#include "platform/internal.h"

namespace platform {

namespace {

DIR* as_dir(void* dir) { return static_cast<DIR*>(dir); }

}  // namespace

SysResult<DirectoryStream> DirectoryStream::open(const std::string& path, Follow follow) {
  Open how = Open::READ | Open::DIRECTORY;
  if (follow == Follow::NO) how = how | Open::NO_FOLLOW;
  auto fd = open_file(path, how);
  if (!fd) return std::unexpected(fd.error());
  return adopt(std::move(*fd));
}

SysResult<DirectoryStream> DirectoryStream::adopt(UniqueFd fd) {
  auto dir = internal::unobserved("list", internal::descriptor_path(fd.get()), [&] { return ::fdopendir(fd.get()); },
                                  internal::kNullPointer);
  if (!dir) return std::unexpected(dir.error());
  fd.release();  // the stream owns it now
  return DirectoryStream(*dir);
}

SysResult<DirectoryStream> DirectoryStream::of(int dir_fd) {
  // The stream gets a descriptor of its own, so `dir_fd` stays open for the caller.
  auto copy = duplicate(dir_fd);
  if (!copy) return std::unexpected(copy.error());
  auto dir = internal::unobserved("list", "", [&] { return ::fdopendir(copy->get()); }, internal::kNullPointer);
  if (!dir) return std::unexpected(dir.error());
  copy->release();
  ::rewinddir(*dir);
  return DirectoryStream(*dir);
}

DirectoryStream::DirectoryStream(DirectoryStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirectoryStream& DirectoryStream::operator=(DirectoryStream&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(as_dir(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirectoryStream::~DirectoryStream() {
  if (dir_ != nullptr) ::closedir(as_dir(dir_));
}

int DirectoryStream::fd() const { return ::dirfd(as_dir(dir_)); }

SysResult<std::optional<DirectoryEntry>> DirectoryStream::next() {
  const CallInfo info{.call = Call::LIST, .fd = fd()};
  if (auto refused = internal::admit(info)) return internal::failure(*refused);
  for (;;) {
    // The end of the listing and a failed read both return null; only errno tells them apart.
    const auto taken = internal::take([&] { return ::readdir(as_dir(dir_)); }, [](const dirent*) { return errno; });
    if (internal::finish(info, taken.error) != 0) return internal::failure(taken.error);
    const dirent* entry = taken.value;
    if (entry == nullptr) return std::optional<DirectoryEntry>();
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry out{.name = std::string(name)};
    switch (entry->d_type) {
      case DT_REG: out.type = FileType::REGULAR; break;
      case DT_DIR: out.type = FileType::DIRECTORY; break;
      case DT_LNK: out.type = FileType::SYMLINK; break;
      case DT_UNKNOWN: {
        // Some file systems do not report the type while listing; ask for it without following.
        auto st = status_at(fd(), out.name, Follow::NO);
        if (!st) return std::unexpected(st.error());
        out.type = st->type;
        break;
      }
      default: out.type = FileType::OTHER; break;
    }
    return std::optional<DirectoryEntry>(std::move(out));
  }
}

SysResult<std::vector<DirectoryEntry>> list_directory(const std::string& path) {
  auto stream = DirectoryStream::open(path, Follow::YES);
  if (!stream) return std::unexpected(stream.error());
  std::vector<DirectoryEntry> entries;
  for (;;) {
    auto entry = stream->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return entries;
    entries.push_back(std::move(**entry));
  }
}

SysResult<void> walk_tree(const std::string& root, const Visitor& visit) {
  auto held = hold_directory(root, Follow::YES);
  if (!held) return std::unexpected(held.error());
  // A stack of directories still to list, as paths relative to the root; only the root and the one
  // being listed are open, so the depth of the tree costs memory for names, never descriptors.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    const bool is_root = current.empty();
    auto stream = [&]() -> SysResult<DirectoryStream> {
      if (is_root) return DirectoryStream::of(held->fd.get());
      // Through no link in any component (a link met is named as one, ELOOP), never hanging on a pipe.
      auto fd = open_beneath(*held, current, Open::READ | Open::DIRECTORY | Open::NON_BLOCK);
      if (!fd) return std::unexpected(fd.error());
      return DirectoryStream::adopt(std::move(*fd));
    }();
    if (!stream) return std::unexpected(stream.error());
    std::vector<std::string> children;
    for (;;) {
      auto entry = stream->next();
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) break;
      std::string relative = is_root ? (*entry)->name : current + "/" + (*entry)->name;
      switch (visit(relative, (*entry)->type, *held)) {
        case Visit::STOP: return {};
        case Visit::SKIP: break;
        case Visit::DESCEND:
          if ((*entry)->type == FileType::DIRECTORY) children.push_back(std::move(relative));
          break;
      }
    }
    // Reversed so the first child listed is walked first.
    pending.insert(pending.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
  return {};
}

namespace {

// Removes everything inside the open directory `dir` without following any link: subdirectories are
// opened relative to their parent with no-follow. Instead of keeping a descriptor per level, the walk
// climbs back up through ".." and proves it arrived where it came from (same device and inode), so a
// directory moved away meanwhile stops the removal instead of redirecting it.
SysResult<void> remove_contents(UniqueFd dir) {
  struct Level {
    std::uint64_t device;
    std::uint64_t inode;
    std::string name;  // of the child entered from this level
  };
  std::vector<Level> above;
  for (;;) {
    // Find one entry of the current directory still to be removed.
    auto stream = DirectoryStream::of(dir.get());
    if (!stream) return std::unexpected(stream.error());
    std::optional<DirectoryEntry> found;
    for (;;) {
      auto entry = stream->next();
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) break;
      if ((*entry)->type != FileType::DIRECTORY) {
        auto removed = internal::checked(CallInfo{.call = Call::REMOVE_FILE, .path = (*entry)->name, .fd = dir.get()},
                                         [&] { return ::unlinkat(dir.get(), (*entry)->name.c_str(), 0); });
        if (!removed && !removed.error().not_found()) return removed;
        continue;
      }
      found = std::move(**entry);
      break;
    }
    if (found) {
      // Descend into the subdirectory.
      auto here = status(dir.get());
      if (!here) return std::unexpected(here.error());
      auto child = open_at(dir.get(), found->name, Open::READ | Open::DIRECTORY | Open::NO_FOLLOW);
      if (!child) return std::unexpected(child.error());
      above.push_back(Level{here->device, here->inode, std::move(found->name)});
      dir = std::move(*child);
      continue;
    }
    // The current directory is empty: climb back and remove it.
    if (above.empty()) return {};
    Level parent_level = std::move(above.back());
    above.pop_back();
    auto parent = open_at(dir.get(), "..", Open::READ | Open::DIRECTORY);
    if (!parent) return std::unexpected(parent.error());
    auto there = status(parent->get());
    if (!there) return std::unexpected(there.error());
    if (there->device != parent_level.device || there->inode != parent_level.inode) {
      return std::unexpected(SysError{ESTALE});
    }
    dir = std::move(*parent);
    auto removed = internal::checked(CallInfo{.call = Call::REMOVE_DIRECTORY, .path = parent_level.name, .fd = dir.get()},
                                     [&] { return ::unlinkat(dir.get(), parent_level.name.c_str(), AT_REMOVEDIR); });
    if (!removed && !removed.error().not_found()) return removed;
  }
}

}  // namespace

SysResult<void> remove_tree(const std::string& path) {
  auto st = status(path, Follow::NO);
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::DIRECTORY) return remove_file(path);
  auto dir = open_file(path, Open::READ | Open::DIRECTORY | Open::NO_FOLLOW);
  if (!dir) return std::unexpected(dir.error());
  if (auto emptied = remove_contents(std::move(*dir)); !emptied) return emptied;
  return remove_directory(path);
}

}  // namespace platform
