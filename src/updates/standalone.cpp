// Stub: replaced by the real implementation.
#include "updates/standalone.h"

namespace updates::standalone {

Result<void> run(const Intent&, const Emit&) { return fail(Code::HELPER_START_FAILED); }

}  // namespace updates::standalone
