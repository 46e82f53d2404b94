#include "updates/package/verified_package.h"

#include "updates/catalog/digests.h"
#include "updates/catalog/envelope.h"

namespace updates::package {

namespace {

// Verifies the signature and decodes the description; nothing of the payload is read before its
// signature holds.
Result<VerifiedPackage> open_envelope(std::string_view envelope, const TrustAnchor& trust) {
  VerifiedPackage package;
  {
    const std::string payload = TRY_VALUE(catalog::verify_payload(envelope, trust.public_key, kMaxEnvelope));
    package.digest = catalog::hash(payload);
    auto description = Description::decode(payload);
    if (!description) return fail(Code::MANIFEST_INVALID);
    package.description = std::move(*description);
  }  // the payload text goes before validation builds its maps, which keeps the peak low
  return package;
}

}  // namespace

Result<VerifiedPackage> VerifiedPackage::standalone(std::string_view envelope, std::string_view target,
                                                    const TrustAnchor& trust) {
  auto package = TRY_VALUE(open_envelope(envelope, trust));
  const Description& d = package.description;
  // Validation against itself needs a base version to stand for the installed one.
  if (d.fromVersions.empty()) return fail(Code::BASE_UNSUPPORTED);
  TRY(d.validate(trust.product_id, target, d.channel, d.fromVersions.front(), d.version));
  return package;
}

Result<VerifiedPackage> VerifiedPackage::verify(std::string_view envelope, std::string_view product_id,
                                                std::string_view target, std::string_view channel,
                                                std::string_view current_version, std::string_view version,
                                                const TrustAnchor& trust) {
  auto package = TRY_VALUE(open_envelope(envelope, trust));
  TRY(package.description.validate(product_id, target, channel, current_version, version));
  return package;
}

}  // namespace updates::package
