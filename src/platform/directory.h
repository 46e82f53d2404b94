// Directory listing, tree walks and tree removal. None of them follows a symbolic link: a link is listed
// as a link, never entered, and a directory is opened without following one, so a link swapped in
// meanwhile cannot lead a walk or a removal outside the tree. Each keeps a bounded number of descriptors
// open whatever the depth of the tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace platform {

struct DirectoryEntry {
  std::string name;
  FileType type = FileType::OTHER;
};

// Owns one open directory stream (and the descriptor under it).
class DirectoryStream {
 public:
  // Opens `path` for listing; `follow` says whether the path itself may be a symbolic link.
  [[nodiscard]] static SysResult<DirectoryStream> open(const std::string& path, Follow follow);
  // Lists the directory open as `fd`, which the stream then owns.
  [[nodiscard]] static SysResult<DirectoryStream> adopt(UniqueFd fd);
  // Lists the open directory `dir_fd` from its start; `dir_fd` stays the caller's.
  [[nodiscard]] static SysResult<DirectoryStream> of(int dir_fd);

  DirectoryStream(DirectoryStream&& other) noexcept;
  DirectoryStream& operator=(DirectoryStream&& other) noexcept;
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream();

  // The next entry other than "." and ".."; nullopt at the end. The type comes without a further call
  // where the file system reports it.
  [[nodiscard]] SysResult<std::optional<DirectoryEntry>> next();
  // The descriptor of the directory, for calls relative to it.
  [[nodiscard]] int fd() const;

 private:
  explicit DirectoryStream(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*, kept opaque so no caller needs the system header
};

// Every entry of the directory at `path` (following a link at `path` itself), in listing order.
[[nodiscard]] SysResult<std::vector<DirectoryEntry>> list_directory(const std::string& path);

// What the visitor of a walk answers for a directory entry.
enum class Visit { DESCEND, SKIP, STOP };

// What a walk hands its visitor for one member: its path relative to the root ("a", "a/b"), its type,
// and the root as the walk holds it, so that the member is reached from there (`open_beneath`), through
// no link, rather than by its path again.
using Visitor = std::function<Visit(const std::string& relative, FileType type, const HeldDirectory& root)>;

// Walks the tree below `root` depth first, handing each member to `visit` (parents before children).
// Directories are entered only when the visitor answers DESCEND; links are never entered. The root is
// held open and every directory below it is opened from it in one call that passes through no link and
// cannot leave it, so a directory swapped for a link meanwhile fails the walk instead of leading it
// elsewhere. Besides the root, one directory is open at a time. STOP ends the walk successfully at once.
[[nodiscard]] SysResult<void> walk_tree(const std::string& root, const Visitor& visit);

// Removes the tree at `path` (a real directory, or any other single entry, a link removed as a link).
// At most two descriptors are open whatever the depth.
[[nodiscard]] SysResult<void> remove_tree(const std::string& path);

}  // namespace platform
