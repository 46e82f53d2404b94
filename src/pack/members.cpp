/*
 * Opens bundle files and takes their facts from the open descriptor, so type, execute bits, size
 * and digest belong to the file that was opened, whatever happens to its path later. file_facts
 * opens a path itself and passes the descriptor to read_facts; callers that need the checked route
 * below a root use open_member first.
 */
#include "pack/members.h"

#include <cstring>
#include <utility>

#include "platform/files.h"
#include "updates/digest.h"
#include "updates/path.h"
#include "updates/staging/paths.h"

namespace pack {

Outcome<platform::UniqueFd> open_member(const std::string& root, std::string_view relative) {
  auto path = updates::staging::anchored(root, relative);
  if (!path) return std::unexpected(updates::path::join(root, relative) + ": " + std::string(path.error().text()));
  auto fd = updates::staging::open_read(*path);
  if (!fd) return std::unexpected(*path + ": " + std::string(fd.error().text()));
  return std::move(*fd);
}

Outcome<FileFacts> read_facts(int fd, const std::string& path) {
  auto status = platform::status(fd);
  if (!status) return std::unexpected(system_message("cannot query " + path, status.error()));
  // Tested before hashing, because reading a pipe or device might never reach an end.
  if (status->type != platform::FileType::REGULAR) return std::unexpected(path + " is not a regular file");
  auto digest = updates::digest::sha256_of_file(fd);
  if (!digest) return std::unexpected("cannot read " + path);
  // Mode 0644 masked with 0111 gives 0, so false; 0744 gives 0100, so true.
  return FileFacts{digest->size, std::move(digest->sha256), (status->mode & 0111) != 0};
}

Outcome<FileFacts> file_facts(const std::string& path) {
  using platform::Open;
  auto fd = platform::open_file(path, Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open " + path, fd.error()));
  return read_facts(fd->get(), path);
}

std::string system_message(const std::string& what, const platform::SysError& error) {
  return what + ": " + std::strerror(error.number);
}

}  // namespace pack
