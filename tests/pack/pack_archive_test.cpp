// The release tool's blob archive: what goes in, how each blob is stored, and the command line a
// release maker runs (describe, archive, describe --archive, envelope).
#include "pack/archive.h"

#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack/pack.h"
#include "support/bundles.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/digest.h"
#include "updates/staging/archive.h"
#include "updates/package/description.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::exists;
using testing_support::read_file;
using testing_support::write_file;

// A xorshift generator with a fixed start value, so every run gets the same bytes. The start must
// not be zero, because xorshift never leaves that state. Deflate finds nothing to shorten in the
// result, which is what the stored case needs.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Takes the top 8 of the 32 state bits as the next byte.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// One archive entry as libzip reports it: the method and both sizes come from the archive's own
// records, while the content is what came out after decompression.
struct Stored {
  std::uint16_t method = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::string content;
};

// Every entry of a ZIP file by name, read back with libzip.
std::map<std::string, Stored> entries_of(const std::string& path) {
  std::map<std::string, Stored> out;
  int error = 0;
  // ZIP_CHECKCONS makes the open fail when the local headers and the central directory disagree,
  // so an archive that is merely readable does not pass.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << "libzip error " << error;
  // An EXPECT does not stop the function, and an ASSERT cannot be used where a value is returned,
  // so the null archive needs its own exit.
  if (archive == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    Stored& entry = out[st.name];
    entry.method = st.comp_method;
    entry.size = st.size;
    entry.compressed = st.comp_size;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    char buffer[65536];
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) entry.content.append(buffer, static_cast<std::size_t>(n));
    // zip_fread gives 0 at the end of the entry and a negative value on an error such as a CRC
    // mismatch, so 0 here means that the entry was read whole.
    EXPECT_EQ(n, 0) << st.name;
    zip_fclose(file);
  }
  // Frees the archive without writing anything back, which is enough for one opened read-only.
  zip_discard(archive);
  return out;
}

// Builds the name with the same digest and naming functions the updater uses, so the tests hold no
// copy of the naming scheme.
std::string name_of(std::string_view content) {
  return updates::staging::blob_name(updates::digest::sha256_hex(content));
}

// Googletest constructs the fixture anew for each test, so each one starts with its own directory
// and bundles. The new bundle covers the cases the archive must tell apart: a file shared with the
// old bundle, compressible and incompressible data, two equal files, an empty file, an executable
// and a link.
class PackArchive : public ::testing::Test {
 protected:
  // Must stay the first member: the two bundle paths below are initialised from it, and members
  // are initialised in the order they are declared.
  TempDir dir;
  const std::string old_bundle = dir / "old/Orvandelle.app";
  const std::string bundle = dir / "new/Orvandelle.app";
  const std::string text = std::string(300 * 1024, 'a') + "end\n";
  const std::string random = noise(100 * 1024);

  // Also called by hand to restore the new bundle after a test has changed it. The bundle has to
  // be removed first, since create_symlink throws when the link already exists.
  void SetUp() override {
    write_file(old_bundle + "/Contents/Resources/kept.bin", "kept from the old release\n");
    write_file(bundle + "/Contents/Resources/kept.bin", "kept from the old release\n");
    write_file(bundle + "/Contents/Resources/text.txt", text);
    write_file(bundle + "/Contents/Resources/random.bin", random);
    write_file(bundle + "/Contents/Resources/copy-a", "twice\n");
    write_file(bundle + "/Contents/Resources/copy-b", "twice\n");
    write_file(bundle + "/Contents/Resources/empty", "");
    write_file(bundle + "/Contents/MacOS/Orvandelle", "#!/bin/sh\n", 0755);
    // The target is relative to the folder of the link, so it resolves to
    // Contents/MacOS/Orvandelle.
    fs::create_symlink("MacOS/Orvandelle", bundle + "/Contents/link");
  }

  // Describes the new bundle against the old one, with no archive size or digest set. On failure
  // it records the error and returns an empty text rather than ending the test.
  std::string describe() const {
    pack::DescribeOptions options;
    options.productId = std::string(updates::build::kProductId);
    options.version = "2.0.0";
    options.releaseId = "00000000-0000-4000-8000-000000000abc";
    options.fromVersions = {"1.0.0"};
    options.archiveUrl = "https://updates.example.com/u.zip";
    options.oldBundles = {old_bundle};
    auto text = pack::describe(bundle, options);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
  }
};

TEST_F(PackArchive, HoldsOneBlobPerNeededContentEachDeflatedOnlyWhenThatHelps) {
  const std::string description = describe();
  ASSERT_TRUE(pack::write_archive(bundle, description, dir / "a.zip"));
  const auto entries = entries_of(dir / "a.zip");

  auto decoded = updates::package::Description::decode(description);
  ASSERT_TRUE(decoded);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  const auto expected = updates::staging::expected_blobs(*decoded);
  // Names are unique as map keys, so equal counts together with every name being expected mean
  // that both sets are the same. Six files differ from the old bundle and copy-a equals copy-b,
  // which leaves five contents.
  EXPECT_EQ(names.size(), expected.size());
  for (const auto& name : names) EXPECT_TRUE(expected.contains(name)) << name;
  EXPECT_FALSE(entries.contains(name_of("kept from the old release\n"))) << "reused files need no blob";
  EXPECT_TRUE(entries.contains(name_of("twice\n")));

  const Stored& deflated = entries.at(name_of(text));
  EXPECT_EQ(deflated.method, ZIP_CM_DEFLATE);
  EXPECT_LT(deflated.compressed, deflated.size);
  EXPECT_EQ(deflated.content, text);
  const Stored& stored = entries.at(name_of(random));
  EXPECT_EQ(stored.method, ZIP_CM_STORE) << "deflating noise does not make it smaller";
  EXPECT_EQ(stored.content, random);
  // Even an empty deflate stream takes some bytes, so compression can only make this entry larger.
  EXPECT_EQ(entries.at(name_of("")).method, ZIP_CM_STORE);
  for (const auto& [name, entry] : entries) {
    if (entry.method == ZIP_CM_DEFLATE) {
      EXPECT_LT(entry.compressed, entry.size) << name;
    }
  }

  // The same release gives the same bytes.
  ASSERT_TRUE(pack::write_archive(bundle, description, dir / "b.zip"));
  // Comparing whole files also covers entry order and header fields such as modification times,
  // not just the contents.
  EXPECT_EQ(read_file(dir / "a.zip"), read_file(dir / "b.zip"));
}

// The description is made once from the untouched bundle, and each row then changes the bundle
// under it, so every refusal comes from a mismatch between the two.
TEST_F(PackArchive, RefusalsLeaveNoArchive) {
  const std::string description = describe();
  struct Row {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Row> rows = {
      {"a file changed after it was described", [&] { write_file(bundle + "/Contents/Resources/empty", "x"); }},
      {"a file grown after it was described",
       [&] { write_file(bundle + "/Contents/Resources/text.txt", text + "more"); }},
      {"a file replaced by a link",
       [&] {
         fs::remove(bundle + "/Contents/Resources/random.bin");
         fs::create_symlink(dir / "elsewhere", bundle + "/Contents/Resources/random.bin");
         // The link leads to exactly the bytes that were described, so size and digest would match
         // if it were followed; only the file type differs.
         write_file(dir / "elsewhere", random);
       }},
      {"a file missing", [&] { fs::remove(bundle + "/Contents/Resources/copy-a"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Undoes the previous row before rebuilding, so each row sees its own change alone.
    fs::remove_all(bundle);
    fs::remove(dir / "elsewhere");
    SetUp();
    row.change();
    auto written = pack::write_archive(bundle, description, dir / "out.zip");
    EXPECT_FALSE(written);
    EXPECT_FALSE(exists(dir / "out.zip"));
  }
  // With the bundle intact again, the file already at the output path is the one thing left to
  // refuse.
  fs::remove_all(bundle);
  SetUp();
  write_file(dir / "taken.zip", "not to be replaced");
  EXPECT_FALSE(pack::write_archive(bundle, description, dir / "taken.zip"));
  EXPECT_EQ(read_file(dir / "taken.zip"), "not to be replaced");
  // Nothing is at this output path, so the refusal comes from the text, which is valid JSON but no
  // description.
  EXPECT_FALSE(pack::write_archive(bundle, "{\"not\":\"a description\"}", dir / "out.zip"));
}

TEST_F(PackArchive, CommandLineFlowMakesAnArchiveTheDescriptionNames) {
  const std::string pack_tool = testing_support::bin_dir() + "/orvandelle-pack";
  // The command line takes released bundles of this product only.
  const std::string old_bundle = dir / "cli-old/Orvandelle.app";
  const std::string bundle = dir / "cli-new/Orvandelle.app";
  testing_support::build_bundle(old_bundle, {}, testing_support::demo_key());
  testing_support::build_bundle(bundle, {.version = "2.0.0", .release_id = "00000000-0000-4000-8000-000000000abc"},
                                testing_support::demo_key());
  const std::vector<std::string> common = {"describe", "--product-id", std::string(updates::build::kProductId),
                                           "--version", "2.0.0", "--release-id",
                                           "00000000-0000-4000-8000-000000000abc", "--public-key",
                                           std::string(updates::build::kPublicKey), "--from-version", "1.0.0",
                                           "--archive-url", "https://updates.example.com/u.zip", "--old-bundle",
                                           old_bundle};
  // Copies the shared options and appends the rest, which keeps the bundle as the last argument.
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> all = common;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  // Without --archive, a draft: what archive takes, and what no envelope does.
  auto placeholder = testing_support::run(pack_tool, with({"-o", dir / "d0.json", bundle}));
  ASSERT_EQ(placeholder.status, 0) << placeholder.err;
  auto archived = testing_support::run(
      pack_tool, {"archive", "--description", dir / "d0.json", "-o", dir / "update.zip", bundle});
  ASSERT_EQ(archived.status, 0) << archived.err;
  // Same options and bundle as the draft, but now the size and digest are taken from the finished
  // archive.
  auto described = testing_support::run(pack_tool, with({"--archive", dir / "update.zip", "-o", dir / "d1.json", bundle}));
  ASSERT_EQ(described.status, 0) << described.err;

  auto description = updates::package::Description::decode(read_file(dir / "d1.json"));
  ASSERT_TRUE(description);
  const std::string archive_bytes = read_file(dir / "update.zip");
  EXPECT_EQ(description->archive.size, archive_bytes.size());
  EXPECT_EQ(description->archive.sha256, updates::digest::sha256_hex(archive_bytes));
  EXPECT_EQ(description->archive.url, "https://updates.example.com/u.zip");

  // Running it again refuses to replace the archive.
  auto again = testing_support::run(
      pack_tool, {"archive", "--description", dir / "d0.json", "-o", dir / "update.zip", bundle});
  // Status 1 means that a well-formed command failed at its work; the usage errors below give 2.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(read_file(dir / "update.zip"), archive_bytes);

  struct Row {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Row> usage = {
      {"archive and size together", with({"--archive", dir / "update.zip", "--archive-size", "1", bundle})},
      {"archive and digest together",
       with({"--archive", dir / "update.zip", "--archive-sha256", std::string(64, '0'), bundle})},
      {"size without digest", with({"--archive-size", "1", bundle})},
      {"archive without -o", {"archive", "--description", dir / "d0.json", bundle}},
      {"archive without a description", {"archive", "-o", dir / "x.zip", bundle}},
      {"archive without a bundle", {"archive", "--description", dir / "d0.json", "-o", dir / "x.zip"}},
  };
  for (const Row& row : usage) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(testing_support::run(pack_tool, row.args).status, 2);
  }
  // The arguments are well formed and only the file is absent, hence 1 and not 2.
  EXPECT_EQ(testing_support::run(pack_tool, with({"--archive", dir / "missing.zip", bundle})).status, 1);
  auto draft = updates::package::Description::decode(read_file(dir / "d0.json"));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->archive.size, 0u);
  EXPECT_EQ(draft->archive.sha256, "");
}

}  // namespace
