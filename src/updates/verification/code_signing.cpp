#include "updates/verification/code_signing.h"

#include <vector>

#include "platform/process.h"
#include "updates/build_config.h"

namespace updates::verification {

namespace {

constexpr std::size_t kMaxRequirement = 4096;

// Runs one platform tool to its end; only a clean exit with status 0 is a verdict of acceptance.
Result<void> run_tool(std::string_view program, std::vector<std::string> arguments) {
  platform::SpawnOptions options;
  options.program = std::string(program);
  options.arguments = std::move(arguments);
  auto child = platform::spawn(options);
  if (!child) return fail(Code::APPLE_VERIFICATION_FAILED, child.error());
  auto status = child->wait();
  if (!status) return fail(Code::APPLE_VERIFICATION_FAILED, status.error());
  if (*status != 0) return fail(Code::APPLE_VERIFICATION_FAILED);
  return {};
}

}  // namespace

Result<void> verify_platform(const std::string& bundle, std::string_view target, const Release& release) {
  if (target == "win32-x64") return fail(Code::PLATFORM_UNAVAILABLE);
  if (target != "darwin-arm64") return {};

  // A NUL would cut the argument short, so the tool would judge the bundle by another requirement than
  // the signed one; such a text is not usable.
  const std::optional<std::string>& requirement = release.licensing.executorHostRequirement;
  if (!requirement || requirement->empty() || requirement->size() > kMaxRequirement ||
      requirement->find('\0') != std::string::npos) {
    return fail(Code::APPLE_IDENTITY_MISSING);
  }
  // The leading "=" makes the tool read the argument as requirement text, not as a file name.
  TRY(run_tool(build::kCodesign, {"--verify", "--deep", "--strict", "-R", "=" + *requirement, bundle}));
  TRY(run_tool(build::kSpctl, {"--assess", "--type", "execute", bundle}));
  return {};
}

}  // namespace updates::verification
