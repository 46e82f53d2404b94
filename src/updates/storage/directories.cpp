#include "updates/storage/directories.h"

#include "platform/files.h"

namespace updates::storage {

Result<void> require_real_directory(const std::string& path) {
  auto st = platform::status(path, platform::Follow::NO);
  if (!st) return fail(Code::DIRECTORY_UNAVAILABLE, st.error());
  if (st->type != platform::FileType::DIRECTORY) return fail(Code::PATH_LINK);
  return {};
}

}  // namespace updates::storage
