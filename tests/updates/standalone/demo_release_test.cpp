// The demo release the build embeds when it is given no release of its own (build/demo-release): it
// must pass the updater's own checks with this build's key and identity, its archive must hold exactly
// the blobs the description asks for, and the updater executable must carry it byte for byte.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"
#include "updates/build_config.h"
#include "updates/digest.h"

namespace {

using testing_support::bin_dir;
using testing_support::read_file;

#ifdef ORVANDELLE_DEMO_RELEASE_DIR
const std::string kDir = ORVANDELLE_DEMO_RELEASE_DIR;
#define SKIP_WITHOUT_DEMO_RELEASE()
#else
// Defined only so that the test bodies still compile: each of them skips in its first statement,
// before a path is built from this.
const std::string kDir;
// GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test body
// itself; inside a helper it would leave only the helper.
#define SKIP_WITHOUT_DEMO_RELEASE() GTEST_SKIP() << "this build embeds a release of its own"
#endif

const std::string kVersion(updates::build::kDemoVersion);
const std::string kTarget(updates::build::kTarget);
const std::string kPublicKey(updates::build::kPublicKey);
const std::string kProductId(updates::build::kProductId);

// Read and parsed afresh on each call. Malformed JSON throws, which fails the calling test.
nlohmann::json description() { return nlohmann::json::parse(read_file(kDir + "/description.json")); }

TEST(DemoRelease, PassesTheUpdatersOwnChecks) {
  SKIP_WITHOUT_DEMO_RELEASE();
  struct Row {
    std::vector<std::string> arguments;
    // Compared as a prefix, since verify-manifest prints more after "ok ". Where the newline is
    // included it pins the end of the line: "ok 1.0.0\n" does not match "ok 1.0.01".
    std::string expected_start;
  };
  const std::vector<Row> rows = {
      {{"verify-manifest", "--public-key", kPublicKey, "--product-id", kProductId, "--target", kTarget,
        "--standalone", kDir + "/update.json"},
       "ok "},
      {{"verify-bundle", "--public-key", kPublicKey, "--target", kTarget, kDir + "/1.0.0/Orvandelle.app"},
       "ok 1.0.0\n"},
      {{"verify-candidate", "--public-key", kPublicKey, "--product-id", kProductId, "--target", kTarget,
        kDir + "/update.json", kDir + "/" + kVersion + "/Orvandelle.app"},
       "ok\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments[0]);
    auto result = testing_support::run(bin_dir() + "/orvandelle-pack", row.arguments);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with(row.expected_start)) << result.out;
  }
}

TEST(DemoRelease, IsTheReleaseTheDefaultIdentityNames) {
  SKIP_WITHOUT_DEMO_RELEASE();
  const auto envelope = nlohmann::json::parse(read_file(kDir + "/update.json"));
  // Compares text, not parsed values, so a change of whitespace or key order alone fails. This is
  // also what lets the other tests read description.json in place of the signed payload.
  EXPECT_EQ(envelope.at("payload").get<std::string>(), read_file(kDir + "/description.json"));
  const nlohmann::json d = description();
  EXPECT_EQ(d.at("version"), kVersion);
  EXPECT_EQ(d.at("releaseId"), std::string(updates::build::kDemoReleaseId));
  EXPECT_EQ(d.at("productId"), kProductId);
  EXPECT_EQ(d.at("fromVersions"), nlohmann::json::array({"1.0.0"}));
}

TEST(DemoRelease, IsShapedLikeARealBundle) {
  SKIP_WITHOUT_DEMO_RELEASE();
  const nlohmann::json d = description();
  int files = 0, directories = 0, links = 0, executables = 0, reused = 0;
  for (const auto& entry : d.at("files")) {
    const std::string kind = entry.at("kind");
    if (kind == "directory") ++directories;
    if (kind == "symlink") ++links;
    // Directories and links stop here, so "executable" and "reuse" are looked up for plain files
    // only; at() throws when a key is absent.
    if (kind != "file") continue;
    ++files;
    if (entry.at("executable") == true) ++executables;
    if (entry.at("reuse") == true) ++reused;
  }
  EXPECT_GE(files, 200);
  EXPECT_GE(directories, 20);
  EXPECT_GE(links, 3);  // a framework's chain of links
  EXPECT_GE(executables, 10);
  // Some content comes from the installed 1.0.0, some from the archive.
  EXPECT_GT(reused, 0);
  // Strictly fewer: were every file reused, the archive would have no blobs to hold.
  EXPECT_LT(reused, files);
}

// The archive's index of patches, read with libzip (empty when the archive has none).
nlohmann::json patch_index(const std::string& archive_path) {
  int error = 0;
  zip_t* zip = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return {};
  std::string text;
  zip_stat_t st;
  if (zip_stat(zip, "patches.json", 0, &st) == 0) {
    zip_file_t* file = zip_fopen(zip, "patches.json", 0);
    text.resize(st.size);
    if (file != nullptr && zip_fread(file, text.data(), st.size) != static_cast<zip_int64_t>(st.size)) text.clear();
    if (file != nullptr) zip_fclose(file);
  }
  zip_discard(zip);
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

// Whole blobs for what is not reused, except the contents that only patches against 1.0.0 deliver; the
// index and its patches beside them. The demo patches its changed large files.
TEST(DemoRelease, ArchiveHoldsExactlyTheBlobsNotReused) {
  SKIP_WITHOUT_DEMO_RELEASE();
  const nlohmann::json index = patch_index(kDir + "/update.zip");
  ASSERT_TRUE(index.is_object());
  std::set<std::string> omitted;
  for (const auto& content : index.at("omitted")) omitted.insert("blobs/" + content.get<std::string>());
  EXPECT_FALSE(omitted.empty());
  const nlohmann::json d = description();
  std::set<std::string> expected;
  std::set<std::string> delivered;  // every content the archive brings, whole or patched
  std::uint64_t blob_bytes = 0;
  for (const auto& entry : d.at("files")) {
    if (entry.at("kind") != "file" || entry.at("reuse") == true) continue;
    const std::string name = "blobs/" + entry.at("sha256").get<std::string>();
    if (delivered.insert(name).second) blob_bytes += entry.at("size").get<std::uint64_t>();
    if (!omitted.contains(name)) expected.insert(name);
  }
  expected.insert("patches.json");
  for (const auto& patch : index.at("patches")) expected.insert("patches/" + patch.at("patchSha256").get<std::string>());
  // The file renamed with its version number is patched from its old name.
  EXPECT_TRUE(std::ranges::any_of(index.at("patches"), [](const nlohmann::json& patch) {
    return patch.at("basePath") == "Contents/Resources/engine-1.0.0.dylib";
  }));
  const std::string archive_path = kDir + "/update.zip";
  const std::string archive = read_file(archive_path);
  EXPECT_EQ(d.at("archive").at("size"), archive.size());
  EXPECT_EQ(d.at("archive").at("sha256"), updates::digest::sha256_hex(archive));

  int error = 0;
  zip_t* zip = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr) << "libzip error " << error;
  std::multiset<std::string> names;
  std::uint64_t stored = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st), 0);
    names.insert(st.name);
    stored += st.comp_size;
  }
  zip_discard(zip);
  EXPECT_EQ(names, std::multiset<std::string>(expected.begin(), expected.end()));
  // The large resources compress, or travel as patches.
  EXPECT_LT(stored, blob_bytes / 2);
}

// Searches for both blocks joined as one string, so a gap between them or the reverse order fails,
// which two separate searches would miss.
TEST(DemoRelease, UpdaterCarriesTheBlocksBackToBack) {
  SKIP_WITHOUT_DEMO_RELEASE();
  const std::string blocks = read_file(kDir + "/update.json") + read_file(kDir + "/update.zip");
  const std::string updater = read_file(bin_dir() + "/orvandelle-update");
  EXPECT_NE(updater.find(blocks), std::string::npos);
}

}  // namespace
