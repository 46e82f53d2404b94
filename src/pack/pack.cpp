// Stub: replaced by the real implementation.
#include "pack/pack.h"

namespace pack {

Outcome<std::pair<SecretKey, KeyFiles>> keygen() { return std::unexpected("not built yet"); }
Outcome<SecretKey> read_secret_key(std::string_view) { return std::unexpected("not built yet"); }
Outcome<SecretKey> load_secret_key(const std::string&) { return std::unexpected("not built yet"); }
std::string public_key_text(const SecretKey&) { return {}; }
std::string sign(const SecretKey&, std::string_view, std::string_view, bool) { return {}; }
Outcome<void> write_release(const std::string&, const ReleaseOptions&, const SecretKey&) {
  return std::unexpected("not built yet");
}
Outcome<void> seal(const std::string&, std::string_view, bool) { return std::unexpected("not built yet"); }
Outcome<std::string> describe(const std::string&, const DescribeOptions&) { return std::unexpected("not built yet"); }
std::string envelope(std::string_view, const SecretKey&) { return {}; }

}  // namespace pack
