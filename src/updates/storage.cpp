// Stub: replaced by the real implementation.
#include "updates/storage.h"

namespace updates::storage {

Result<void> require_space(const std::string&, std::uint64_t) { return fail(Code::SPACE_CHECK_FAILED); }
Result<platform::UniqueFd> lock(const std::string&) { return fail(Code::LOCK_FAILED); }
Result<void> write_new_file(const std::string&, std::string_view) { return fail(Code::WRITE_FAILED); }
Result<void> sync_directory(const std::string&) { return fail(Code::SYNC_FAILED); }
Result<void> require_real_directory(const std::string&) { return fail(Code::DIRECTORY_UNAVAILABLE); }

}  // namespace updates::storage
