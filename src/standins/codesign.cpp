// Linux stand-in for the platform's code-signature verifier. It answers exactly the question the updater
// asks, `codesign --verify --deep --strict -R =REQUIREMENT BUNDLE`, from the bundle's seal: status 0 when
// the seal names that requirement, the requirement's identifier clauses hold for the bundle identifier
// sealed from its Info.plist, and the bundle is member for member what was sealed; 1 otherwise, and 2
// for any other command line. Messages go to standard error, as the real tool's do.
#include <cstdio>
#include <string>
#include <string_view>

#include "standins/seal.h"

int main(int argc, char** argv) {
  const bool usage_ok = argc == 7 && std::string_view(argv[1]) == "--verify" &&
                        std::string_view(argv[2]) == "--deep" && std::string_view(argv[3]) == "--strict" &&
                        std::string_view(argv[4]) == "-R" && std::string_view(argv[5]).starts_with("=");
  if (!usage_ok) {
    std::fputs("usage: orvandelle-codesign --verify --deep --strict -R =REQUIREMENT BUNDLE\n", stderr);
    return 2;
  }
  const std::string bundle = argv[6];
  auto verdict = standins::verify_seal(bundle, std::string_view(argv[5]).substr(1));
  if (!verdict) {
    std::fprintf(stderr, "%s: %s\n", bundle.c_str(), verdict.error().c_str());
    return 1;
  }
  return 0;
}
