// Stub: replaced by the real implementation.
#include "updates/package.h"

namespace updates::package {

const std::string& entry_path(const Entry& entry) {
  // The generic lambda compiles only while every alternative of Entry has a `path` member. Its
  // explicit reference return type matters: without it the lambda would return a copy, and the
  // function a reference to a dead temporary.
  return std::visit([](const auto& e) -> const std::string& { return e.path; }, entry);
}
// Refuses every payload without looking at it.
Result<Description> Description::decode(std::string_view) { return fail(Code::MANIFEST_INVALID); }
Result<void> Description::validate(std::string_view, std::string_view, std::string_view, std::string_view,
                                   std::string_view) const {
  return fail(Code::IDENTITY_MISMATCH);
}
Result<VerifiedPackage> VerifiedPackage::standalone(std::string_view, std::string_view, const TrustAnchor&) {
  return fail(Code::MANIFEST_INVALID);
}
// Fails before any argument is used, so no VerifiedPackage comes out of either factory here.
Result<VerifiedPackage> VerifiedPackage::verify(std::string_view, std::string_view, std::string_view,
                                                std::string_view, std::string_view, std::string_view,
                                                const TrustAnchor&) {
  return fail(Code::MANIFEST_INVALID);
}

}  // namespace updates::package
