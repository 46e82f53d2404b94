#include "updates/storage/durable.h"

#include <algorithm>

#include "platform/beneath.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "updates/path.h"

namespace updates::storage {

using platform::Open;

Result<void> write_new_file(const std::string& path, std::string_view bytes) {
  return write_new_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())), {});
}

Result<void> write_new_file(const std::string& path, std::span<const std::byte> bytes, const Written& written) {
  // Exclusive: whatever exists at the path, a link included, is left alone and the write fails.
  auto fd = platform::open_file(path, Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0666);
  if (!fd) return fail(Code::WRITE_FAILED, fd.error());
  while (!bytes.empty()) {
    const std::span<const std::byte> stretch = bytes.first(std::min(bytes.size(), kWriteStretch));
    TRY(checked(Code::WRITE_FAILED, platform::write_all(fd->get(), stretch)));
    if (written) written(stretch);
    bytes = bytes.subspan(stretch.size());
  }
  TRY(checked(Code::WRITE_FAILED, platform::full_sync(fd->get())));
  // A failing close can report a write that never reached the disk.
  TRY(checked(Code::WRITE_FAILED, fd->close()));
  return {};
}

Result<void> sync_directory(const std::string& path) {
  // Non-blocking so that a named pipe at the path fails the sync instead of hanging the open.
  auto fd = platform::open_file(path, Open::READ | Open::NON_BLOCK);
  if (!fd) return fail(Code::SYNC_FAILED, fd.error());
  TRY(checked(Code::SYNC_FAILED, platform::full_sync(fd->get())));
  TRY(checked(Code::SYNC_FAILED, fd->close()));
  return {};
}

namespace {

// A member of a walked tree opened below the root the walk holds: through no link, and without
// blocking, so whatever was swapped in meanwhile can neither redirect nor hang the walk.
Result<platform::UniqueFd> open_walked(const platform::HeldDirectory& root, const std::string& relative,
                                       platform::FileType type) {
  Open how = Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK;
  if (type == platform::FileType::DIRECTORY) how = how | Open::DIRECTORY;
  auto fd = platform::open_beneath(root, relative, how);
  if (!fd) return fail(Code::SYNC_FAILED, fd.error());
  return std::move(*fd);
}

}  // namespace

Result<void> sync_tree(const std::string& root, TreeSync what) {
  std::optional<Result<void>> failed;
  auto walked = platform::walk_tree(root, [&](const std::string& relative, platform::FileType type,
                                              const platform::HeldDirectory& held) {
    const bool wanted = type == platform::FileType::DIRECTORY ||
                        (type == platform::FileType::REGULAR && what == TreeSync::DIRECTORIES_AND_FILES);
    if (!wanted) return platform::Visit::DESCEND;
    auto fd = open_walked(held, relative, type);
    if (!fd) {
      failed = std::unexpected(fd.error());
      return platform::Visit::STOP;
    }
    platform::SysResult<void> done = platform::full_sync(fd->get());
    if (done) done = fd->close();
    if (!done) {
      failed = fail(Code::SYNC_FAILED, done.error());
      return platform::Visit::STOP;
    }
    return platform::Visit::DESCEND;
  });
  if (failed) return *failed;
  if (!walked) return fail(Code::SYNC_FAILED, walked.error());
  // The root last: its own entry and mode.
  return sync_directory(root);
}

Result<void> barrier(const std::string& path) {
  TRY(checked(Code::SYNC_FAILED, platform::barrier(path)));
  return {};
}

Result<void> write_out_tree(const std::string& root) {
  std::optional<Result<void>> failed;
  auto walked = platform::walk_tree(root, [&](const std::string& relative, platform::FileType type,
                                              const platform::HeldDirectory& held) {
    if (type != platform::FileType::REGULAR) return platform::Visit::DESCEND;
    auto fd = open_walked(held, relative, type);
    if (!fd) {
      failed = std::unexpected(fd.error());
      return platform::Visit::STOP;
    }
    platform::SysResult<void> done = platform::write_out(fd->get());
    if (done) done = fd->close();
    if (!done) {
      failed = fail(Code::SYNC_FAILED, done.error());
      return platform::Visit::STOP;
    }
    return platform::Visit::DESCEND;
  });
  if (failed) return *failed;
  if (!walked) return fail(Code::SYNC_FAILED, walked.error());
  return barrier(root);
}

}  // namespace updates::storage
