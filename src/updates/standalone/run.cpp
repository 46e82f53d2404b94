#include "updates/standalone/run.h"

#include <string>
#include <string_view>

#include "platform/process.h"
#include "updates/verification/identity.h"

namespace updates::standalone {

namespace {

bool known_action(std::string_view action) {
  return action == "inspect" || action == "install" || action == "recover";
}

}  // namespace

Result<void> run(const Intent& intent, [[maybe_unused]] const Emit& emit) {
  // The decoder takes any action text; only these three exact byte strings start a run.
  if (!known_action(intent.action)) return fail(Code::REQUEST_INVALID);
  TRY(verification::require_identity());
  // The running executable carries the release; without its path there is nothing to install from.
  auto executable = platform::executable_path();
  if (!executable) return fail(Code::HELPER_IDENTITY_INVALID);

  // Preparing the embedded release and the actions themselves are not wired in yet.
  return fail(Code::HELPER_START_FAILED);
}

}  // namespace updates::standalone
