#include "updates/macos/recovery.h"

#include <optional>

#include "platform/directory.h"
#include "platform/files.h"
#include "updates/macos/journal.h"
#include "updates/macos/work_directory.h"
#include "updates/path.h"

namespace updates::macos {

Result<std::string> recovery_destination(const std::string& directory) {
  const auto resolved = platform::real_path(directory);
  if (!resolved) return fail(Code::APP_PATH_INVALID, resolved.error());
  auto entries = platform::list_directory(*resolved);
  if (!entries) return fail(Code::APP_PATH_INVALID, entries.error());

  std::optional<std::string> found;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.name.starts_with(kWorkPrefix)) continue;
    const std::string work = path::join(*resolved, entry.name);
    auto st = platform::status(work, platform::Follow::NO);
    if (!st || st->type != platform::FileType::DIRECTORY) continue;
    // A journal that cannot be looked at counts as pending, as it does for discovery: the record then
    // decides, and a bundle moved aside by a half-done swap is not lost from view.
    if (!platform::exists(path::join(work, kPending)).value_or(true)) continue;

    const std::string name = TRY_VALUE(read_destination_record(work));
    std::string destination = path::join(*resolved, name);
    // The record must name the bundle this very work directory belongs to.
    if (work_directory_name(destination) != entry.name) return fail(Code::RECOVERY_INVALID);
    if (found) return fail(Code::RECOVERY_AMBIGUOUS);
    found = std::move(destination);
  }
  if (!found) return fail(Code::RECOVERY_NOT_FOUND);
  return *found;
}

}  // namespace updates::macos
