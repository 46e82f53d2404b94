/*
 * Walks the description's entries in order, opening each directory or file below one held root and
 * changing its mode through that same descriptor. The first failure ends the walk, and modes
 * changed before it stay changed.
 */
#include "updates/staging/modes.h"

#include <variant>

#include "platform/beneath.h"
#include "platform/files.h"
#include "updates/staging/paths.h"

namespace updates::staging {

namespace {

// Changes the mode of the open member only where it differs, so a tree already right changes nothing.
Result<void> set_mode(const platform::UniqueFd& member, const platform::FileStatus& st, unsigned mode) {
  if (st.mode == mode) return {};
  if (!platform::change_mode(member.get(), mode)) return fail(Code::WRITE_FAILED);
  return {};
}

}  // namespace

Result<void> bring_to_modes(const std::string& root, const package::Description& description) {
  using platform::Open;
  auto held = platform::hold_directory(root, platform::Follow::NO);
  if (!held) return fail(Code::DIRECTORY_UNAVAILABLE);
  for (const package::Entry& entry : description.files) {
    if (const auto* directory = std::get_if<package::Directory>(&entry)) {
      platform::UniqueFd fd = TRY_VALUE(open_member(*held, directory->path,
                                                    Open::READ | Open::DIRECTORY | Open::NO_FOLLOW | Open::NON_BLOCK, 0,
                                                    Code::DIRECTORY_MISSING));
      // The status is read from the open descriptor, so the mode compared and the mode changed
      // belong to the same object even if the path is replaced meanwhile.
      const auto st = platform::status(fd.get());
      if (!st) return fail(Code::DIRECTORY_MISSING);
      TRY(set_mode(fd, *st, kDirectoryMode));
    } else if (const auto* file = std::get_if<package::File>(&entry)) {
      const ReadMember member = TRY_VALUE(read_member(*held, file->path));
      // With executable false, a file at 0664 is changed to 0644.
      TRY(set_mode(member.fd, member.status, file_mode(file->executable)));
    }
  }
  return {};
}

}  // namespace updates::staging
