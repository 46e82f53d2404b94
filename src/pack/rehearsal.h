// A rehearsal of the update on the release maker's machine, with the updater's own code: the envelope
// and description as the standalone run reads them, then for each old bundle the installed-bundle
// check, a reconstruction into a private folder, the tree proof and the candidate's release file and
// code-signing check. What passes here is what a user of that old version gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pack/explain.h"
#include "pack/pack.h"

namespace pack {

struct RehearsalInputs {
  std::string envelope;                  // path of the signed envelope
  std::string archive;                   // path of the blob archive
  std::vector<std::string> oldBundles;   // the installed releases to rehearse from
  std::string publicKey;                 // the key the updater trusts
  std::vector<std::string> retiredKeys;  // keys it accepts for an installed bundle's release file only
  std::string productId;                 // the product the updater serves
  std::string target = "darwin-arm64";
};

// The verdict for one old bundle ("ok", or the code with what failed).
struct Rehearsed {
  std::string oldBundle;
  std::string version;  // the old bundle's, when its release file could be read
  Finding finding;
};

// The envelope's verdict (with an empty oldBundle) when the envelope or description is refused;
// otherwise one verdict per old bundle, in order. Reconstructions go below `scratch`'s fresh private
// folder (default: the temporary directory) and are removed afterwards.
[[nodiscard]] std::vector<Rehearsed> rehearse(const RehearsalInputs& inputs);

}  // namespace pack
