// Stub: replaced by the real implementation.
#include "updates/staging.h"

namespace updates::staging {

bool valid_relative_path(std::string_view) { return false; }
Result<std::string> resolve_link(std::string_view, std::string_view) { return fail(Code::LINK_INVALID); }
Result<std::string> anchored(const std::string&, std::string_view) { return fail(Code::PATH_INVALID); }
Result<platform::UniqueFd> open_read(const std::string&) { return fail(Code::FILE_UNAVAILABLE); }
Result<void> verify_tree(const std::string&, const package::Description&, const CancelFlag&) {
  return fail(Code::DIRECTORY_MISSING);
}

}  // namespace updates::staging
