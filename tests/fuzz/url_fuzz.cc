// Archive URLs come from a signed description, but the parser must hold for any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "updates/catalog/url.h"


namespace {

// The serialisation of a parsed URL; reparsing it must give the same record.
std::string serialise(const updates::catalog::Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

bool same(const updates::catalog::Url& a, const updates::catalog::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = updates::catalog::parse_url(text);
  (void)updates::catalog::https(text);
  if (!url) return 0;
  // Idempotence: the URL Standard's serialiser output parses back to the same URL.
  const std::string again = serialise(*url);
  auto reparsed = updates::catalog::parse_url(again);
  if (!reparsed || !same(*url, *reparsed)) __builtin_trap();
  return 0;
}
