// Files delivered as zstd patches against the installed release: the release tool's patched archive
// rebuilt by the real reconstruction, then its bases, its patches and its index broken one way at a
// time; and the decoder fed hostile patch blobs.
#include "updates/staging/patches.h"

#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack/archive.h"
#include "pack/delta.h"
#include "pack/pack.h"
#include "support/failing_call.h"
#include "support/outcomes.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/catalog/digests.h"
#include "updates/package/description.h"
#include "updates/staging/patch_decoder.h"
#include "updates/staging/reconstruct.h"

namespace updates::staging {
namespace {

namespace fs = std::filesystem;
using testing_support::FailsWith;
using testing_support::TempDir;
using testing_support::exists;
using testing_support::outcome;
using testing_support::read_file;
using testing_support::text;
using testing_support::write_file;

using Members = std::map<std::string, std::string>;

// A large file and its next version: most bytes the same, some changed, some moved.
std::string library(unsigned version) {
  // The 262,144 starting bytes come from the same call for each version, so versions share long
  // runs that a patch can copy from its base.
  std::string out = testing_support::noise(256 * 1024, 7);
  // Writes one marker letter at 1,000, 10,000 and so on up to 262,000, which makes 30 changed
  // bytes. Version 1 writes 'b' and version 3 writes 'd', so two versions differ at these places
  // even where nothing was inserted.
  for (std::size_t at = 1000; at < out.size(); at += 9000) out[at] = static_cast<char>('a' + version);
  // The insertion shifts everything after byte 20,000, so a patch has to match moved bytes as well
  // as changed ones. Version 1 stays at 262,144 bytes and later versions have 265,144, which gives
  // the two engine bases different sizes.
  if (version > 1) out.insert(20000, testing_support::noise(3000, 10 + version));
  return out;
}
const std::string kShared = testing_support::noise(64 * 1024, 3);

// Every member of the ZIP file at `path`, by name.
Members read_members(const std::string& path) {
  // Holds the whole archive in memory, with nothing tied to the file once this returns. rewrite()
  // relies on that, because it may write back to the same path it has just read.
  Members members;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(zip, nullptr) << path;
  if (zip == nullptr) return members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st), 0);
    std::string bytes(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(file, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    members[st.name] = std::move(bytes);
  }
  // Discarding closes the archive without writing anything, which is all a read-only pass needs.
  zip_discard(zip);
  return members;
}

// A ZIP file of exactly `members`, stored.
void write_members(const std::string& path, const Members& members) {
  // ZIP_EXCL makes zip_open fail on an existing file, so a leftover from an earlier row has to go
  // first.
  fs::remove(path);
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, bytes] : members) {
    // The last argument of 0 leaves ownership of the bytes with the caller. libzip reads them only
    // in zip_close, so `members` must stay alive and unchanged until then; iterating by reference
    // matters here, since a copy local to the loop would be gone by that time.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    const zip_int64_t at = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(at, 0);
    ASSERT_EQ(zip_set_file_compression(zip, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0), 0);
  }
  // The archive is written here, so an error in reading a source or writing the file shows up in
  // this result and not in the calls above.
  ASSERT_EQ(zip_close(zip), 0);
}

// A release 1.2.0 over 1.0.0 and 1.1.0: "lib/engine" changes in each; "lib/codec-1.x.0.so" carries its
// version in its name; "Contents/Resources/shared.bin" is the same in all three.
class PatchesTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  TempDir dir;
  const std::string installed = dir / "Applications/Orvandelle.app";
  const std::string fresh = dir / "release/Orvandelle.app";
  const std::string old_one = dir / "old/1.0.0/Orvandelle.app";
  const std::string old_two = dir / "old/1.1.0/Orvandelle.app";
  const std::string candidate = dir / "Applications/work/candidate.app";
  // Not constant, unlike the other paths: use_archive() points it at whichever file the
  // description currently names, so after rewrite() it is edited.zip.
  std::string archive = dir / "update.zip";
  package::Description description;

  void SetUp() override {
    make_bundle(old_one, 1);
    make_bundle(old_two, 2);
    make_bundle(fresh, 3);
    // Only the parent of `candidate` is made. The candidate itself is left to reconstruct(), so
    // tests can take its absence to mean that nothing was created.
    fs::create_directories(fs::path(candidate).parent_path());
    install(old_one);
  }

  static void make_bundle(const std::string& root, unsigned version) {
    // The release number is one less than the argument: 1 gives "1.0.0", 2 gives "1.1.0" and 3
    // gives "1.2.0".
    const std::string v = "1." + std::to_string(version - 1) + ".0";
    write_file(root + "/Contents/Info.plist", "<plist>" + v + "</plist>\n");
    write_file(root + "/Contents/MacOS/Orvandelle", "main executable " + v + "\n", 0755);
    write_file(root + "/Contents/Resources/release-integrity.json", R"({"version":")" + v + "\"}\n");
    write_file(root + "/Contents/Resources/shared.bin", kShared);
    write_file(root + "/Contents/lib/engine", library(version), 0755);
    // Adding 5 uses library versions 6 to 8 here, against 1 to 3 for the engine, so the two files
    // never have the same content and each needs patches and a digest of its own.
    write_file(root + "/Contents/lib/codec-" + v + ".so", library(version + 5));
  }

  void install(const std::string& old_bundle) {
    // Starts from nothing, so damage done by an earlier row does not carry over. remove_all does
    // not follow symbolic links: where a row has put a link in place of a folder, only the link is
    // removed.
    fs::remove_all(installed);
    fs::create_directories(fs::path(installed).parent_path());
    fs::copy(old_bundle, installed, fs::copy_options::recursive);
  }

  // The release tool's steps, with patches against both old bundles.
  void release(std::vector<std::string> old_bundles = {}) {
    // The argument narrows only what write_archive() may make patches from. The description is
    // still made from both old bundles, so release({old_one}) gives an archive without patches
    // under a description that still covers 1.1.0.
    if (old_bundles.empty()) old_bundles = {old_one, old_two};
    pack::DescribeOptions options;
    options.productId = std::string(build::kProductId);
    options.version = "1.2.0";
    options.releaseId = "00000000-0000-4000-8000-000000000012";
    options.fromVersions = {"1.0.0", "1.1.0"};
    options.archiveUrl = "https://updates.example.com/update.zip";
    options.oldBundles = {old_one, old_two};  // shared.bin is the same in both
    // Reads the bundles as they are on disk now, so a test that adds files to them has to do so
    // before calling release().
    auto text = pack::describe(fresh, options);
    ASSERT_TRUE(text) << text.error();
    // `archive` may already name edited.zip after an earlier rewrite(). The new archive then goes
    // to that path, which is why tests can call release() and rewrite() in turn for each row.
    fs::remove(archive);
    pack::DeltaReport report;
    auto written = pack::write_archive(fresh, *text, archive, {.oldBundles = old_bundles, .report = &report});
    ASSERT_TRUE(written) << written.error();
    auto decoded = package::Description::decode(*text);
    ASSERT_TRUE(decoded);
    description = std::move(*decoded);
    // The size and digest of the archive exist only once it is written, so they are put into the
    // decoded description last. Assigning `description` earlier in this method would have dropped
    // any set before.
    use_archive(archive);
  }

  void use_archive(const std::string& path) {
    archive = path;
    auto facts = pack::archive_facts(path);
    ASSERT_TRUE(facts) << facts.error();
    description.archive.size = facts->size;
    description.archive.sha256 = facts->sha256;
  }

  // The archive rewritten by `edit`, and the description naming the result.
  void rewrite(const std::function<void(Members&)>& edit) {
    Members members = read_members(archive);
    edit(members);
    const std::string edited = dir / "edited.zip";
    write_members(edited, members);
    use_archive(edited);
  }

  static nlohmann::json index_of(const Members& members) { return nlohmann::json::parse(members.at("patches.json")); }

  // The reference points into `description.files` and dies when release() replaces the
  // description, so tests that keep a file across other steps take a copy.
  const package::File& file(std::string_view path) const {
    for (const auto& entry : description.files) {
      if (const auto* f = std::get_if<package::File>(&entry); f != nullptr && f->path == path) return *f;
    }
    // Gives the failure path something to refer to after it returns. The test is marked as failed
    // but carries on with an empty entry.
    static const package::File none;
    ADD_FAILURE() << "no file " << path;
    return none;
  }

  Result<void> run(std::uint64_t* reported = nullptr) {
    // Never raised, so no outcome in these tests comes from cancellation.
    const CancelFlag running{false};
    // `reported` is added to and not reset, so a caller has to start it at zero to get the total
    // of one run.
    return reconstruct(installed, candidate, archive, description, running,
                       [&](std::uint64_t n) { if (reported != nullptr) *reported += n; });
  }

  // Compares the content of the described files only. Other kinds of entry are skipped, and
  // something extra in the candidate would not be noticed.
  void expect_fresh_release() const {
    for (const auto& entry : description.files) {
      if (const auto* f = std::get_if<package::File>(&entry)) {
        EXPECT_EQ(read_file(candidate + "/" + f->path), read_file(fresh + "/" + f->path)) << f->path;
      }
    }
  }
};

TEST_F(PatchesTest, TheToolPatchesChangedAndRenamedFilesAndLeavesTheirWholeContentOut) {
  release();
  const Members members = read_members(archive);
  const nlohmann::json index = index_of(members);
  // Two contents, one patch from each old release.
  ASSERT_EQ(index.at("patches").size(), 4u) << index.dump();
  // The engine and the codec library are the two contents left out. With a patch for each from
  // 1.0.0 and from 1.1.0, that makes the four patches above.
  EXPECT_EQ(index.at("omitted").size(), 2u);
  std::set<std::string> bases;
  for (const auto& patch : index.at("patches")) {
    bases.insert(patch.at("basePath").get<std::string>());
    EXPECT_TRUE(members.contains("patches/" + patch.at("patchSha256").get<std::string>()));
    EXPECT_LE(patch.at("windowLog").get<unsigned>(), kMaxPatchWindowLog);
  }
  // Three paths for four patches: the engine has the same path in both old releases, while the
  // codec library has a different name in each.
  EXPECT_EQ(bases, (std::set<std::string>{"Contents/lib/engine", "Contents/lib/codec-1.0.0.so",
                                          "Contents/lib/codec-1.1.0.so"}));
  EXPECT_FALSE(members.contains("blobs/" + file("Contents/lib/engine").sha256));
  // Patches are far smaller than the contents they replace.
  std::uint64_t patch_bytes = 0;
  for (const auto& [name, bytes] : members) {
    if (name.starts_with("patches/")) patch_bytes += bytes.size();
  }
  // The sum covers all four patches, for both contents and both old releases, and must still stay
  // under 265,144 / 4 = 66,286 bytes.
  EXPECT_LT(patch_bytes, library(3).size() / 4);
}

// The updater refuses a patch for a file grown by more than the margin, so the tool ships that whole;
// one grown by exactly the margin is patched.
TEST_F(PatchesTest, AFileGrownBeyondTheMarginTravelsWhole) {
  const std::string small(1000, 'b');
  // The margin is counted from the base's 1,000 bytes, so this file ends exactly on the limit and
  // `beyond` is one byte over it. The different fill letters play no part in the limit.
  const std::string within = small + std::string(kMaxPatchGrowth, 'w');
  const std::string beyond = small + std::string(kMaxPatchGrowth + 1, 'x');
  for (const std::string& old_bundle : {old_one, old_two}) {
    write_file(old_bundle + "/Contents/Resources/within.bin", small);
    write_file(old_bundle + "/Contents/Resources/beyond.bin", small);
  }
  write_file(fresh + "/Contents/Resources/within.bin", within);
  write_file(fresh + "/Contents/Resources/beyond.bin", beyond);
  release();
  const Members members = read_members(archive);
  std::set<std::string> patched;
  // Kept in a named variable because a range-for over index_of(members).at("patches") would,
  // before C++23, iterate inside a temporary that is already destroyed.
  const nlohmann::json index = index_of(members);
  for (const nlohmann::json& patch : index.at("patches")) patched.insert(patch.at("sha256").get<std::string>());
  EXPECT_TRUE(patched.contains(catalog::hash(within)));
  EXPECT_FALSE(members.contains("blobs/" + catalog::hash(within)));
  EXPECT_FALSE(patched.contains(catalog::hash(beyond)));
  EXPECT_TRUE(members.contains("blobs/" + catalog::hash(beyond)));
}

TEST_F(PatchesTest, EachOldReleaseRebuildsTheNewOneFromItsOwnPatches) {
  release();
  for (const std::string& old_bundle : {old_one, old_two}) {
    SCOPED_TRACE(old_bundle);
    install(old_bundle);
    // The second round needs an empty place to build in, or files from the first round could make
    // the comparison pass.
    fs::remove_all(candidate);
    std::uint64_t reported = 0;
    ASSERT_EQ(outcome(run(&reported)), "ok");
    expect_fresh_release();
    std::uint64_t total = 0;
    for (const auto& entry : description.files) {
      if (const auto* f = std::get_if<package::File>(&entry)) total += f->size;
    }
    EXPECT_EQ(reported, total) << "patched bytes are reported like any other";
  }
}

TEST_F(PatchesTest, AnArchiveWithoutPatchesIsReadAsBefore) {
  release({old_one});  // 1.1.0 has no old bundle: every content stays whole
  const Members members = read_members(archive);
  EXPECT_FALSE(members.contains("patches.json"));
  EXPECT_TRUE(std::ranges::none_of(members, [](const auto& m) { return m.first.starts_with("patches/"); }));
  ASSERT_EQ(outcome(run()), "ok");
  expect_fresh_release();
}

// An installed base that is not what any patch was made from, when the archive leaves the whole
// content out: refused before anything is created.
TEST_F(PatchesTest, AnInstalledFileThatIsNoBaseIsRefusedBeforeAnythingIsCreated) {
  release();
  const std::string engine = installed + "/Contents/lib/engine";
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"changed", [&] {
         std::string bytes = read_file(engine);
         // Flipping one bit keeps the size, so this row can be refused only by content, while the
         // next two change the size.
         bytes[5] ^= 1;
         write_file(engine, bytes, 0755);
       }},
      {"truncated", [&] { fs::resize_file(engine, fs::file_size(engine) - 1); }},
      {"longer", [&] { write_file(engine, read_file(engine) + "x", 0755); }},
      {"a link to the same bytes", [&] {
         // The bytes behind the link are exactly the right base, so the refusal has to come from
         // the link itself and not from a digest. The next row does the same with a parent folder.
         write_file(dir / "elsewhere", read_file(engine), 0755);
         fs::remove(engine);
         fs::create_symlink(dir / "elsewhere", engine);
       }},
      {"a folder on the way replaced by a link", [&] {
         fs::rename(installed + "/Contents/lib", dir / "lib");
         fs::create_symlink(dir / "lib", installed + "/Contents/lib");
       }},
      {"missing", [&] { fs::remove(engine); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install(old_one);
    fs::remove_all(candidate);
    row.change();
    EXPECT_THAT(run(), FailsWith(Code::PATCH_BASE_MISMATCH));
    EXPECT_FALSE(exists(candidate));
  }
}

TEST_F(PatchesTest, ABaseThatMatchesNoPatchFallsBackToTheWholeContentWhenTheArchiveHasIt) {
  release();
  const package::File engine = file("Contents/lib/engine");
  rewrite([&](Members& members) {
    nlohmann::json index = index_of(members);
    // The engine's digest leaves "omitted" in the same edit that adds its blob, since the two have
    // to agree. The codec library stays omitted and is still built from its patch, so one run
    // covers both ways.
    index["omitted"] = nlohmann::json::array({file("Contents/lib/codec-1.2.0.so").sha256});
    members["patches.json"] = index.dump();
    members["blobs/" + engine.sha256] = read_file(fresh + "/" + engine.path);
  });
  std::string bytes = read_file(installed + "/" + engine.path);
  // With this bit flipped the installed engine matches neither the 1.0.0 nor the 1.1.0 base, so
  // the blob is the only source left for it.
  bytes[5] ^= 1;
  write_file(installed + "/" + engine.path, bytes, 0755);
  ASSERT_EQ(outcome(run()), "ok");
  expect_fresh_release();
}

TEST_F(PatchesTest, ThePatchMembersMustBeExactlyTheIndexs) {
  release();
  const nlohmann::json index = index_of(read_members(archive));
  // Taken from this first release but used after each row's own release(), so it counts on the
  // tool producing the same patch bytes, and so the same member name, from the same input.
  const std::string first = "patches/" + index.at("patches").at(0).at("patchSha256").get<std::string>();
  struct Row {
    const char* name;
    std::function<void(Members&)> edit;
  };
  const Row rows[] = {
      {"a patch missing", [&](Members& m) { m.erase(first); }},
      {"a patch added", [&](Members& m) { m["patches/" + std::string(64, 'a')] = m.at(first); }},
      {"the index missing", [&](Members& m) { m.erase("patches.json"); }},
      {"an omitted blob added back", [&](Members& m) {
         m["blobs/" + index.at("omitted").at(0).get<std::string>()] = read_file(fresh + "/Contents/lib/engine");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    release();
    rewrite(row.edit);
    EXPECT_THAT(run(), FailsWith(Code::ARCHIVE_CONTENTS_INVALID));
    EXPECT_FALSE(exists(candidate));
  }
}

TEST_F(PatchesTest, AnIndexThatDoesNotFitTheDescriptionIsRefused) {
  struct Row {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    // The description edited to match the edited index, so that only what the row names is at fault.
    std::function<void(package::Description&, const nlohmann::json&)> describe = {};
  };
  // Every patch of the first content makes a file one byte beyond the margin over its base.
  const auto grown = [](nlohmann::json& i) {
    const nlohmann::json content = i["patches"][0]["sha256"];
    std::uint64_t base = 0;
    for (const nlohmann::json& p : i["patches"]) {
      // Takes the largest base of the content, so the new size is over the margin for every patch.
      // For an engine with bases of 262,144 and 265,144 bytes, that is 265,144 + kMaxPatchGrowth +
      // 1; measured from the smaller base, the other patch could still have been within the
      // margin.
      if (p["sha256"] == content) base = std::max(base, p["baseSize"].get<std::uint64_t>());
    }
    for (nlohmann::json& p : i["patches"]) {
      if (p["sha256"] == content) p["size"] = base + kMaxPatchGrowth + 1;
    }
  };
  // Gives the described file the same size as the edited index. Without this the row would be
  // refused for a size that disagrees, as in "another size", and would say nothing about the
  // margin.
  const auto sized = [](package::Description& d, const nlohmann::json& i) {
    for (package::Entry& entry : d.files) {
      auto* f = std::get_if<package::File>(&entry);
      if (f != nullptr && f->sha256 == i["patches"][0]["sha256"].get<std::string>()) {
        f->size = i["patches"][0]["size"].get<std::uint64_t>();
      }
    }
  };
  const Row rows[] = {
      {"schema 2", [](nlohmann::json& i) { i["schema"] = 2; }},
      {"an undeclared member", [](nlohmann::json& i) { i["comment"] = "x"; }},
      {"no patches", [](nlohmann::json& i) { i["patches"] = nlohmann::json::array(); i["omitted"] = nlohmann::json::array(); }},
      {"a window above 2^31", [](nlohmann::json& i) { i["patches"][0]["windowLog"] = 32; }},
      {"a window below 2^10", [](nlohmann::json& i) { i["patches"][0]["windowLog"] = 9; }},
      {"a content no file has", [](nlohmann::json& i) { i["patches"][0]["sha256"] = std::string(64, 'b'); }},
      {"another size", [](nlohmann::json& i) { i["patches"][0]["size"] = i["patches"][0]["size"].get<std::uint64_t>() + 1; }},
      {"a base path outside the rule", [](nlohmann::json& i) { i["patches"][0]["basePath"] = "Contents/../x"; }},
      {"an upper-case digest", [](nlohmann::json& i) { i["patches"][0]["baseSha256"] = std::string(64, 'A'); }},
      {"an omitted content twice", [](nlohmann::json& i) { i["omitted"].push_back(i["omitted"][0]); }},
      {"an omitted content without a patch", [](nlohmann::json& i) { i["omitted"].push_back(std::string(64, 'c')); }},
      {"not an object", [](nlohmann::json& i) { i = nlohmann::json::array(); }},
      {"a content larger than its base and the margin", grown, sized},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    release();
    rewrite([&](Members& members) {
      nlohmann::json index = index_of(members);
      row.edit(index);
      // Runs after row.edit() because it copies the size out of the edited index. Most rows leave
      // it empty, and calling an empty std::function would throw.
      if (row.describe) row.describe(description, index);
      members["patches.json"] = index.dump();
    });
    EXPECT_THAT(run(), FailsWith(Code::ARCHIVE_CONTENTS_INVALID));
    EXPECT_FALSE(exists(candidate));
  }
}

// A patch replaced by a sound one made for other bytes of the same size: the copy's digest refuses it.
TEST_F(PatchesTest, APatchThatDecodesToTheRightSizeAndAnotherDigestIsRefused) {
  release();
  const package::File engine = file("Contents/lib/engine");
  std::string wrong = read_file(fresh + "/" + engine.path);
  // One flipped bit keeps the size equal to the described one, so no size check can refuse the
  // result before its digest is compared.
  wrong[100] ^= 1;
  const std::string base = read_file(installed + "/" + engine.path);
  rewrite([&](Members& members) {
    nlohmann::json index = index_of(members);
    for (auto& patch : index["patches"]) {
      // Only the patch for the installed 1.0.0 engine is replaced, since that is the one this run
      // will pick.
      if (patch["sha256"] != engine.sha256 || patch["baseSha256"] != catalog::hash(base)) continue;
      auto made = pack::make_patch(base, wrong, patch["windowLog"].get<unsigned>(), 3);
      ASSERT_TRUE(made);
      // The old member has to be erased before patchSha256 is overwritten, because its name is
      // read from that field. Size, digest and member name are all renewed, so the patch itself
      // passes as the one the index names.
      members.erase("patches/" + patch["patchSha256"].get<std::string>());
      patch["patchSize"] = made->size();
      patch["patchSha256"] = catalog::hash(*made);
      members["patches/" + catalog::hash(*made)] = *made;
    }
    members["patches.json"] = index.dump();
  });
  EXPECT_THAT(run(), FailsWith(Code::HASH_MISMATCH));
}

// The base changed between the proof and the decoding (same size): the output's digest refuses it.
TEST_F(PatchesTest, ABaseChangedAfterItWasProvenEndsInAHashMismatch) {
  release();
  const std::string engine = installed + "/Contents/lib/engine";
  std::string bytes = read_file(engine);
  bytes[7] ^= 1;
  // The proof reads the base through the held root; the change lands once the staging root exists.
  testing_support::BeforeOpen change("candidate.app/Contents/Info.plist", [&] { write_file(engine, bytes, 0755); });
  EXPECT_THAT(run(), FailsWith(Code::HASH_MISMATCH));
}

// ---- The decoder, fed hostile patch blobs ------------------------------------------------------------

const std::string kBase = testing_support::noise(50'000, 21);
// 50,008 bytes: the base with 8 inserted at 30,000. Base and target together are 100,008 bytes,
// which fits the 2^17 = 131,072 byte window used below, so matches can reach back to the start of
// the base.
const std::string kTarget = kBase.substr(0, 30'000) + "inserted" + kBase.substr(30'000);

// Compresses `target` against kBase as one frame, with switches for the header variants that the
// decoder has to refuse.
std::string frame(const std::string& target, int window_log, bool content_size = true, unsigned dict_id = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  // zstd refers to the prefix without copying it and uses it for the next frame only, so it is set
  // just before compressing and kBase has to outlive the call.
  ZSTD_CCtx_refPrefix(c, kBase.data(), kBase.size());
  std::string out(ZSTD_compressBound(target.size()) + 64, '\0');
  std::size_t n = 0;
  if (content_size) {
    n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
  } else {
    // Streamed without a pledged size, so the frame does not declare one.
    ZSTD_inBuffer in{target.data(), target.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    n = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    // Zero means the frame is finished and fully flushed, which one call can do because the output
    // has room for the worst case. The length is then in o.pos, not in the return value.
    EXPECT_EQ(n, 0u);
    n = o.pos;
  }
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  if (dict_id != 0) {
    // A frame header naming a dictionary: descriptor byte with a 1-byte dictionary id field.
    out[4] = static_cast<char>(out[4] | 0x01);
    // The id follows the window byte if there is one. With the single-segment bit 0x20 set there
    // is none, so the id goes in at offset 5, right after the descriptor; otherwise it goes in at
    // 6.
    out.insert(out.begin() + 5 + ((out[4] & 0x20) ? 0 : 1), static_cast<char>(dict_id));
  }
  return out;
}

// Returns "ok" or the text of the first error. `out` is written only on success, so after a
// failure the caller's string is as it was.
std::string decode(const std::string& patch, std::uint64_t size, unsigned window_log, std::string* out = nullptr) {
  std::size_t offset = 0;
  PatchDecoder decoder(
      [&](std::span<std::byte> chunk) -> Result<std::size_t> {
        // Small reads, so headers and frame ends fall across them.
        const std::size_t n = std::min({chunk.size(), patch.size() - offset, std::size_t{7}});
        std::memcpy(chunk.data(), patch.data() + offset, n);
        offset += n;
        return n;
      },
      std::as_bytes(std::span(kBase.data(), kBase.size())), size, window_log);
  std::string produced;
  // Much smaller than the 50,008-byte target, so a decode takes at least 13 reads and the decoder
  // has to keep its state between them.
  std::byte buffer[4096];
  for (;;) {
    auto n = decoder.read(buffer);
    if (!n) return std::string(n.error().text());
    if (*n == 0) break;
    produced.append(reinterpret_cast<const char*>(buffer), *n);
  }
  if (out != nullptr) *out = produced;
  return "ok";
}

TEST(PatchDecoder, DecodesOneSoundFrameAgainstItsBase) {
  std::string out;
  ASSERT_EQ(decode(frame(kTarget, 17), kTarget.size(), 17, &out), "ok");
  EXPECT_EQ(out, kTarget);
  // An empty new file from an empty frame.
  std::string empty;
  ASSERT_EQ(decode(frame("", 10), 0, 10, &empty), "ok");
  EXPECT_EQ(empty, "");
}

TEST(PatchDecoder, RefusesEverythingButExactlyOneFrameOfTheEntrysSize) {
  const std::string sound = frame(kTarget, 17);
  std::string skippable = "\x50\x2a\x4d\x18";
  // The length is passed explicitly because the literal contains zero bytes, which would otherwise
  // end the string after its first byte. A skippable frame is valid zstd that libzstd passes over
  // without output, so the decoder has to look for it to refuse it.
  skippable += std::string("\x04\0\0\0", 4) + "abcd";
  struct Row {
    const char* name;
    std::string patch;
    // What decode() is told to expect, as an index would state it. It may differ from what the
    // frame declares, and in some rows that difference is the point.
    std::uint64_t size;
    unsigned window_log;
    Code code;
  };
  // A frame larger than its window, so the frame names the window (a small one takes its size instead).
  const std::string large = testing_support::noise(300'000, 22);
  // A header asking for a 2^32-byte window (exponent 22 above 2^10), with a content size of 1000.
  std::string huge_window = "\x28\xb5\x2f\xfd";
  huge_window += std::string("\x80\xb0\xe8\x03\x00\x00", 6) + "garbage blocks";
  const Row rows[] = {
      {"a window above the one named", frame(large, 20), large.size(), 17, Code::READ_FAILED},
      {"a window above the cap", huge_window, 1000, 40, Code::READ_FAILED},
      {"another content size", sound, kTarget.size() + 1, 17, Code::SIZE_MISMATCH},
      {"no content size", frame(kTarget, 17, false), kTarget.size(), 17, Code::READ_FAILED},
      {"two frames", sound + sound, kTarget.size(), 17, Code::READ_FAILED},
      {"a skippable frame after it", sound + skippable, kTarget.size(), 17, Code::READ_FAILED},
      {"a skippable frame first", skippable + sound, kTarget.size(), 17, Code::READ_FAILED},
      {"one trailing byte", sound + "x", kTarget.size(), 17, Code::READ_FAILED},
      {"a dictionary id", frame(kTarget, 17, true, 7), kTarget.size(), 17, Code::READ_FAILED},
      {"cut in its header", sound.substr(0, 3), kTarget.size(), 17, Code::READ_FAILED},
      {"cut in its blocks", sound.substr(0, sound.size() / 2), kTarget.size(), 17, Code::READ_FAILED},
      {"cut by one byte", sound.substr(0, sound.size() - 1), kTarget.size(), 17, Code::READ_FAILED},
      {"empty", "", kTarget.size(), 17, Code::READ_FAILED},
      {"not zstd", "PK\x03\x04 not a frame at all", kTarget.size(), 17, Code::READ_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode(row.patch, row.size, row.window_log), text(row.code));
  }
}

TEST(PatchDecoder, DamageInsideTheFrameIsAReadFailureOrAnotherDigestNeverMoreBytes) {
  const std::string sound = frame(kTarget, 17);
  for (std::size_t at = 0; at < sound.size(); at += 13) {
    std::string damaged = sound;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    std::string out;
    const std::string result = decode(damaged, kTarget.size(), 17, &out);
    // Damage can go unnoticed here because these frames carry no checksum, which zstd leaves out
    // by default. A changed literal may then decode to wrong bytes of the right length, so only
    // the length is checked; telling the content apart is left to the digest of the finished file.
    if (result == "ok") {
      EXPECT_EQ(out.size(), kTarget.size()) << at;
    }
  }
}

TEST(PatchTool, VersionNumbersAreAllThatMayDifferInARenamedFile) {
  // The numbers may differ in their count of digits, as 2 and 10 do. Equal paths are not a match,
  // as the third case shows: something has to differ.
  EXPECT_TRUE(pack::differs_only_in_version("lib/codec-1.2.0.so", "lib/codec-1.10.3.so"));
  EXPECT_TRUE(pack::differs_only_in_version("Contents/Frameworks/v8-12/x", "Contents/Frameworks/v8-11/x"));
  EXPECT_FALSE(pack::differs_only_in_version("lib/codec-1.2.0.so", "lib/codec-1.2.0.so"));
  EXPECT_FALSE(pack::differs_only_in_version("lib/codec-1.2.0.so", "lib/coder-1.1.0.so"));
  EXPECT_FALSE(pack::differs_only_in_version("lib/a.so", "lib/b.so"));
  EXPECT_EQ(pack::window_log_for(0, 0), kMinPatchWindowLog);
  // 600 + 500 = 1,100 bytes is more than 2^10 = 1,024, so the next power, 2^11 = 2,048, is needed.
  // The window has to cover both sizes together, not just the larger.
  EXPECT_EQ(pack::window_log_for(600, 500), 11u);
  EXPECT_EQ(pack::window_log_for(std::uint64_t{1} << 30, std::uint64_t{1} << 30), 31u);
  // Two sizes of 2^30 fill a 2^31 window exactly, and one byte more has no permitted window. The 0
  // means that there is none and is not a window log to use.
  EXPECT_EQ(pack::window_log_for(std::uint64_t{1} << 30, (std::uint64_t{1} << 30) + 1), 0u) << "beyond 2 GiB";
}

}  // namespace
}  // namespace updates::staging
