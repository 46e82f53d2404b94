/*
 * Builds an update release in stages, where an error from one stops those after it. `ship` runs
 * them: it checks the old bundles, clears the way in the output folder, releases the new bundle,
 * writes archive, description and envelope, and rehearses the result. The versions read from the
 * old bundles feed both descriptions. The description is made twice because it records the size
 * and digest of an archive that is itself written from a description. Files already written stay
 * in place when a later stage fails.
 */
#include "pack/ship.h"

#include <algorithm>

#include "pack/archive.h"
#include "pack/bundle.h"
#include "pack/members.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "updates/package/description.h"
#include "updates/path.h"
#include "updates/verification/release.h"

namespace pack {

namespace {

std::string out_path(const ShipOptions& options, std::string_view name) {
  return updates::path::join(options.output, name);
}

// Shared by the draft and the final description, so that their options differ only in the archive
// record. The size is set to 0 and archiveSha256 stays empty, which together mark a draft;
// `final_description` overwrites both.
DescribeOptions describe_options(const ShipOptions& options, const std::vector<std::string>& from_versions) {
  DescribeOptions d;
  d.productId = options.productId;
  d.target = options.target;
  d.channel = options.channel;
  d.fromVersions = from_versions;
  d.version = options.version;
  d.releaseId = options.releaseId;
  d.archiveUrl = options.archiveUrl;
  d.oldBundles = options.oldBundles;
  d.archiveSize = kDraftArchiveSize;
  return d;
}

// The output folder, made when missing; none of the files ship writes may be there unless --force.
Outcome<void> prepare_output(const ShipOptions& options) {
  // The path is looked at without following a link, so a link to a folder is refused as not being
  // a directory. A status that fails for whatever reason leads to the creation, whose own error is
  // then the one reported.
  auto st = platform::status(options.output, platform::Follow::NO);
  if (!st) {
    if (auto made = platform::make_directory(options.output, 0755); !made) {
      return std::unexpected(system_message("cannot create " + options.output, made.error()));
    }
    return {};
  }
  if (st->type != platform::FileType::DIRECTORY) return std::unexpected(options.output + " is not a directory");
  for (std::string_view name : {kShipDescription, kShipArchive, kShipEnvelope}) {
    const std::string path = out_path(options, name);
    // Because links are not followed, a dangling link at one of these paths counts as existing
    // too.
    if (!platform::status(path, platform::Follow::NO)) continue;
    if (!options.force) return std::unexpected(path + " already exists (--force replaces it)");
    // This removal is what lets the later exclusive writes succeed under --force. It comes before
    // the new bundle is checked, so a failure after it leaves the previous outputs gone.
    if (auto removed = platform::remove_file(path); !removed) {
      return std::unexpected(system_message("cannot remove " + path, removed.error()));
    }
  }
  return {};
}

}  // namespace

Outcome<std::vector<std::string>> old_versions(const std::vector<std::string>& old_bundles, std::string_view target,
                                               std::string_view public_key, std::string_view product_id,
                                               const std::vector<std::string>& retired_keys) {
  std::vector<std::string> versions;
  for (const std::string& old : old_bundles) {
    auto release = check_old_bundle(old, target, public_key, product_id, retired_keys);
    if (!release) return std::unexpected(release.error());
    // Old bundles at 1.0.0, 1.1.0 and 1.0.0 fail at the third, and no list is returned. On success
    // entry i is the version of bundle i.
    if (std::find(versions.begin(), versions.end(), *release->version) != versions.end()) {
      return std::unexpected(old + " is version " + *release->version +
                             ", as another --old-bundle: give one bundle per version");
    }
    versions.push_back(*release->version);
  }
  return versions;
}

Outcome<void> release_new_bundle(const ShipOptions& options, const SecretKey& key, const ShipReport& report) {
  if (auto shape = check_bundle(options.newBundle); !shape) return std::unexpected(shape.error());
  const std::string resources =
      updates::path::join(options.newBundle, updates::verification::resources_directory(options.target));
  if (!options.released) {
    const std::string existing = updates::path::join(resources, "release-integrity.json");
    if (!options.force && platform::status(existing, platform::Follow::NO)) {
      return std::unexpected(existing + " already exists (--force replaces it; --released keeps it)");
    }
    ReleaseOptions release{.releaseId = options.releaseId,
                           .version = options.version,
                           .target = options.target,
                           .productId = options.productId,
                           .requirement = options.requirement,
                           .files = options.files};
    if (auto written = write_release(options.newBundle, release, key); !written) return written;
    report.wrote(updates::path::join(resources, "release-integrity.json"));
    report.wrote(updates::path::join(resources, "release-integrity.json.minisig"));
    // The seal has to come after the release file and its signature, because it records the
    // digests of the bundle's other members and would not match files written later.
    if (auto sealed = seal(options.newBundle, options.requirement); !sealed) return sealed;
    report.wrote(updates::path::join(options.newBundle, "Contents/_CodeSignature/CodeResources"));
  }
  // Runs whether or not the release file was written here. The public key is derived from the
  // signing key and no retired key is passed, so a bundle that was released beforehand must be
  // signed with the same key that signs the envelope.
  auto checked = check_new_bundle(options.newBundle, options.target, public_key_text(key),
                                  Announced{options.version, options.releaseId, options.productId});
  if (!checked) return std::unexpected(checked.error());
  return {};
}

Outcome<std::string> draft_description(const ShipOptions& options, const std::vector<std::string>& from_versions) {
  return describe(options.newBundle, describe_options(options, from_versions));
}

Outcome<std::string> final_description(const ShipOptions& options, const std::vector<std::string>& from_versions,
                                       const std::string& archive) {
  auto facts = archive_facts(archive);
  if (!facts) return std::unexpected(facts.error());
  DescribeOptions d = describe_options(options, from_versions);
  d.archiveSize = facts->size;
  d.archiveSha256 = facts->sha256;
  // Describes the bundle afresh instead of editing the draft, so the new and old bundles must not
  // change between the two calls.
  auto text = describe(options.newBundle, d);
  if (!text) return text;
  // Decoding with the updater's own reader refuses a text it could not take, and gives
  // `check_archive` the form it needs.
  auto decoded = updates::package::Description::decode(*text);
  if (!decoded) return std::unexpected("the description is not valid: " + std::string(decoded.error().text()));
  if (auto matches = check_archive(*decoded, archive); !matches) return std::unexpected(matches.error());
  return text;
}

// `report.wrote` is called without a test, and calling an empty std::function throws
// std::bad_function_call, so it must be set. A returned list means that the files were written,
// not that the updates install: refusals met in the rehearsal are findings in that list, not
// errors.
Outcome<std::vector<Rehearsed>> ship(const ShipOptions& options, const SecretKey& key, const ShipReport& report) {
  const std::string public_key = public_key_text(key);
  // An empty list would pass `old_versions` and lead to a description with no version to update
  // from.
  if (options.oldBundles.empty()) return std::unexpected(std::string("ship needs at least one --old-bundle"));
  // Comes before the output folder is prepared, so a refused old bundle leaves existing outputs
  // alone even with --force.
  auto versions = old_versions(options.oldBundles, options.target, public_key, options.productId, options.retiredKeys);
  if (!versions) return std::unexpected(versions.error());
  // Nothing is written before every output is known to be free.
  if (auto prepared = prepare_output(options); !prepared) return std::unexpected(prepared.error());
  if (auto released = release_new_bundle(options, key, report); !released) return std::unexpected(released.error());

  auto draft = draft_description(options, *versions);
  if (!draft) return std::unexpected(draft.error());
  const std::string archive = out_path(options, kShipArchive);
  // Patches against every old bundle where they are smaller than the whole content, unless turned off.
  ArchiveOptions archive_options{.progress = report.progress};
  if (options.delta) archive_options.oldBundles = options.oldBundles;
  if (auto written = write_archive(options.newBundle, *draft, archive, archive_options);
      !written) {
    return std::unexpected(written.error());
  }
  report.wrote(archive);
  // Must follow the writing of the archive, as the size and digest are taken from the finished
  // file.
  auto description = final_description(options, *versions, archive);
  if (!description) return std::unexpected(description.error());
  const std::string description_path = out_path(options, kShipDescription);
  if (auto w = write_whole(description_path, *description, Creation::EXCLUSIVE); !w) return std::unexpected(w.error());
  report.wrote(description_path);
  const std::string envelope_path = out_path(options, kShipEnvelope);
  // Signs the same string that was written as the description. Coming last, the envelope appears
  // only after the archive has been checked against that description.
  if (auto w = write_whole(envelope_path, envelope(*description, key), Creation::EXCLUSIVE); !w) {
    return std::unexpected(w.error());
  }
  report.wrote(envelope_path);

  // The rehearsal is given paths, not the texts held in memory, so it tries the files as they were
  // written.
  return rehearse(RehearsalInputs{.envelope = envelope_path,
                                  .archive = archive,
                                  .oldBundles = options.oldBundles,
                                  .publicKey = public_key,
                                  .retiredKeys = options.retiredKeys,
                                  .productId = options.productId,
                                  .target = options.target});
}

}  // namespace pack
