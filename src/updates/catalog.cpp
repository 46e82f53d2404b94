// Stub: replaced by the real implementation.
#include "updates/catalog.h"

namespace updates::catalog {

// Refuses all input with the same code, as do the other Result functions here.
Result<Version> version(std::string_view) { return fail(Code::INVALID_VERSION); }
Result<VersionOrder> version_order(std::string_view) { return fail(Code::INVALID_VERSION); }
Result<Url> https(std::string_view) { return fail(Code::INVALID_URL); }
// Has the length of a digest text but ignores its input; is_digest_text below rejects it too.
std::string hash(std::string_view) { return std::string(64, '0'); }
bool is_digest_text(std::string_view) { return false; }
Result<std::string> verify_payload(std::string_view, std::string_view, std::uint64_t) {
  return fail(Code::INVALID_SIGNATURE);
}

}  // namespace updates::catalog
