// Stub: replaced by the real implementation.
#include "updates/catalog.h"

namespace updates::catalog {

std::optional<Url> parse_url(std::string_view) { return std::nullopt; }

}  // namespace updates::catalog
