// Stub: replaced by the real implementation.
#include "updates/verification.h"

namespace updates::verification {

std::string_view resources_directory(std::string_view target) {
  return target == "darwin-arm64" ? "Contents/Resources" : "resources";
}
Result<nlohmann::json> load_release(const std::string&, std::string_view, std::string_view) {
  return fail(Code::RELEASE_UNAVAILABLE);
}
Result<nlohmann::json> verify_installed(const std::string&, std::string_view, std::string_view) {
  return fail(Code::RELEASE_UNAVAILABLE);
}
Result<void> verify_release(const std::string&, const package::Description&, const staging::CancelFlag&,
                            std::string_view) {
  return fail(Code::RELEASE_UNAVAILABLE);
}
Result<void> verify_platform(const std::string&, std::string_view, const nlohmann::json&) {
  return fail(Code::APPLE_VERIFICATION_FAILED);
}
Result<Identity> read_distribution_identity() { return fail(Code::HELPER_IDENTITY_INVALID); }
Result<Identity> read_distribution_identity(std::string_view) { return fail(Code::HELPER_IDENTITY_INVALID); }

}  // namespace updates::verification
