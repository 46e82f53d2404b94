// The selection token comes back from the page, which anything on the user's desktop could drive. It
// names a bundle; here no bundle qualifies (nothing on this machine is signed with this build's fresh
// key), so every token must end in the one code `selected` is allowed to report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updates/discovery/installation.h"
#include "updates/text.h"

namespace discovery = updates::discovery;

namespace {

void expect_changed(std::string_view token) {
  auto installation = discovery::selected(token, "darwin-arm64", "1.1.0");
  if (installation || installation.error().code() != updates::Code::SELECTION_CHANGED) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  expect_changed(input);

  // The same input as the fields of an installation: path, line feed, version. A token the updater
  // writes must read back as exactly those four values, or `selected` could never accept its own token.
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  discovery::Installation installation;
  installation.path = std::string(input.substr(0, lf));
  installation.version = std::string(input.substr(lf + 1));
  installation.pending = (size & 1) != 0;
  // Paths that are not UTF-8 never reach a token: discovery refuses them first.
  if (!updates::text::is_utf8(installation.path) || !updates::text::is_utf8(installation.version)) return 0;
  const std::string token = installation.selection("1.1.0");
  const nlohmann::json parsed = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array() || parsed.size() != 4 || parsed[0] != installation.path ||
      parsed[1] != installation.version || parsed[2] != "1.1.0" || parsed[3] != installation.pending) {
    __builtin_trap();
  }
  expect_changed(token);
  return 0;
}
