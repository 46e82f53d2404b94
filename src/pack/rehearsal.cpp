/*
 * Tries the update from each old bundle with the updater's own checks and gives a verdict for
 * each. The envelope is read and verified once, and a refusal there ends the run with a single
 * verdict that names no bundle. An old bundle then goes through shape check, installed check, base
 * check, reconstruction and candidate proof, stopping at the first that fails, and its failure
 * does not keep the next bundle from being tried. The bundles share the verified description and
 * one scratch folder, which goes away when the run returns.
 */
#include "pack/rehearsal.h"

#include "pack/bundle.h"
#include "pack/members.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "updates/catalog/envelope.h"
#include "updates/package/verified_package.h"
#include "updates/path.h"
#include "updates/staging/cancel.h"
#include "updates/staging/reconstruct.h"
#include "updates/storage/bounded.h"
#include "updates/verification/candidate.h"
#include "updates/verification/installed.h"

namespace pack {

namespace {

using updates::package::Description;

Finding ok() { return Finding{"ok", "", "an update from this version installs"}; }

// A private folder of the rehearsal's own, removed with everything in it when it dies.
class Scratch {
 public:
  static Outcome<Scratch> make() {
    const std::string path =
        updates::path::join(platform::user_temp_dir(), "orvandelle-pack-rehearsal-" + platform::uuid_v4());
    // The object is built only after its folder has been made, so a failed creation leaves the
    // destructor nothing to remove.
    if (auto made = platform::make_directory(path, 0700); !made) {
      return std::unexpected(system_message("cannot create " + path, made.error()));
    }
    return Scratch(path);
  }
  // Emptying the source keeps its destructor from removing the folder that the new object now
  // owns. `make` relies on this move to put its result into an Outcome.
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() {
    if (!path_.empty()) (void)platform::remove_tree(path_);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// `version` is filled as soon as the installed check passes, so a bundle refused after that point
// is still reported with its version, while one refused earlier leaves it empty.
Finding rehearse_one(const std::string& old, const Description& description, const RehearsalInputs& inputs,
                     const Scratch& scratch, std::size_t index, std::string& version) {
  if (auto shape = check_bundle(old); !shape) {
    return Finding{"UPDATE_BUNDLE_INVALID", old, shape.error()};
  }
  auto installed = verify_installed(old, inputs.target, inputs.publicKey, inputs.retiredKeys);
  if (!installed) return explain_installed(old, inputs.target, inputs.publicKey, installed.error());
  version = installed->version.value_or("");
  if (!updates::verification::is_base_for(*installed, description)) {
    // The product is tested separately so that a bundle of another product is not reported as a
    // version missing from fromVersions.
    if (!updates::verification::is_product(*installed, description.productId)) {
      return Finding{"UPDATE_BASE_UNSUPPORTED", "licensing.productId", "the old bundle is of another product"};
    }
    return Finding{"UPDATE_BASE_UNSUPPORTED", "fromVersions",
                   "the description does not list this bundle's version " + version};
  }
  // The index keeps the candidates apart, since nothing here removes one before the run ends: the
  // first two old bundles build candidate-0.app and candidate-1.app.
  const std::string candidate = updates::path::join(scratch.path(), "candidate-" + std::to_string(index) + ".app");
  const updates::staging::CancelFlag never_cancelled{false};
  if (auto built = updates::staging::reconstruct(old, candidate, inputs.archive, description, never_cancelled,
                                                 [](std::uint64_t) {});
      !built) {
    return explain(built.error(), "reconstruction");
  }
  // Held to what the standalone run holds the candidate it built to.
  auto proven = updates::verification::verify_release(candidate, description, never_cancelled,
                                                      updates::staging::ModeCheck::EXECUTE_BITS, inputs.publicKey);
  // Only the current public key went into this proof. The retired keys count for the installed
  // bundle, not for the release file of the candidate.
  if (!proven) return explain_candidate(candidate, description, inputs.publicKey, proven.error());
  return ok();
}

}  // namespace

std::vector<Rehearsed> rehearse(const RehearsalInputs& inputs) {
  // Read as the standalone run reads the envelope it carries.
  auto envelope = updates::storage::bounded(inputs.envelope, updates::package::kMaxEnvelope);
  if (!envelope) return {Rehearsed{"", "", explain(envelope.error(), inputs.envelope)}};
  const updates::package::TrustAnchor trust{inputs.publicKey, inputs.productId};
  auto package = updates::package::VerifiedPackage::standalone(*envelope, inputs.target, trust);
  if (!package) {
    // When the payload still verifies and decodes, the refusal is explained from the description's
    // own fields; otherwise the finding rests on the error and the envelope's path. The test for
    // an empty list must stay, because front() on an empty vector is undefined.
    auto decoded = updates::package::Description::decode(
        updates::catalog::verify_payload(*envelope, inputs.publicKey, updates::package::kMaxEnvelope)
            .value_or(std::string()));
    if (decoded && !decoded->fromVersions.empty()) {
      return {Rehearsed{"", "",
                        explain_description(*decoded, inputs.productId, inputs.target, decoded->channel,
                                            decoded->fromVersions.front(), decoded->version, package.error())}};
    }
    return {Rehearsed{"", "", explain(package.error(), inputs.envelope)}};
  }
  auto scratch = Scratch::make();
  if (!scratch) return {Rehearsed{"", "", Finding{"UPDATE_STAGING_INVALID", "", scratch.error()}}};
  std::vector<Rehearsed> verdicts;
  for (std::size_t i = 0; i < inputs.oldBundles.size(); ++i) {
    std::string version;
    // A statement of its own, so that `version` is set before it is copied into the verdict.
    Finding finding = rehearse_one(inputs.oldBundles[i], package->description, inputs, *scratch, i, version);
    verdicts.push_back(Rehearsed{inputs.oldBundles[i], version, std::move(finding)});
  }
  return verdicts;
}

}  // namespace pack
