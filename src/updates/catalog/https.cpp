#include "updates/catalog/url.h"

namespace updates::catalog {

Result<Url> https(std::string_view text) {
  std::optional<Url> url = parse_url(text);
  if (!url) return fail(Code::INVALID_URL);
  // Credentials and fragments have no business in an archive location; a host is what TLS checks.
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->fragment) {
    return fail(Code::UNTRUSTED_URL);
  }
  return std::move(*url);
}

}  // namespace updates::catalog
