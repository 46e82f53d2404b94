// orvandelle-pack ship and verify-release: one command from bundles to a checked release over several
// old versions, the rehearsal of the update from each, and the release maker's mistakes refused where
// they are typed instead of on a user's machine.
#include <signal.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack/keys.h"
#include "pack/pack.h"
#include "platform/process.h"
#include "support/bundles.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/digest.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::exists;
using ts::read_file;
using ts::TempDir;
using ts::write_file;
using Lines = std::vector<std::string>;

// The build's own target, product and public key. The tests pass them to the tool as what a bundle
// or release has to match, so bundles meant to pass are signed with the key that kPublic belongs
// to.
const std::string kTarget(updates::build::kTarget);
const std::string kProduct(updates::build::kProductId);
const std::string kPublic(updates::build::kPublicKey);
// Higher than both old versions, 1.0.0 and 1.0.5. A test that changes it must keep that order,
// because the rows below take 1.2.0 as the wrong version and 1.1.0 as the release's own.
const std::string kNewVersion = "1.1.0";
const std::string kNewRelease = "00000000-0000-4000-8000-000000000110";
const std::string kRequirement = "identifier \"com.tolmir.orvandelle\"";
const std::string kUrl = "https://updates.example.com/orvandelle/update.zip";

// A refusal is an ordinary result here: the exit status and both output streams come back to the
// test, which judges them itself.
ts::ProcessResult pack_tool(const std::vector<std::string>& args) {
  return ts::run(ts::bin_dir() + "/orvandelle-pack", args);
}

// A final line feed adds no empty line: "a\nb\n" gives two lines and an empty text gives none,
// which the checks on the number of lines rely on.
Lines split_lines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes `args` by value, so one base command can be extended several times without changing it.
// The additions go last, even behind bundle paths, so the tool has to accept options after its
// operands.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Two old releases whose files differ, and the new one: a shared file the same in all three, one the
// same in 1.0.0 and the new release only, one changed in every version.
class Ship : public ::testing::Test {
 protected:
  // Runs before each test, so a test may damage or rebuild the bundles freely. The key comes first
  // because all three bundles are signed with it.
  void SetUp() override {
    key_ = ts::demo_key();
    ts::build_bundle(old_a_, spec("1.0.0", "00000000-0000-4000-8000-000000000100", "a"), key_);
    ts::build_bundle(old_b_, spec("1.0.5", "00000000-0000-4000-8000-000000000105", "b"), key_);
    auto fresh = spec(kNewVersion, kNewRelease, "new");
    fresh.extra_files["Contents/Resources/only-a-and-new.txt"] = "as in 1.0.0\n";
    ts::build_bundle(new_, fresh, key_);
  }

  // The version and release id go into the bundle's identity, while `tag` decides the text of a
  // single file: "b" gives the changed one, any other tag the one of 1.0.0.
  static ts::BundleSpec spec(const std::string& version, const std::string& release_id, const std::string& tag) {
    ts::BundleSpec s;
    s.version = version;
    s.release_id = release_id;
    // These three files cover the cases of reuse: present in both old versions, present in one of
    // them, and present in none, since versioned.txt reads "version 1.0.5" in one bundle and
    // "version 1.1.0" in another.
    s.extra_files["Contents/Resources/shared.txt"] = "the same in every version\n";
    s.extra_files["Contents/Resources/only-a-and-new.txt"] = tag == "b" ? "changed in 1.0.5\n" : "as in 1.0.0\n";
    s.extra_files["Contents/Resources/versioned.txt"] = "version " + version + "\n";
    return s;
  }

  // A complete ship command. Tests edit the returned list by place and by name: the subcommand
  // must stay first, each option must be followed by its value, and the order of the old bundles
  // is the order of the result lines.
  std::vector<std::string> ship_args(const std::string& out) const {
    return {"ship",
            "--secret-key",
            ts::signing_key_path(),
            "--product-id",
            kProduct,
            "--version",
            kNewVersion,
            "--release-id",
            kNewRelease,
            "--requirement",
            kRequirement,
            "--archive-url",
            kUrl,
            "--old-bundle",
            old_a_,
            "--old-bundle",
            old_b_,
            "-o",
            out,
            new_};
  }

  // Deliberately incomplete: it ends after a whole option and value, so callers can append the old
  // bundles, an archive and finally the new bundle.
  std::vector<std::string> describe_args() const {
    return {"describe",  "--product-id", kProduct, "--version",     kNewVersion, "--release-id",
            kNewRelease, "--public-key", kPublic,  "--archive-url", kUrl};
  }

  // Must stay above the paths: members are initialised in the order of declaration, and each path
  // below is built from this directory.
  TempDir dir_;
  const std::string old_a_ = dir_ / "1.0.0/Orvandelle.app";
  const std::string old_b_ = dir_ / "1.0.5/Orvandelle.app";
  const std::string new_ = dir_ / "new/Orvandelle.app";
  const std::string out_ = dir_ / "release";
  pack::SecretKey key_;
};

// Goes through the whole life of a release in one output directory: ship it, read its description,
// rehearse it separately, show the rehearsal refusing unsuitable bundles, then ship again. Later
// steps use the files of earlier ones, so their order matters.
TEST_F(Ship, MakesACheckedReleaseOverEveryOldVersion) {
  // The new bundle as the application's build leaves it: no release file, no seal yet.
  fs::remove(new_ + "/Contents/Resources/release-integrity.json");
  fs::remove(new_ + "/Contents/Resources/release-integrity.json.minisig");
  fs::remove_all(new_ + "/Contents/_CodeSignature");
  const auto shipped = pack_tool(ship_args(out_));
  ASSERT_EQ(shipped.status, 0) << shipped.out << shipped.err;
  // Compared as a whole, so a missing, additional or reordered line fails. The last two lines are
  // the rehearsal's and serve again below as the expected output of verify-release.
  const Lines expected = {
      "wrote " + new_ + "/Contents/Resources/release-integrity.json",
      "wrote " + new_ + "/Contents/Resources/release-integrity.json.minisig",
      "wrote " + new_ + "/Contents/_CodeSignature/CodeResources",
      "wrote " + out_ + "/update.zip",
      "wrote " + out_ + "/description.json",
      "wrote " + out_ + "/update.json",
      old_a_ + ": ok 1.0.0",
      old_b_ + ": ok 1.0.5",
  };
  EXPECT_EQ(split_lines(shipped.out), expected);

  const auto description = nlohmann::json::parse(read_file(out_ + "/description.json"));
  EXPECT_EQ(description.at("fromVersions"), nlohmann::json::array({"1.0.0", "1.0.5"}));
  EXPECT_EQ(description.at("archive").at("size"), fs::file_size(out_ + "/update.zip"));
  // Entries of other kinds are passed over before "reuse" is read. The lookups below use at(), so
  // a path missing from the description fails the test instead of reading as false.
  std::map<std::string, bool> reuse;
  for (const auto& entry : description.at("files")) {
    if (entry.at("kind") == "file") reuse[entry.at("path")] = entry.at("reuse");
  }
  // Both old bundles hold the same bytes, so whichever version a user has, the file can be taken
  // from the installed application.
  EXPECT_TRUE(reuse.at("Contents/Resources/shared.txt"));
  // Identical in 1.0.0 only: a 1.0.5 user does not have it, so it travels in the archive.
  EXPECT_FALSE(reuse.at("Contents/Resources/only-a-and-new.txt"));
  EXPECT_FALSE(reuse.at("Contents/Resources/versioned.txt"));

  // The rehearsal on its own, as a CI step would run it, in both forms.
  const std::vector<std::string> verify = {"verify-release",     "--public-key", kPublic,
                                           "--product-id",       kProduct,       out_ + "/update.json",
                                           out_ + "/update.zip", old_a_,         old_b_};
  const auto verified = pack_tool(verify);
  EXPECT_EQ(verified.status, 0) << verified.err;
  // verify-release prints just the result lines, so the expectation is the tail of ship's output
  // without its "wrote" lines.
  EXPECT_EQ(split_lines(verified.out), Lines(expected.end() - 2, expected.end()));
  const auto json = pack_tool(with(verify, {"--json"}));
  EXPECT_EQ(json.status, 0);
  const auto object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object.at("ok"), true);
  // Has to stop the test on a wrong size: `object` is const, and indexing a const JSON array past
  // its end is undefined behaviour.
  ASSERT_EQ(object.at("results").size(), 2u);
  EXPECT_EQ(object.at("results")[1].at("version"), "1.0.5");
  EXPECT_EQ(object.at("results")[1].at("code"), "ok");

  // A version the release does not apply to, and one whose files were changed after its release.
  TempDir more;
  const std::string unlisted = more / "0.9.0/Orvandelle.app";
  // Properly built and signed with the same key, so its version, absent from the description's
  // 1.0.0 and 1.0.5, is what the refusal is about.
  ts::build_bundle(unlisted, spec("0.9.0", "00000000-0000-4000-8000-000000000090", "a"), key_);
  const std::string changed = more / "changed/Orvandelle.app";
  // The copy creates the bundle directory itself but not its parent, so the parent is made first.
  // With copy_symlinks, links inside the bundle stay links instead of becoming copies of their
  // targets.
  fs::create_directories(more / "changed");
  fs::copy(old_b_, changed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write_file(changed + "/Contents/Resources/app.asar", "changed after release\n");
  // The two bundles are appended behind old_a_ and old_b_, so their results stand at indexes 2 and
  // 3. The exit status is 1 although two of the four pass, and the JSON still reports all four.
  const auto refused = pack_tool(with(verify, {unlisted, changed, "--json"}));
  EXPECT_EQ(refused.status, 1);
  const auto results = nlohmann::json::parse(refused.out).at("results");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2].at("code"), "UPDATE_BASE_UNSUPPORTED");
  EXPECT_EQ(results[2].at("field"), "fromVersions");
  // The same code as for the unlisted version; the field tells them apart, here naming the changed
  // file because 1.0.5 itself is listed.
  EXPECT_EQ(results[3].at("code"), "UPDATE_BASE_UNSUPPORTED");
  EXPECT_EQ(results[3].at("field"), "Contents/Resources/app.asar");

  // Shipping again replaces nothing without --force.
  const auto again = pack_tool(ship_args(out_));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists (--force replaces it)"), std::string::npos) << again.err;
  EXPECT_EQ(pack_tool(with(ship_args(out_), {"--force"})).status, 0);
}

// Each mistake a release maker made by hand, typed again: refused by the command that takes it, with a
// message naming it, and no envelope a user could download comes out of it.
// The archive's index of patches, or null when it has none.
nlohmann::json patch_index(const std::string& archive) {
  // Null is returned for an archive that cannot be opened and for an incomplete read as well as
  // for one without an index. A test expecting null therefore has to establish by other means that
  // the archive was written.
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return nullptr;
  nlohmann::json index;
  zip_stat_t st;
  // Supplies the uncompressed size, which is the length of the buffer and the number of bytes the
  // read below has to deliver.
  if (zip_stat(zip, "patches.json", 0, &st) == 0) {
    std::string text(st.size, '\0');
    zip_file_t* file = zip_fopen(zip, "patches.json", 0);
    // zip_fread returns -1 on failure and may return fewer bytes than asked, so the count is
    // compared as a signed number and a partial text is never parsed.
    if (file != nullptr && zip_fread(file, text.data(), st.size) == static_cast<zip_int64_t>(st.size)) {
      index = nlohmann::json::parse(text);
    }
    if (file != nullptr) zip_fclose(file);
  }
  // Closes the archive without writing anything back, which suits one opened for reading. The
  // entry has been closed before this.
  zip_discard(zip);
  return index;
}

// A library that changes a little in every version and does not deflate: ship patches it against each
// old version, rehearses the update from each with the patches, and leaves its whole content out;
// --no-delta ships it whole.
TEST_F(Ship, PatchesAChangedFileAgainstEveryOldVersionUnlessToldNot) {
  // The noise is requested with the same arguments for each version, and five bytes at offset
  // 50000 are then overwritten with the version, such as "1.0.5". The length stays 98304 bytes.
  const auto library = [](const std::string& version) {
    std::string bytes = ts::noise(96 * 1024, 4);
    bytes.replace(50'000, version.size(), version);
    return bytes;
  };
  const struct {
    std::string path, version, release, tag;
  } bundles[] = {{old_a_, "1.0.0", "00000000-0000-4000-8000-000000000100", "a"},
                 {old_b_, "1.0.5", "00000000-0000-4000-8000-000000000105", "b"},
                 {new_, kNewVersion, kNewRelease, "new"}};
  for (const auto& bundle : bundles) {
    // SetUp has already built a bundle at this path without the library. The library has to be in
    // the spec before the rebuild, so that the bundle is signed with it inside.
    fs::remove_all(bundle.path);
    auto s = spec(bundle.version, bundle.release, bundle.tag);
    s.extra_files["Contents/Frameworks/engine.dylib"] = library(bundle.version);
    ts::build_bundle(bundle.path, s, key_);
  }
  std::vector<std::string> released = ship_args(out_);
  // Goes directly behind the subcommand. The insertion invalidates iterators, so the search for
  // "--requirement" has to come after it; the erase then removes the option together with its
  // value.
  released.insert(released.begin() + 1, "--released");
  const auto requirement = std::find(released.begin(), released.end(), "--requirement");
  released.erase(requirement, requirement + 2);
  const auto shipped = pack_tool(released);
  ASSERT_EQ(shipped.status, 0) << shipped.out << shipped.err;
  const Lines lines = split_lines(shipped.out);
  // Guards the next check: with fewer than two lines, `end() - 2` would lie before the beginning.
  ASSERT_GE(lines.size(), 2u);
  // The lines before these two are left unchecked. The parentheses around the braced list keep the
  // macro from splitting it at its comma.
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{old_a_ + ": ok 1.0.0", old_b_ + ": ok 1.0.5"}));
  const nlohmann::json index = patch_index(out_ + "/update.zip");
  ASSERT_TRUE(index.is_object()) << "no patches";
  // A set, so several patches against the same base count once. The libraries of 1.0.0 and 1.0.5
  // differ in their version bytes and therefore in their hashes, so two entries mean a patch for
  // each old version.
  std::set<std::string> engine_bases;
  for (const auto& patch : index.at("patches")) {
    if (patch.at("basePath") == "Contents/Frameworks/engine.dylib") engine_bases.insert(patch.at("baseSha256"));
  }
  EXPECT_EQ(engine_bases.size(), 2u) << index.dump();

  // A directory of its own, so the second ship does not meet the first one's files and both
  // archives remain for comparing their sizes.
  const std::string whole = dir_ / "whole";
  std::vector<std::string> no_delta = released;
  no_delta.insert(no_delta.begin() + 1, "--no-delta");
  *std::next(std::find(no_delta.begin(), no_delta.end(), "-o")) = whole;
  const auto shipped_whole = pack_tool(no_delta);
  ASSERT_EQ(shipped_whole.status, 0) << shipped_whole.out << shipped_whole.err;
  EXPECT_TRUE(patch_index(whole + "/update.zip").is_null());
  // The library is 98304 bytes that hardly compress, and the required saving is more than 92160.
  // That leaves the patched archive about 6 KiB for its patches and their index.
  EXPECT_LT(fs::file_size(out_ + "/update.zip") + 90 * 1024, fs::file_size(whole + "/update.zip"));
}

// First makes a correct draft, archive and final description, then the damaged bundles, and last
// runs each mistake against them. Building the valid files first ensures that a row fails for its
// own mistake and not for a missing input.
TEST_F(Ship, MistakesAreRefusedWhereTheyAreTyped) {
  TempDir work;
  const std::string draft = work / "draft.json";
  const std::string archive = work / "update.zip";
  // Without --archive the description is a draft. The archive is written from this draft, and the
  // second describe below reads that archive to make the final description.
  ASSERT_EQ(
      pack_tool(with(describe_args(), {"--old-bundle", old_a_, "--old-bundle", old_b_, "-o", draft, new_})).status, 0);
  ASSERT_EQ(pack_tool({"archive", "--description", draft, "-o", archive, new_}).status, 0);
  const std::string final_description = work / "description.json";
  ASSERT_EQ(pack_tool(with(describe_args(), {"--old-bundle", old_a_, "--old-bundle", old_b_, "--archive", archive, "-o",
                                             final_description, new_}))
                .status,
            0);

  // Bundles that are no bundles of this product.
  const std::string plain = work / "Plain.app";
  fs::create_directories(plain + "/Contents");
  const std::string no_executable = work / "NoExecutable.app";
  fs::copy(new_, no_executable, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Everything else is a copy of the valid new bundle, so the missing executable is the one
  // difference.
  fs::remove(no_executable + "/Contents/MacOS/Orvandelle");
  const std::string other_app = work / "Other.app";
  fs::copy(old_a_, other_app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Keeps the executable's name and changes the identifier, so that the refusal concerns the
  // application's identity and not a missing executable.
  write_file(other_app + "/Contents/Info.plist",
             "<plist><dict><key>CFBundleIdentifier</key><string>com.example.other</string>"
             "<key>CFBundleExecutable</key><string>Orvandelle</string></dict></plist>\n");
  const std::string foreign = work / "Foreign.app";
  // A second key pair, unrelated to key_. The bundle signed with it is refused in the rows and
  // accepted at the end, once its public key is named as retired.
  auto other_key = pack::keygen();
  ASSERT_TRUE(other_key);
  ts::build_bundle(foreign, spec("1.0.1", "00000000-0000-4000-8000-000000000101", "a"), other_key->first);
  const std::string other_product = work / "OtherProduct.app";
  auto product_spec = spec("1.0.2", "00000000-0000-4000-8000-000000000102", "a");
  // Still signed with key_, so the signature holds and the product id is what differs.
  product_spec.product_id = "00000000-0000-4000-8000-0000000000ff";
  ts::build_bundle(other_product, product_spec, key_);
  // A file of the new bundle changed after the archive was written.
  const std::string late = work / "Late.app";
  fs::copy(new_, late, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The file now differs from the one in old_a_, so a description of this bundle needs it from the
  // archive. The archive lacks it, because it was written while the file could be reused.
  write_file(late + "/Contents/Resources/shared.txt", "changed after archive\n");

  const std::string envelope = work / "update.json";
  const std::string other_archive = work / "other.zip";
  // The end record of a zip without entries: four bytes of signature and 18 zero bytes, 22 in all.
  // It is a well-formed archive, but not the one described. The zeros are added as a std::string
  // because a literal would end at the first of them.
  write_file(other_archive, "PK\x05\x06" + std::string(18, '\0'));
  struct Row {
    std::string name;
    std::vector<std::string> args;
    // 2 where the command line itself is wrong, as with an option no longer taken or a missing
    // value; 1 where the command was understood and its input refused.
    int status;
    std::string message;  // in standard error
  };
  // The messages are fragments looked up in standard error, so each has to be specific enough to
  // identify its mistake. A new row has to be a refusal that leaves both envelope paths unwritten.
  const std::vector<Row> rows = {
      {"placeholder archive record",
       with(describe_args(),
            {"--from-version", "1.0.0", "--archive-size", "1", "--archive-sha256", std::string(64, '0'), new_}),
       2, "--archive-size is no longer taken"},
      {"draft enveloped",
       {"envelope", "--secret-key", ts::signing_key_path(), "--archive", archive, "-o", envelope, draft},
       1,
       "is a draft without the archive's record"},
      {"another archive",
       {"envelope", "--secret-key", ts::signing_key_path(), "--archive", other_archive, "-o", envelope,
        final_description},
       1,
       "is not the archive the description records"},
      {"file changed after archive", with(describe_args(), {"--old-bundle", old_a_, "--archive", archive, late}), 1,
       "does not hold exactly the blobs the description needs"},
      {"a version listed without its bundle",
       with(describe_args(), {"--from-version", "1.0.0", "--from-version", "1.0.5", "--old-bundle", old_b_, new_}), 1,
       "--from-version 1.0.0 has no --old-bundle of that version"},
      {"mistyped old bundle", with(describe_args(), {"--old-bundle", work / "1.0.0/Orvandlle.app", new_}), 1,
       "Orvandlle.app: no such bundle"},
      {"old bundle signed by another key", with(describe_args(), {"--old-bundle", foreign, new_}), 1,
       "UPDATE_RELEASE_SIGNATURE_INVALID"},
      {"old bundle of another product", with(describe_args(), {"--old-bundle", other_product, new_}), 1,
       "names the product 00000000-0000-4000-8000-0000000000ff"},
      {"old bundle of another application", with(describe_args(), {"--old-bundle", other_app, new_}), 1,
       "names the bundle identifier com.example.other"},
      {"seal of a plain folder", {"seal", "--requirement", kRequirement, plain}, 1, "Contents/Info.plist is missing"},
      {"release of a bundle without its executable",
       {"release", "--secret-key", ts::signing_key_path(), "--force", "--release-id", kNewRelease, "--version",
        kNewVersion, "--product-id", kProduct, "--requirement", kRequirement, no_executable},
       1,
       "Contents/MacOS/Orvandelle, the main executable, is missing"},
      {"archive of another application",
       {"archive", "--description", draft, "-o", work / "x.zip", other_app},
       1,
       "names the bundle identifier com.example.other"},
      {"version the release file does not name",
       {"describe", "--product-id", kProduct, "--version=1.2.0", "--release-id", kNewRelease, "--public-key", kPublic,
        "--archive-url", kUrl, "--from-version", "1.0.0", new_},
       1,
       "its release file's version is 1.1.0, but --version says 1.2.0"},
      {"an empty variable before --version",
       {"ship", "--release-id", "--version", kNewVersion, "--product-id", kProduct, "--archive-url", kUrl,
        "--old-bundle", old_a_, "-o", out_, new_},
       2,
       "missing the value of --release-id"},
      {"ship from a bundle of another application",
       {"ship", "--secret-key", ts::signing_key_path(), "--product-id", kProduct, "--version", kNewVersion,
        "--release-id", kNewRelease, "--requirement", kRequirement, "--archive-url", kUrl, "--old-bundle", other_app,
        "-o", out_, new_},
       1,
       "names the bundle identifier com.example.other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = pack_tool(row.args);
    EXPECT_EQ(result.status, row.status) << result.out << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    // The path is shared by all rows and not cleared between them, so an envelope written by one
    // row also fails the rows after it; the first row reported is the one to look at.
    EXPECT_FALSE(exists(envelope)) << "an envelope was written";
    EXPECT_FALSE(exists(out_ + "/update.json")) << "ship wrote an envelope";
  }
  // After a key rotation the old bundle signed with the retired key is an old bundle like any other,
  // when that key is named as retired.
  const auto rotated = pack_tool(with(describe_args(), {"--old-bundle", foreign, "--retired-public-key",
                                                        pack::public_key_text(other_key->first), new_}));
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  // Without -o the description goes to standard output. Its version is 1.0.1, the one the foreign
  // bundle was built with.
  EXPECT_EQ(nlohmann::json::parse(rotated.out).at("fromVersions"), nlohmann::json::array({"1.0.1"}));
}

// The verify commands name the field a refusal concerns, on standard error beside the bare code, and
// as one object with --json.
TEST_F(Ship, RefusalsNameTheirField) {
  const std::string manifest = dir_ / "update.json";
  // Correctly signed for the new bundle, so the refusals that follow come from the expectations on
  // the command line and not from the envelope.
  write_file(manifest, ts::make_envelope(new_, {"1.0.0"}, key_));
  const std::vector<std::string> wrong_product = {
      "verify-manifest", "--public-key", kPublic,        "--product-id", "00000000-0000-4000-8000-0000000000ff",
      "--target",        kTarget,        "--standalone", manifest};
  auto result = pack_tool(wrong_product);
  EXPECT_EQ(result.status, 1);
  // Standard output has to be exactly the bare code and a line feed, so scripts can compare it;
  // the field and the explanation go to standard error.
  EXPECT_EQ(result.out, "UPDATE_IDENTITY_MISMATCH\n");
  EXPECT_NE(result.err.find("UPDATE_IDENTITY_MISMATCH at productId: the description names the product"),
            std::string::npos)
      << result.err;
  // The mistakes that all read UPDATE_IDENTITY_MISMATCH, each told apart by its field.
  struct Row {
    std::vector<std::string> expectations;
    std::string field;
  };
  // Each row has one value that does not fit. In the third the current version is 1.1.0, the
  // release's own, and this too is reported under "version".
  const std::vector<Row> rows = {
      {{"--target", kTarget, "--channel", "beta", "--current-version", "1.0.0", "--version", kNewVersion}, "channel"},
      {{"--target", kTarget, "--channel", "stable", "--current-version", "1.0.0", "--version", "1.2.0"}, "version"},
      {{"--target", kTarget, "--channel", "stable", "--current-version", "1.1.0", "--version", kNewVersion}, "version"},
      {{"--target=win32-x64", "--channel", "stable", "--current-version", "1.0.0", "--version", kNewVersion}, "target"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    result = pack_tool(with(
        with({"verify-manifest", "--public-key", kPublic, "--product-id", kProduct}, row.expectations), {manifest}));
    EXPECT_EQ(result.out, "UPDATE_IDENTITY_MISMATCH\n");
    EXPECT_NE(result.err.find("UPDATE_IDENTITY_MISMATCH at " + row.field + ": "), std::string::npos) << result.err;
  }

  // A bundle that lost its Info.plist: the updater's code, and the member named.
  const std::string bare = dir_ / "bare/Orvandelle.app";
  fs::create_directories(dir_ / "bare");
  // Works on a copy, because old_b_ has to stay intact for the passing check at the end of the
  // test.
  fs::copy(old_b_, bare, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(bare + "/Contents/Info.plist");
  result = pack_tool({"verify-bundle", "--public-key", kPublic, "--target", kTarget, bare});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "UPDATE_APPLE_VERIFICATION_FAILED\n");
  EXPECT_NE(result.err.find("Contents/Info.plist is missing"), std::string::npos) << result.err;

  // Changed after the bundle was signed, so the file no longer matches its release. The bundle is
  // altered in place, which is harmless to other tests because SetUp builds it anew.
  write_file(old_a_ + "/Contents/Resources/core/orvandelle_core.node", "changed\n");
  result = pack_tool({"verify-bundle", "--public-key", kPublic, "--target", kTarget, "--json", old_a_});
  EXPECT_EQ(result.status, 1);
  const auto object = nlohmann::json::parse(result.out);
  EXPECT_EQ(object.at("code"), "UPDATE_BASE_UNSUPPORTED");
  EXPECT_EQ(object.at("field"), "Contents/Resources/core/orvandelle_core.node");
  EXPECT_FALSE(object.at("message").get<std::string>().empty());
  // The counterpart to the refusal above: the same command on an untouched bundle passes, so the
  // code reported there came from the change to the file.
  result = pack_tool({"verify-bundle", "--public-key", kPublic, "--target", kTarget, "--json", old_b_});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(nlohmann::json::parse(result.out).at("message"), "ok 1.0.5");
}

// ---- The release over two old versions, through the updater's worker --------------------------------

#ifdef ORVANDELLE_TWO_BASES_DIR
const std::string kTwoBases = ORVANDELLE_TWO_BASES_DIR;
#else
const std::string kTwoBases;
#endif

// The build made a release with ship over 1.0.0 and 1.0.5 and an updater carrying it. Each old version,
// installed in a sandbox home, updates through that updater's worker mode to "complete".
class TwoBases : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, so it must cope
    // with a sandbox in which nothing was installed.
    if (kTwoBases.empty()) GTEST_SKIP() << "this build embeds a release of its own";
    fs::create_directories(dir_ / "home/Applications");
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    // Resolved first, so that a temporary directory reached through a link compares equal to the
    // paths in the process table. The final slash keeps a neighbour such as "/tmp/ab2" from
    // matching "/tmp/ab".
    const std::string root = fs::canonical(dir_.path()).string() + "/";
    // Ends whatever still runs from inside the sandbox, such as an application started after the
    // update, before the directory is deleted with the fixture.
    for (const auto& process : platform::process_table()) {
      if (!process.executable.starts_with(root)) continue;
      ::kill(static_cast<pid_t>(process.pid), SIGKILL);
      // Collects the process if it is a child of this one. For any other process waitpid fails at
      // once, and that result is ignored on purpose.
      int status = 0;
      (void)::waitpid(static_cast<pid_t>(process.pid), &status, 0);
    }
  }

  // Sends one request as a single line: dump() without an indent contains no line breaks, so the
  // added line feed ends it. Home and temporary directory point into the sandbox, and the two
  // unset variables keep the caller's settings out.
  ts::ProcessResult worker(const nlohmann::json& intent) const {
    return ts::run(ts::bin_dir() + "/orvandelle-update-two-bases", {"--standalone-worker"},
                   {.input = intent.dump() + "\n",
                    .set_environment = {{"HOME", dir_ / "home"},
                                        {"TMPDIR", dir_ / "tmp"},
                                        {"ORVANDELLE_DEMO_LOG", dir_ / "demo.log"}},
                    .unset_environment = {"ORVANDELLE_MDFIND_ROOTS", "ORVANDELLE_LAUNCH_READY_FILE"}});
  }

  TempDir dir_;
};

// Plays the two requests of an update in order: inspect reports the state and a selection, and
// install has to be given that selection back unchanged.
TEST_P(TwoBases, EachOldVersionUpdatesToComplete) {
  const std::string old = GetParam();
  // The name is appended after resolving the directory, because canonical() requires an existing
  // path and the bundle is not copied yet.
  const std::string installed = fs::canonical(dir_ / "home/Applications").string() + "/Orvandelle.app";
  fs::copy(kTwoBases + "/" + old + "/Orvandelle.app", installed,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  const auto inspected = worker({{"action", "inspect"}, {"selection", nullptr}});
  ASSERT_EQ(inspected.status, 0) << inspected.out << inspected.err;
  const auto ready = nlohmann::json::parse(inspected.out);
  ASSERT_EQ(ready.at("state"), "ready") << inspected.out;
  EXPECT_EQ(ready.at("currentVersion"), old);
  const auto installing = worker({{"action", "install"}, {"selection", ready.at("selection")}});
  EXPECT_EQ(installing.status, 0) << installing.err;
  const Lines lines = split_lines(installing.out);
  ASSERT_FALSE(lines.empty());
  // Earlier lines of output are not checked; the last one has to match this text exactly, with no
  // further fields.
  EXPECT_EQ(lines.back(), R"({"state":"complete"})") << installing.out;
  // Read from the installed bundle, so the test does not rely on the reported state alone: the
  // files on disk must carry the new version.
  const auto release = nlohmann::json::parse(read_file(installed + "/Contents/Resources/release-integrity.json"));
  EXPECT_EQ(release.at("version"), std::string(updates::build::kDemoVersion));
}

// Each value serves twice, as the name of the folder holding the old bundle and as the version
// that inspect must report.
INSTANTIATE_TEST_SUITE_P(OldVersions, TwoBases, ::testing::Values("1.0.0", "1.0.5"));

TEST(TwoBasesRelease, ItsDescriptionListsBothAndTheRehearsalPasses) {
  if (kTwoBases.empty()) GTEST_SKIP() << "this build embeds a release of its own";
  const auto description = nlohmann::json::parse(read_file(kTwoBases + "/description.json"));
  EXPECT_EQ(description.at("fromVersions"), nlohmann::json::array({"1.0.0", "1.0.5"}));
  const auto verified =
      pack_tool({"verify-release", "--public-key", kPublic, "--product-id", kProduct, kTwoBases + "/update.json",
                 kTwoBases + "/update.zip", kTwoBases + "/1.0.0/Orvandelle.app", kTwoBases + "/1.0.5/Orvandelle.app"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(split_lines(verified.out),
            (Lines{kTwoBases + "/1.0.0/Orvandelle.app: ok 1.0.0", kTwoBases + "/1.0.5/Orvandelle.app: ok 1.0.5"}));
}

// The release the worker tests install carries its changed large files as patches only, one against each
// old version's file, so each old version above reaches "complete" through the patched reconstruction.
TEST(TwoBasesRelease, ItsChangedFilesArePatchesAgainstEachOldVersion) {
  if (kTwoBases.empty()) GTEST_SKIP() << "this build embeds a release of its own";
  const nlohmann::json index = patch_index(kTwoBases + "/update.zip");
  ASSERT_TRUE(index.is_object()) << "no patches";
  // Without this check an empty list would let the loop below run zero times and the test pass
  // without having compared anything.
  ASSERT_FALSE(index.at("omitted").empty());
  for (const auto& content : index.at("omitted")) {
    // Collects the old versions from which this omitted content can be rebuilt. If one were
    // missing, a user of that version would have neither the whole file nor a patch for it.
    std::set<std::string> bases;
    for (const auto& patch : index.at("patches")) {
      if (patch.at("sha256") != content) continue;
      for (const std::string old : {"1.0.0", "1.0.5"}) {
        const std::string base = read_file(kTwoBases + "/" + old + "/Orvandelle.app/" + patch.at("basePath").get<std::string>());
        // Hashes the real file of the old version instead of trusting the index, so a patch counts
        // for a version only if its base is what that version has at this path.
        if (updates::digest::sha256_hex(base) == patch.at("baseSha256")) bases.insert(old);
      }
    }
    EXPECT_EQ(bases, (std::set<std::string>{"1.0.0", "1.0.5"})) << content;
  }
}

}  // namespace
