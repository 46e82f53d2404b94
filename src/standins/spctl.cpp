// Linux stand-in for the platform's assessment tool. It answers exactly the question the updater asks,
// `spctl --assess --type execute BUNDLE`, from the bundle's seal: status 0 when the seal parses and
// accepts the bundle, 3 when it is missing, unreadable or refuses (the real tool's "rejected"), and 2 for
// any other command line.
#include <cstdio>
#include <string>
#include <string_view>

#include "standins/seal.h"

int main(int argc, char** argv) {
  const bool usage_ok = argc == 5 && std::string_view(argv[1]) == "--assess" &&
                        std::string_view(argv[2]) == "--type" && std::string_view(argv[3]) == "execute";
  if (!usage_ok) {
    std::fputs("usage: orvandelle-spctl --assess --type execute BUNDLE\n", stderr);
    return 2;
  }
  const std::string bundle = argv[4];
  auto verdict = standins::assess_seal(bundle);
  if (!verdict) {
    std::fprintf(stderr, "%s: rejected (%s)\n", bundle.c_str(), verdict.error().c_str());
    return 3;
  }
  return 0;
}
