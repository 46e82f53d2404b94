/*
 * Builds application bundles on disk for tests and turns them into update descriptions, archives
 * and signed envelopes through the pack library. Control runs in one direction: build_bundle
 * writes the tree together with its release file and seal, and make_description later reads that
 * release file back to fill in fields the test left empty. The archive and envelope helpers both
 * go through make_description, so they need a finished bundle. Failures are reported to the
 * running gtest test; functions that return a value then hand back an empty one.
 */
#include "support/bundles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack/archive.h"
#include "pack/keys.h"
#include "support/support.h"

namespace testing_support {

namespace {

// The stand-in application when it was built; a script that exits at once otherwise.
std::string main_executable() {
  const std::string demo = bin_dir() + "/orvandelle-demo-app";
  if (exists(demo)) return read_file(demo);
  return "#!/bin/sh\nexit 0\n";
}

// The version is pasted in without XML escaping, so it must not contain characters such as < or &.
// The identifier is fixed and matches the one in BundleSpec's default requirement; changing
// spec.requirement does not change it here.
std::string info_plist(const BundleSpec& spec) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key><string>com.tolmir.orvandelle</string>\n"
         "  <key>CFBundleExecutable</key><string>Orvandelle</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" +
         spec.version + "</string>\n</dict>\n</plist>\n";
}

// The target is stored as given, so a relative one resolves from the link's own directory.
// ASSERT_EQ leaves only this helper, not its caller.
void make_link(const std::string& target, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

}  // namespace

pack::SecretKey demo_key() {
  // A protected signing key of the build is unlocked with the build's password file.
  const std::string password_file = ORVANDELLE_TEST_SIGNING_PASSWORD_FILE;
  auto key = pack::load_secret_key(
      signing_key_path(), pack::tool_prompt(password_file.empty() ? std::nullopt : std::optional(password_file), std::cerr));
  // ASSERT macros need a void function, so failures here are recorded with ADD_FAILURE and
  // followed by an explicit return.
  if (!key) {
    ADD_FAILURE() << key.error();
    return {};
  }
  return *key;
}

void build_bundle(const std::string& path, const BundleSpec& spec, const pack::SecretKey& key) {
  ASSERT_FALSE(exists(path)) << path << " already exists";
  const std::string contents = path + "/Contents";
  write_file(contents + "/Info.plist", info_plist(spec));
  write_file(contents + "/MacOS/Orvandelle", main_executable(), 0755);
  write_file(contents + "/Resources/app.asar", kAppAsar);
  write_file(contents + "/Resources/core/orvandelle_core.node", kCoreNode);
  write_file(contents + "/Resources/core/orvandelle-inference", kInference, 0755);
  write_file(contents + "/Resources/demo-behaviour.txt", spec.behaviour);
  const std::string framework = contents + "/Frameworks/Demo.framework";
  write_file(framework + "/Versions/A/Demo", "demo framework library\n", 0755);
  // Frameworks/Demo.framework/Demo leads to Versions/Current/Demo, and Current leads to A, so the
  // chain ends at Versions/A/Demo.
  make_link("A", framework + "/Versions/Current");
  make_link("Versions/Current/Demo", framework + "/Demo");
  for (const auto& [relative, content] : spec.extra_files) write_file(path + "/" + relative, content);
  // A release's directories are 0755 whatever the mask the test runs under, as its files are 0644 or
  // 0755: a bundle that is exactly a release is then exactly what the updater installs.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
  // The iterator does not yield the root itself, hence the separate chmod above. Links are skipped
  // because is_directory and chmod both follow them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 0755), 0) << entry.path();
    }
  }

  pack::ReleaseOptions release;
  release.releaseId = spec.release_id;
  release.version = spec.version;
  release.productId = spec.product_id;
  release.requirement = spec.requirement;
  // Comes after all content and modes are in place, and before the seal, so that the release file
  // is already in the bundle when it is sealed.
  auto written = pack::write_release(path, release, key);
  ASSERT_TRUE(written) << written.error();
  auto sealed = pack::seal(path, spec.requirement,
                           spec.refused_by_assessment ? pack::Assessment::REFUSE : pack::Assessment::ACCEPT);
  ASSERT_TRUE(sealed) << sealed.error();
}

std::string make_description(const std::string& new_bundle, const DescriptionSpec& spec) {
  const std::string release_text = read_file(new_bundle + "/Contents/Resources/release-integrity.json");
  // With exceptions off, malformed JSON gives a discarded value that is not an object, so each
  // lookup below reports a failure instead of throwing.
  const nlohmann::json release = nlohmann::json::parse(release_text, nullptr, false);
  // A non-empty given text wins without touching the release file. Otherwise the member is read
  // from the top level, or from the inner object: productId comes from licensing.productId,
  // version from the root.
  auto from_release = [&](const std::string& given, const char* member, const char* inner = nullptr) {
    if (!given.empty()) return given;
    const nlohmann::json* value = &release;
    // The contains check must come first, since operator[] on a const object has undefined
    // behaviour for a missing key.
    if (value->is_object() && inner != nullptr) value = value->contains(inner) ? &(*value)[inner] : nullptr;
    if (value == nullptr || !value->is_object() || !value->contains(member) || !(*value)[member].is_string()) {
      ADD_FAILURE() << "the release file of " << new_bundle << " has no " << member;
      return std::string();
    }
    return (*value)[member].get<std::string>();
  };
  pack::DescribeOptions options;
  options.productId = from_release(spec.productId, "productId", "licensing");
  options.version = from_release(spec.version, "version");
  options.releaseId = from_release(spec.releaseId, "releaseId");
  options.channel = spec.channel;
  options.fromVersions = spec.fromVersions;
  options.archiveUrl = spec.archiveUrl;
  options.archiveSize = spec.archiveSize;
  options.archiveSha256 = spec.archiveSha256;
  if (spec.oldBundle) options.oldBundles = {*spec.oldBundle};
  auto description = pack::describe(new_bundle, options);
  if (!description) {
    ADD_FAILURE() << description.error();
    return {};
  }
  return *description;
}

ArchivedRelease make_archived_release(const std::string& new_bundle, const DescriptionSpec& spec,
                                      const std::string& archive_path) {
  // write_archive takes a description, yet the archive's size and digest are known only once it is
  // written. This first description therefore carries the spec's own values, such as the default
  // size of 1, and the second one the measured facts.
  const std::string placeholder = make_description(new_bundle, spec);
  auto written = pack::write_archive(new_bundle, placeholder, archive_path, {.oldBundles = spec.patchAgainst});
  if (!written) {
    ADD_FAILURE() << written.error();
    return {};
  }
  auto facts = pack::archive_facts(archive_path);
  if (!facts) {
    ADD_FAILURE() << facts.error();
    return {};
  }
  DescriptionSpec archived = spec;
  archived.archiveSize = facts->size;
  archived.archiveSha256 = facts->sha256;
  return ArchivedRelease{make_description(new_bundle, archived), archive_path};
}

// Builds no archive: the description keeps DescriptionSpec's default URL and size of 1, while
// product, version and release id come from the bundle's release file.
std::string make_envelope(const std::string& new_bundle, const std::vector<std::string>& from_versions,
                          const pack::SecretKey& key, const std::optional<std::string>& old_bundle) {
  DescriptionSpec spec;
  spec.fromVersions = from_versions;
  spec.oldBundle = old_bundle;
  return pack::envelope(make_description(new_bundle, spec), key);
}

}  // namespace testing_support
