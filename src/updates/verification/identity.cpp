#include "updates/verification/identity.h"

#include "updates/json.h"

namespace updates::verification {

Result<Identity> read_distribution_identity() { return read_distribution_identity(build::kDistributionIdentity); }

Result<Identity> read_distribution_identity(std::string_view text) {
  // The header line is a label only; the object after it is what the updater was built for.
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return fail(Code::HELPER_IDENTITY_INVALID);
  std::string_view object = text.substr(line_end + 1);
  while (!object.empty() && object.back() == '\0') object.remove_suffix(1);
  // A NUL left inside is trailing text the parser would silently stop at.
  if (object.find('\0') != std::string_view::npos) return fail(Code::HELPER_IDENTITY_INVALID);

  Identity identity;
  json::RecordFrame record({
      {"mode", true, json::to_string(identity.mode), {}},
      {"releaseId", false, json::to_string(identity.releaseId), {}},
      {"version", false, json::to_string(identity.version), {}},
      {"target", false, json::to_string(identity.target), {}},
      {"publicKey", false, json::to_string(identity.publicKey), {}},
  });
  json::TopFrame top([&record](bool is_object) -> json::Frame* { return is_object ? &record : nullptr; });
  if (!json::decode(object, top)) return fail(Code::HELPER_IDENTITY_INVALID);
  return identity;
}

Result<void> require_identity() {
  // Whatever went wrong reading it, an updater that cannot prove which channel it belongs to refuses.
  auto identity = read_distribution_identity();
  if (!identity || identity->target != build::kTarget || identity->publicKey != build::kPublicKey) {
    return fail(Code::HELPER_IDENTITY_INVALID);
  }
  return {};
}

}  // namespace updates::verification
