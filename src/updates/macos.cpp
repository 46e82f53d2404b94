// Stub: replaced by the real implementation.
#include "updates/macos.h"

namespace updates::macos {

std::string work_directory_name(std::string_view) { return {}; }
Result<Replacement> Replacement::open(const std::string&) { return fail(Code::APP_PATH_INVALID); }
bool Replacement::pending() const { return false; }
Result<void> Replacement::prepare_next(const package::VerifiedPackage&) { return fail(Code::RECOVERY_REQUIRED); }
Result<void> Replacement::install(const package::VerifiedPackage&, const staging::CancelFlag&) {
  return fail(Code::REPLACE_FAILED);
}
Result<void> Replacement::confirm_started() { return fail(Code::CONFIRMATION_FAILED); }
Result<void> Replacement::cleanup_completed(const package::VerifiedPackage&) { return fail(Code::CLEANUP_FAILED); }
Result<void> Replacement::recover(const package::VerifiedPackage&) { return fail(Code::RECOVERY_FAILED); }
Result<void> supported_base(const std::string&, const package::VerifiedPackage&) {
  return fail(Code::BASE_UNSUPPORTED);
}
Result<void> finish_completed(const std::string&) { return fail(Code::CLEANUP_FAILED); }
Result<std::string> recovery_destination(const std::string&) { return fail(Code::RECOVERY_NOT_FOUND); }

}  // namespace updates::macos
