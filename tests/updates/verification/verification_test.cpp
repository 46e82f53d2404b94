
/*
 * Builds a small application bundle on disk, signs its release file, seals it, then damages one
 * part at a time and compares the result, as text, with the expected code. The fixture holds the
 * release as a JSON value in memory. Tests change that value or the files, then write and sign it,
 * and seal last, because a seal stops matching once a member changes. The checks run from the
 * narrowest to the widest: reading and signature, the installed bundle, the platform tools, and a
 * downloaded candidate against its description. The last tests need no bundle and read the
 * distribution identity from text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack/keys.h"
#include "platform/seam.h"
#include "pack/pack.h"
#include "standins/seal.h"
#include "support/outcomes.h"
#include "support/bundles.h"
#include "support/support.h"
#include "updates/catalog/digests.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/verification/candidate.h"
#include "updates/verification/code_signing.h"
#include "updates/verification/identity.h"
#include "updates/verification/installed.h"
#include "updates/verification/release.h"

namespace {

using testing_support::outcome;
using testing_support::text;

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using updates::Code;
using updates::package::Description;
namespace verification = updates::verification;
namespace fs = std::filesystem;

// This text goes both into the release value and into the seal. The platform check passes when the
// two agree, so a test that changes one of them must change the other as well or expect a refusal.
constexpr const char* kRequirement = "identifier \"com.tolmir.orvandelle\" and anchor apple generic";
// Used for the release value and again by describe(), so a row that edits the release value alone
// makes the two disagree. The same holds for kVersion and kTarget.
constexpr const char* kReleaseId = "00000000-0000-4000-8000-000000000020";
constexpr const char* kVersion = "1.1.0";
constexpr const char* kTarget = "darwin-arm64";
// An Info.plist stating the product's bundle identifier, which the code seal records.
constexpr const char* kInfoPlist =
    "<plist version=\"1.0\">\n<dict>\n  <key>CFBundleIdentifier</key><string>com.tolmir.orvandelle</string>\n"
    "</dict>\n</plist>\n";



// A bundle as the release tool lays it out: the protected resource files, the main executable, a
// release file written and signed the way the tool writes it, and the stand-in code seal. Tests change
// the release value, the files or the seal before `finish`.
class BundleFixture : public ::testing::Test {
 protected:
  // Leaves the bundle without a release file, a signature or a seal. A test must call finish(), or
  // write_signed() and, where the platform tools are to pass, seal(), before it verifies the
  // bundle.
  void SetUp() override {
    key_ = testing_support::demo_key();
    bundle_ = dir_ / "Orvandelle.app";
    write_file(bundle_ + "/Contents/Info.plist", kInfoPlist);
    write_file(bundle_ + "/Contents/MacOS/Orvandelle", "#!/bin/sh\nexit 0\n", 0755);
    write_file(resources() + "/app.asar", "application archive\n");
    write_file(resources() + "/core/orvandelle_core.node", "core module\n");
    write_file(resources() + "/core/orvandelle-inference", "#!/bin/sh\necho inference\n", 0755);
    // The value keeps its members in insertion order, so dumping it twice without a change gives
    // the same bytes to sign.
    release_ = nlohmann::ordered_json{{"schema", 1},
                                      {"releaseId", kReleaseId},
                                      {"version", kVersion},
                                      {"target", kTarget},
                                      {"files", nlohmann::ordered_json::array()},
                                      {"licensing",
                                       {{"productId", std::string(updates::build::kProductId)},
                                        {"executorHostRequirement", kRequirement}}}};
    // The order fixes the indices that later rows edit: files[0] is app.asar (20 bytes), files[1]
    // the core node and files[2] the inference executable (25 bytes). The files must be on disk
    // before this loop, because listing() reads them.
    for (const char* path : {"app.asar", "core/orvandelle_core.node", "core/orvandelle-inference"})
      release_["files"].push_back(listing(path));
  }

  std::string resources() const { return bundle_ + "/Contents/Resources"; }

  // A "files" element for a resource as it is on disk now.
  nlohmann::ordered_json listing(const std::string& path) const {
    // Size and digest come from one read, so they agree with each other. They are a snapshot: a
    // file changed afterwards no longer matches its element, which is what the tests of damaged
    // files rely on.
    const std::string content = read_file(resources() + "/" + path);
    return {{"path", path}, {"size", content.size()}, {"sha256", updates::catalog::hash(content)}};
  }

  // Writes `text` as the release file and a signature of it by `key`.
  void write_signed(const std::string& text, const pack::SecretKey& key,
                    pack::SignatureAlgorithm algorithm = pack::SignatureAlgorithm::PREHASHED) {
    // The signature is made over `text` and not over what is on disk, so a test can change the
    // file afterwards and keep a signature that no longer fits. Nothing is sealed here; a seal
    // made earlier does not cover the new release file.
    write_file(resources() + "/release-integrity.json", text);
    write_file(resources() + "/release-integrity.json.minisig",
               pack::sign(key, text, "timestamp:0\tfile:release-integrity.json\thashed", algorithm));
  }

  // Writes the release value (pretty-printed, as the tool does), signs it and seals the bundle.
  void finish(standins::Assessment assessment = standins::Assessment::ACCEPT) {
    // Signing comes before sealing because the seal has to cover the release file and its
    // signature. The closing newline is part of the signed bytes.
    write_signed(release_.dump(2) + "\n", key_);
    seal(assessment);
  }

  // Seals the bundle as it stands now. Passing a requirement other than the one in the release
  // value gives a bundle that is intact but sealed for something else. The assertion returns from
  // this method alone, so after a failure the calling test still runs on.
  void seal(standins::Assessment assessment = standins::Assessment::ACCEPT,
            const std::string& requirement = kRequirement) {
    auto sealed = standins::write_seal(bundle_, requirement, assessment);
    ASSERT_TRUE(sealed) << sealed.error();
  }

  // A description that is exactly the bundle on disk now.
  Description describe() const {
    // Walks the bundle and records what it finds, so it must run after the last change that the
    // description is meant to include. Version, release id and target come from the constants and
    // not from release_, which is how a release file naming another release is caught although the
    // description matches the tree byte for byte.
    Description description;
    description.schema = 1;
    description.productId = std::string(updates::build::kProductId);
    description.target = kTarget;
    description.channel = "stable";
    description.fromVersions = {"1.0.0"};
    description.version = kVersion;
    description.releaseId = kReleaseId;
    // The archive's values have no effect in these tests: the bundle is already unpacked, and the
    // intact one verifies although no such archive exists.
    description.archive = {"https://updates.example.com/update.zip", 1, std::string(64, '0')};
    // The order of this walk is unspecified, so the list is not sorted and no test may depend on
    // the place of an entry in it. Linked directories are listed but not entered.
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      const std::string path = fs::relative(entry.path(), bundle_).string();
      // Links are asked for first because is_directory() follows them: a link to a directory would
      // otherwise be described as a directory.
      if (entry.is_symlink()) {
        description.files.push_back(updates::package::Symlink{path, fs::read_symlink(entry.path()).string()});
      } else if (entry.is_directory()) {
        description.files.push_back(updates::package::Directory{path});
      } else {
        const std::string content = read_file(entry.path().string());
        // The owner's execute bit alone decides. Of the files made in SetUp, the main executable
        // and the inference executable, both written with mode 0755, are described as executable.
        const bool executable = (fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        description.files.push_back(
            updates::package::File{path, content.size(), updates::catalog::hash(content), executable, false});
      }
    }
    return description;
  }

  // Gives the outcome as text, "ok" or that of the code. The flag is never raised, so cancellation
  // cannot be the reason for a refusal.
  std::string verify_release(const Description& description) {
    updates::staging::CancelFlag cancel{false};
    return outcome(verification::verify_release(bundle_, description, cancel));
  }

  TempDir dir_;
  std::string bundle_;
  pack::SecretKey key_;
  // The release file still to be written. Changing this value does nothing on disk until finish()
  // or write_signed() is called with it.
  nlohmann::ordered_json release_;
};

// ---- load_release ---------------------------------------------------------------------------------

TEST_F(BundleFixture, IntactBundleLoadsAndVerifies) {
  // The baseline for the other tests: one untouched bundle passes the three checks in turn. If
  // this test fails, the refusals expected elsewhere prove little.
  finish();
  auto loaded = verification::load_release(bundle_, kTarget);
  ASSERT_TRUE(loaded) << outcome(loaded);
  EXPECT_EQ(loaded->version, kVersion);

  auto installed = verification::verify_installed(bundle_, kTarget);
  ASSERT_TRUE(installed) << outcome(installed);
  EXPECT_EQ(installed->licensing.productId, updates::build::kProductId);

  // Described after finish(), so the release file, its signature and the seal are in the
  // description too. Described earlier, they would be files that the description does not know.
  EXPECT_EQ(verify_release(describe()), "ok");
}

TEST_F(BundleFixture, ReleaseFilesAreReadOnlyAsRegularFilesInsideTheBundle) {
  finish();
  const std::string release = resources() + "/release-integrity.json";
  const std::string signature = release + ".minisig";
  struct Row {
    const char* name;
    std::function<void()> damage;
    Code expected;
  };
  // The rows damage the shared bundle in place, and the loop below puts it back. The codes tell
  // two kinds of trouble apart: something absent or of the wrong kind is unavailable, while a link
  // is refused as a link even when it leads to the right content.
  const std::vector<Row> rows = {
      {"release file missing", [&] { fs::remove(release); }, Code::RELEASE_UNAVAILABLE},
      {"signature missing", [&] { fs::remove(signature); }, Code::RELEASE_UNAVAILABLE},
      {"release file is a directory",
       [&] {
         fs::remove(release);
         fs::create_directory(release);
       },
       Code::RELEASE_UNAVAILABLE},
      {"signature is a fifo (not waited on)",
       [&] {
         // Opening a fifo for reading normally blocks until a writer comes. None ever does here,
         // so a reader without protection against this would hang the test instead of failing it.
         fs::remove(signature);
         ASSERT_EQ(::mkfifo(signature.c_str(), 0644), 0);
       },
       Code::RELEASE_UNAVAILABLE},
      {"release file is a link to a copy",
       [&] {
         // The copy has the same bytes and the signature still fits them, so the link itself is
         // the one reason left to refuse.
         fs::copy_file(release, dir_ / "copy.json");
         fs::remove(release);
         fs::create_symlink(dir_ / "copy.json", release);
       },
       Code::PATH_LINK},
      // The linked resources directory is refused before anything in it is read.
      {"resources directory is a link",
       [&] {
         // The real directory moves out of the bundle and stays complete behind the link. A reader
         // that followed the link would load a properly signed release.
         fs::rename(resources(), dir_ / "Resources");
         fs::create_directory_symlink(dir_ / "Resources", resources());
       },
       Code::PATH_LINK},
      {"Contents is a regular file",
       [&] {
         fs::remove_all(bundle_ + "/Contents");
         write_file(bundle_ + "/Contents", "x");
       },
       Code::PATH_UNAVAILABLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    // The copy is taken before the damage. Links are copied as links, so the saved tree has the
    // same shape as the bundle.
    fs::copy(bundle_, scratch / "Orvandelle.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    row.damage();
    EXPECT_EQ(outcome(verification::load_release(bundle_, kTarget)), text(row.expected));
    // Removing the bundle removes a link in it but not the link's target, so what the rows moved
    // or copied into dir_ has to go separately. A leftover "Resources" would make the next rename
    // there fail. Removing a name that does not exist is no error, so the same lines serve every
    // row.
    fs::remove_all(bundle_);
    fs::remove_all(dir_ / "Resources");
    fs::remove(dir_ / "copy.json");
    fs::copy(scratch / "Orvandelle.app", bundle_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// Makes the resources directory a link to `decoy` exactly while each release file is being opened, and
// puts the real one back right after: every look at the path before or after an open finds no link.
class ResourcesLinkedWhileOpened final : public platform::Observer {
 public:
  // Registers its own address as the observer, so the object must stay where it is; that is why
  // copying is deleted. The destructor clears the observer and does not bring back an earlier one,
  // so two of these must not overlap.
  ResourcesLinkedWhileOpened(std::string resources, std::string decoy)
      : resources_(std::move(resources)), decoy_(std::move(decoy)) {
    platform::set_observer(this);
  }
  ~ResourcesLinkedWhileOpened() override { platform::set_observer(nullptr); }
  ResourcesLinkedWhileOpened(const ResourcesLinkedWhileOpened&) = delete;
  ResourcesLinkedWhileOpened& operator=(const ResourcesLinkedWhileOpened&) = delete;

  // The rename comes first because the link needs the name to be free. Both steps use the standard
  // file functions, which do not pass through the observed platform calls, so the observer does
  // not trigger itself.
  std::optional<int> before(const platform::CallInfo& call) override {
    if (!opens_a_release_file(call)) return std::nullopt;
    fs::rename(resources_, resources_ + ".aside");
    fs::create_directory_symlink(decoy_, resources_);
    ++swaps_;
    return std::nullopt;
  }
  // Uses the same test as before(), so each swap is paired with its undoing. At this point
  // resources_ names the link: remove() takes away the link and leaves the decoy whole, and the
  // real directory can then return to its name.
  void after(const platform::CallInfo& call, int /*error*/) override {
    if (!opens_a_release_file(call)) return;
    fs::remove(resources_);
    fs::rename(resources_ + ".aside", resources_);
  }
  // Lets the test prove that a swap took place. Without it, a reader whose opens were not
  // recognised would seem to have been tested when nothing was swapped.
  int swaps_ = 0;

 private:
  bool opens_a_release_file(const platform::CallInfo& call) const {
    // The paths are compared as exact text, so a swap happens only when the reader opens the file
    // by its full path as built here.
    return call.call == platform::Call::OPEN && (call.path == resources_ + "/release-integrity.json" ||
                                                 call.path == resources_ + "/release-integrity.json.minisig");
  }
  std::string resources_;
  std::string decoy_;
};

// Another bundle's resources, signed as well, linked in place of the bundle's own exactly while each
// release file is opened: the open passes through no link, so the release read is never another
// bundle's, however well the swap is timed around the other looks at the path.
TEST_F(BundleFixture, AResourcesDirectorySwappedForALinkMeanwhileIsRefused) {
  // The decoy is a real release of version 1.0.9, signed with the same key, so neither the
  // signature nor the JSON gives it away. The bundle is then written again as 1.1.0, and the
  // version tells the two apart.
  release_["version"] = "1.0.9";
  finish();
  const std::string decoy = dir_ / "decoy";
  fs::copy(resources(), decoy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  release_["version"] = kVersion;
  finish();
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "verify_installed" : "load_release");
    std::string result;
    {
      // The block ends the observer's life before the next pass and before the final load, which
      // must see an undisturbed directory.
      ResourcesLinkedWhileOpened swap(resources(), decoy);
      result = installed ? outcome(verification::verify_installed(bundle_, kTarget))
                         : outcome(verification::load_release(bundle_, kTarget));
      // One swap is enough to ask for, because the check may stop at the first open that meets the
      // link and never reach the second file.
      EXPECT_GE(swap.swaps_, 1);
    }
    EXPECT_EQ(result, text(Code::PATH_LINK));
  }
  // The real directory is back and still holds 1.1.0, so the refusals came from the link and not
  // from a bundle left damaged by the swaps.
  EXPECT_EQ(verification::load_release(bundle_, kTarget)->version, kVersion);
}

TEST_F(BundleFixture, ReadsAreBoundedBeforeParsing) {
  // A signed release value padded with white space to exactly the limit is read and parsed.
  std::string text = release_.dump(2);
  // White space after a JSON value is allowed, so padding changes the size and nothing else. The
  // limit is 4 * 1024 * 1024 = 4,194,304 bytes.
  text.append(verification::kMaxReleaseFile - text.size(), ' ');
  ASSERT_EQ(text.size(), 4'194'304u);
  write_signed(text, key_);
  EXPECT_EQ(outcome(verification::load_release(bundle_, kTarget)), "ok");

  // One space more makes 4,194,305 bytes. The signature covers that space too, so size is the one
  // thing wrong.
  write_signed(text + " ", key_);
  EXPECT_EQ(outcome(verification::load_release(bundle_, kTarget)), testing_support::text(Code::RELEASE_TOO_LARGE));

  // The signature file has a limit of its own. A good signature is filled up with newlines to one
  // byte over it, beside a release file of ordinary size. The local `text` hides the function of
  // that name, hence its qualified form in this test.
  write_signed(release_.dump(2), key_);
  const std::string signature = read_file(resources() + "/release-integrity.json.minisig");
  write_file(resources() + "/release-integrity.json.minisig",
             signature + std::string(verification::kMaxReleaseSignature + 1 - signature.size(), '\n'));
  EXPECT_EQ(outcome(verification::load_release(bundle_, kTarget)), testing_support::text(Code::RELEASE_TOO_LARGE));
}

// No row seals the bundle, and the good ones still load: load_release looks at the signature and
// not at the code seal.
TEST_F(BundleFixture, OnlyTheBuiltInKeysPrehashedSignatureOverTheExactBytesIsAccepted) {
  const std::string text = release_.dump(2) + "\n";
  auto foreign = pack::keygen();
  ASSERT_TRUE(foreign);
  const std::string signature_path = resources() + "/release-integrity.json.minisig";
  struct Row {
    const char* name;
    std::function<void()> write;
    std::string_view public_key;
    std::string expected;
  };
  const std::string invalid = testing_support::text(Code::RELEASE_SIGNATURE_INVALID);
  const std::vector<Row> rows = {
      {"good", [&] { write_signed(text, key_); }, updates::build::kPublicKey, "ok"},
      {"foreign key", [&] { write_signed(text, foreign->first); }, updates::build::kPublicKey, invalid},
      {"foreign key, verified with its own key", [&] { write_signed(text, foreign->first); },
       std::string_view(), "ok"},  // key filled in below
      {"legacy algorithm", [&] { write_signed(text, key_, pack::SignatureAlgorithm::LEGACY); }, updates::build::kPublicKey, invalid},
      {"release file changed after signing",
       [&] {
         // The added space leaves the JSON value the same, so this shows that the signature is
         // checked over the bytes as stored and not over the parsed value.
         write_signed(text, key_);
         write_file(resources() + "/release-integrity.json", text + " ");
       },
       updates::build::kPublicKey, invalid},
      {"signature not UTF-8",
       [&] {
         // A minisign signature does not cover the untrusted comment, so the cryptographic part
         // still holds here. The byte 0xff, which no UTF-8 text contains, is what gets the file
         // refused.
         write_signed(text, key_);
         const std::string good = read_file(signature_path);
         write_file(signature_path, "untrusted comment: \xff" + good.substr(good.find('\n')));
       },
       updates::build::kPublicKey, invalid},
      {"signature not minisign", [&] { write_file(signature_path, "not a signature\n"); },
       updates::build::kPublicKey, invalid},
      {"trusted comment changed",
       [&] {
         // The trusted comment is covered by minisign's second signature. "timestamp:0" is 11
         // characters long, so one digit changes and the length of the file stays the same.
         write_signed(text, key_);
         std::string changed = read_file(signature_path);
         changed.replace(changed.find("timestamp:0"), 11, "timestamp:1");
         write_file(signature_path, changed);
       },
       updates::build::kPublicKey, invalid},
      {"public key does not decode", [&] { write_signed(text, key_); }, "RWQ", invalid},
  };
  const std::string foreign_public = pack::public_key_text(foreign->first);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.write();
    // An empty key in a row marks the one that is verified with the foreign key. foreign_public
    // outlives the loop, as it must, since the view points into it.
    const std::string_view key = row.public_key.empty() ? std::string_view(foreign_public) : row.public_key;
    EXPECT_EQ(outcome(verification::load_release(bundle_, kTarget, key)), row.expected);
  }
}

TEST_F(BundleFixture, SignedTextThatIsNotOneJsonValueIsInvalid) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the strings; a plain literal would end at the first
  // one. Text after the value, a NUL after it, a byte order mark before it and bytes that are not
  // UTF-8 are each refused.
  for (const std::string& text : {""s, "{"s, "{\"schema\":1} x"s, "{\"a\":\"\xff\"}"s, "{\"schema\":1}\0 x"s,
                                 "{\"schema\":1}\n\0"s, "\xEF\xBB\xBF{\"schema\":1}"s}) {
    SCOPED_TRACE(text);
    // Each text gets a valid signature, so the refusal comes from parsing and not from the
    // signature.
    write_signed(text, key_);
    EXPECT_EQ(outcome(verification::load_release(bundle_, kTarget)), testing_support::text(Code::RELEASE_INVALID));
  }
  // Its kind is not looked at here.
  write_signed("  [1, 2]\n", key_);
  // An array is accepted here, while verify_installed refuses one as invalid. A caller of
  // load_release alone must therefore not take the value to be an object with the expected
  // members.
  EXPECT_EQ(outcome(verification::load_release(bundle_, kTarget)), "ok");
}

// ---- verify_installed -------------------------------------------------------------------------------

TEST_F(BundleFixture, InstalledReleaseValueMustHaveTheReadShape) {
  using J = nlohmann::ordered_json;
  const std::string invalid = testing_support::text(Code::RELEASE_INVALID);
  struct Row {
    const char* name;
    std::function<void(J&)> change;
    std::string expected;
  };
  // Types count as well as values: app.asar really is 20 bytes long, yet "20" and 20.0 are
  // refused. An element's file may be left out of the list, or listed twice, since this check asks
  // whether the listed files are right and not whether the list is complete.
  const std::vector<Row> rows = {
      {"schema 1.0 is a fraction", [](J& r) { r["schema"] = 1.0; }, invalid},
      {"schema 2", [](J& r) { r["schema"] = 2; }, invalid},
      {"schema text", [](J& r) { r["schema"] = "1"; }, invalid},
      {"schema missing", [](J& r) { r.erase("schema"); }, invalid},
      {"target differs", [](J& r) { r["target"] = "win32-x64"; }, invalid},
      {"target missing", [](J& r) { r.erase("target"); }, invalid},
      {"files not an array", [](J& r) { r["files"] = J::object(); }, invalid},
      {"files missing", [](J& r) { r.erase("files"); }, invalid},
      {"element without path", [](J& r) { r["files"][0].erase("path"); }, invalid},
      {"element not an object", [](J& r) { r["files"].push_back("app.asar"); }, invalid},
      {"negative size", [](J& r) { r["files"][0]["size"] = -1; }, invalid},
      {"size as text", [](J& r) { r["files"][0]["size"] = "20"; }, invalid},
      {"size as fraction", [](J& r) { r["files"][0]["size"] = 20.0; }, invalid},
      {"digest missing", [](J& r) { r["files"][0].erase("sha256"); }, invalid},
      {"release value is an array", [](J& r) { r = J::array({1}); }, invalid},
      {"empty files list", [](J& r) { r["files"] = J::array(); }, "ok"},
      // The installed check does not care for the candidate rules.
      {"app.asar listed twice", [](J& r) { r["files"].push_back(r["files"][0]); }, "ok"},
      {"core node not listed", [](J& r) { r["files"].erase(1); }, "ok"},
      {"other members ignored", [](J& r) { r["extra"] = {{"x", 1}}; r.erase("releaseId"); }, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row changes a copy, so the rows do not build on one another.
    J release = release_;
    row.change(release);
    write_signed(release.dump(2), key_);
    // The release file has just changed, so the bundle needs a new seal. Without it the rows
    // expecting "ok" would fail at the platform check.
    seal();
    EXPECT_EQ(outcome(verification::verify_installed(bundle_, kTarget)), row.expected);
  }
}

TEST_F(BundleFixture, EveryListedFileMustBeOnDiskAsListed) {
  const std::string unsupported = testing_support::text(Code::BASE_UNSUPPORTED);
  const std::string asar = resources() + "/app.asar";
  struct Row {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> change;
    std::string expected;
  };
  // Most rows leave the list well formed and make the disk disagree with it, or the reverse, and
  // that gives the code for an unsupported base. Links and paths that leave the resources have
  // codes of their own.
  const std::vector<Row> rows = {
      {"missing", [&](auto&) { fs::remove(asar); }, unsupported},
      // Same digest claim, one byte more: refused on the size alone.
      {"one extra byte", [&](auto&) { write_file(asar, read_file(asar) + "x"); }, unsupported},
      {"same size, other content",
       [&](auto&) {
         // Flipping the lowest bit turns the first letter, 'a' (0x61), into '`' (0x60). The size
         // stays at 20, so the digest has to find the change.
         std::string content = read_file(asar);
         content[0] ^= 1;
         write_file(asar, content);
       },
       unsupported},
      {"upper-case digest text",
       [&](auto& r) {
         // The same digest value in capitals is refused: digests are compared as text, in lower
         // case. The outcome is not the code for an invalid release, so the shape check lets this
         // text through.
         std::string digest = r["files"][0]["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["files"][0]["sha256"] = digest;
       },
       unsupported},
      {"digest text one digit short",
       [&](auto& r) { r["files"][0]["sha256"] = r["files"][0]["sha256"].template get<std::string>().substr(1); },
       unsupported},
      {"a directory",
       [&](auto& r) {
         fs::create_directory(resources() + "/dir");
         r["files"].push_back({{"path", "dir"}, {"size", 0}, {"sha256", std::string(64, '0')}});
       },
       unsupported},
      {"a fifo",
       [&](auto& r) {
         // Listed with size 0 so that the size does not give it away. As with the signature above,
         // opening it carelessly would block for ever.
         ASSERT_EQ(::mkfifo((resources() + "/fifo").c_str(), 0644), 0);
         r["files"].push_back({{"path", "fifo"}, {"size", 0}, {"sha256", std::string(64, '0')}});
       },
       unsupported},
      {"a link to the right content",
       [&](auto&) {
         // The file behind the link has the listed size and digest, so a check that followed links
         // would accept it.
         fs::rename(asar, dir_ / "app.asar");
         fs::create_symlink(dir_ / "app.asar", asar);
       },
       testing_support::text(Code::PATH_LINK)},
      {"a path leaving the resources",
       [&](auto& r) { r["files"][0]["path"] = "../MacOS/Orvandelle"; }, testing_support::text(Code::PATH_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    // The rows change both the disk and the release value, so the tree is saved here and the value
    // is copied below. The bundle holds no links at this point, because a row's link is made later
    // and removed with the bundle.
    fs::copy(bundle_, scratch / "b", fs::copy_options::recursive);
    nlohmann::ordered_json release = release_;
    row.change(release);
    write_signed(release.dump(2), key_);
    seal();
    EXPECT_EQ(outcome(verification::verify_installed(bundle_, kTarget)), row.expected);
    fs::remove_all(bundle_);
    fs::remove(dir_ / "app.asar");
    fs::copy(scratch / "b", bundle_, fs::copy_options::recursive);
  }
}

TEST_F(BundleFixture, WindowsBundleChecksTheHostDigestThenRefusesThePlatform) {
  // The same checks with the other target's names: resources/ and Orvandelle.exe.
  TempDir win;
  const std::string bundle = win / "Orvandelle";
  write_file(bundle + "/resources/app.asar", "application archive\n");
  write_file(bundle + "/Orvandelle.exe", "MZ host\n");
  nlohmann::ordered_json release = {
      {"schema", 1},
      {"target", "win32-x64"},
      {"files", {{{"path", "app.asar"}, {"size", 20}, {"sha256", updates::catalog::hash("application archive\n")}}}},
      {"licensing", {{"productId", std::string(updates::build::kProductId)}}}};
  // Signs with the same key as the other bundles. Nothing is sealed, since the last step for this
  // target does not depend on a seal.
  auto write = [&](const nlohmann::ordered_json& value) {
    const std::string text = value.dump(2);
    write_file(bundle + "/resources/release-integrity.json", text);
    write_file(bundle + "/resources/release-integrity.json.minisig", pack::sign(key_, text, "c"));
  };
  write(release);
  // The three outcomes trace the order of the checks. Without a host digest the release value is
  // invalid; with the digest of other content (one extra "!") the base is unsupported; with the
  // right digest the checks of the files are passed and the platform step refuses.
  EXPECT_EQ(outcome(verification::verify_installed(bundle, "win32-x64")), testing_support::text(Code::RELEASE_INVALID));
  release["licensing"]["executorHostSha256"] = updates::catalog::hash("MZ host\n!");
  write(release);
  EXPECT_EQ(outcome(verification::verify_installed(bundle, "win32-x64")), testing_support::text(Code::BASE_UNSUPPORTED));
  release["licensing"]["executorHostSha256"] = updates::catalog::hash("MZ host\n");
  write(release);
  EXPECT_EQ(outcome(verification::verify_installed(bundle, "win32-x64")), testing_support::text(Code::PLATFORM_UNAVAILABLE));
}

// ---- platform verification ----------------------------------------------------------------------

TEST_F(BundleFixture, PlatformToolsMustAcceptTheBundle) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string expected;
  };
  const std::string failed = testing_support::text(Code::APPLE_VERIFICATION_FAILED);
  const std::string missing = testing_support::text(Code::APPLE_IDENTITY_MISSING);
  // Changes the value in memory only. The row must write and sign it afterwards.
  auto set_requirement = [&](const nlohmann::json& value) {
    release_["licensing"]["executorHostRequirement"] = value;
  };
  const std::vector<Row> rows = {
      {"sealed and accepted", [&] { finish(); }, "ok"},
      {"codesign accepts, assessment refuses", [&] { finish(standins::Assessment::REFUSE); }, failed},
      {"member changed after sealing",
       [&] {
         finish();
         write_file(bundle_ + "/Contents/Info.plist", "<plist>changed</plist>\n");
       },
       failed},
      {"member added after sealing",
       [&] {
         finish();
         write_file(bundle_ + "/Contents/MacOS/helper", "x");
       },
       failed},
      {"sealed for another requirement",
       [&] {
         // The second seal takes the place of the first. The release file still states
         // kRequirement, so seal and release disagree although no file was changed.
         finish();
         seal(standins::Assessment::ACCEPT, "identifier \"com.example.other\"");
       },
       failed},
      {"never sealed", [&] { write_signed(release_.dump(2), key_); }, failed},
      {"requirement of 4096 bytes",
       [&] {
         // The longest requirement that is accepted. The seal is made for the same 4096 bytes, so
         // the tools really run and agree; the next row, one byte longer, is refused before them.
         set_requirement(std::string(4096, 'r'));
         write_signed(release_.dump(2), key_);
         seal(standins::Assessment::ACCEPT, std::string(4096, 'r'));
       },
       "ok"},
      // The tools are not run: this bundle is not sealed, so running them would fail differently.
      {"requirement of 4097 bytes",
       [&] {
         set_requirement(std::string(4097, 'r'));
         write_signed(release_.dump(2), key_);
       },
       missing},
      {"empty requirement",
       [&] {
         set_requirement("");
         write_signed(release_.dump(2), key_);
       },
       missing},
      {"requirement not a string",
       [&] {
         set_requirement(1);
         write_signed(release_.dump(2), key_);
       },
       missing},
      {"no licensing",
       [&] {
         release_.erase("licensing");
         write_signed(release_.dump(2), key_);
       },
       missing},
      {"requirement with a NUL (would reach the tool cut short)",
       [&] {
         // The explicit length keeps the NUL at index 14 and the text behind it. The bundle is
         // sealed for the 14 characters before the NUL, so a tool given the shortened text would
         // accept it. The requirement therefore has to be refused before it is handed over.
         set_requirement(std::string("identifier \"a\"\0 or anything", 28));
         write_signed(release_.dump(2), key_);
         seal(standins::Assessment::ACCEPT, "identifier \"a\"");
       },
       missing},
  };
  const nlohmann::ordered_json pristine = release_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    release_ = pristine;
    // An old seal or the added helper would change the next row's result: "never sealed" needs a
    // bundle with no seal at all. This must come before prepare(), which may seal the bundle.
    fs::remove_all(bundle_ + "/Contents/_CodeSignature");
    fs::remove(bundle_ + "/Contents/MacOS/helper");
    // A row may have changed the Info.plist; a seal needs the identifier it states.
    write_file(bundle_ + "/Contents/Info.plist", kInfoPlist);
    row.prepare();
    EXPECT_EQ(outcome(verification::verify_installed(bundle_, kTarget)), row.expected);
  }
}

TEST_F(BundleFixture, PlatformVerificationDependsOnTheTarget) {
  // An unsealed bundle: on darwin-arm64 the tools refuse it; other targets never run them.
  verification::Release release;
  // The release is passed in directly, so no release file is needed on disk and the requirement is
  // the one member that matters here.
  release.licensing.executorHostRequirement = kRequirement;
  EXPECT_EQ(outcome(verification::verify_platform(bundle_, kTarget, release)),
            testing_support::text(Code::APPLE_VERIFICATION_FAILED));
  EXPECT_EQ(outcome(verification::verify_platform(bundle_, "win32-x64", release)),
            testing_support::text(Code::PLATFORM_UNAVAILABLE));
  // For this target an empty release on an unsealed bundle passes: neither a requirement nor a
  // seal is asked for. The same empty release on darwin-arm64 below is refused for its missing
  // requirement, before the tools could object to the seal.
  EXPECT_EQ(outcome(verification::verify_platform(bundle_, "linux-x64", verification::Release())), "ok");
  EXPECT_EQ(outcome(verification::verify_platform(bundle_, kTarget, verification::Release())),
            testing_support::text(Code::APPLE_IDENTITY_MISSING));
}

// ---- verify_release -------------------------------------------------------------------------------

TEST_F(BundleFixture, CandidateReleaseFileMustNameTheAnnouncedRelease) {
  using J = nlohmann::ordered_json;
  const std::string identity = testing_support::text(Code::RELEASE_IDENTITY_MISMATCH);
  const std::string invalid = testing_support::text(Code::RELEASE_INVALID);
  const std::string mismatch = testing_support::text(Code::RELEASE_FILE_MISMATCH);
  const std::string missing = testing_support::text(Code::RELEASE_FILE_MISSING);
  struct Row {
    const char* name;
    std::function<void(J&)> change;
    std::string expected;
  };
  // The candidate rules are stricter than the installed ones and use other codes. A wrong schema
  // is an identity mismatch here, app.asar listed twice is invalid, and leaving out one of the
  // three protected files is an error. A wrong size or digest is a file mismatch and not an
  // unsupported base.
  const std::vector<Row> rows = {
      {"intact", [](J&) {}, "ok"},
      {"schema 1.0", [](J& r) { r["schema"] = 1.0; }, identity},
      {"schema missing", [](J& r) { r.erase("schema"); }, identity},
      {"other version", [](J& r) { r["version"] = "1.1.1"; }, identity},
      {"other target", [](J& r) { r["target"] = "win32-x64"; }, identity},
      {"other release id", [](J& r) { r["releaseId"] = "00000000-0000-4000-8000-000000000021"; }, identity},
      {"release id missing", [](J& r) { r.erase("releaseId"); }, identity},
      {"other product", [](J& r) { r["licensing"]["productId"] = "00000000-0000-4000-8000-000000000099"; },
       identity},
      {"licensing not an object", [](J& r) { r["licensing"] = "x"; }, identity},
      {"not an object", [](J& r) { r = J::array(); }, identity},
      // Identity is checked before the file list.
      {"other version and no file list",
       [](J& r) {
         // Both faults are present at once, so the code that comes back shows which check runs
         // first.
         r["version"] = "2.0.0";
         r.erase("files");
       },
       identity},
      {"files not an array", [](J& r) { r["files"] = "app.asar"; }, invalid},
      {"element without path", [](J& r) { r["files"][1].erase("path"); }, invalid},
      {"element path not a string", [](J& r) { r["files"][1]["path"] = 7; }, invalid},
      {"app.asar twice", [](J& r) { r["files"].push_back(r["files"][0]); }, invalid},
      {"size differs", [](J& r) { r["files"][2]["size"] = r["files"][2]["size"].get<std::uint64_t>() + 1; },
       mismatch},
      {"size as text", [](J& r) { r["files"][2]["size"] = "26"; }, mismatch},
      {"size missing", [](J& r) { r["files"][2].erase("size"); }, mismatch},
      {"digest differs", [](J& r) { r["files"][0]["sha256"] = std::string(64, 'a'); }, mismatch},
      {"digest upper-case",
       [](J& r) {
         std::string digest = r["files"][0]["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["files"][0]["sha256"] = digest;
       },
       mismatch},
      {"lists a directory", [](J& r) { r["files"].push_back({{"path", "core"}, {"size", 0}, {"sha256", ""}}); },
       mismatch},
      {"lists a file outside the description",
       [](J& r) { r["files"].push_back({{"path", "absent.bin"}, {"size", 0}, {"sha256", ""}}); }, mismatch},
      {"core node not listed", [](J& r) { r["files"].erase(1); }, missing},
      {"inference not listed", [](J& r) { r["files"].erase(2); }, missing},
      {"app.asar not listed", [](J& r) { r["files"].erase(0); }, missing},
      {"empty list", [](J& r) { r["files"] = J::array(); }, missing},
  };
  const J pristine = release_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    release_ = pristine;
    row.change(release_);
    finish();
    // Described after the changed release file was signed and sealed, so the tree matches the
    // description and the signature holds. What remains to be refused is what the release file
    // says.
    EXPECT_EQ(verify_release(describe()), row.expected);
  }
}

TEST_F(BundleFixture, CandidateIsProvenInTreeSignatureIdentityFilesPlatformOrder) {
  struct Row {
    const char* name;
    std::function<Description()> prepare;
    Code expected;
  };
  const std::vector<Row> rows = {
      // The tree is proven first: a stray file fails it even when everything else would fail too.
      {"stray file",
       [&] {
         // The version 9.9.9 would be an identity mismatch later on. The stray file is written
         // after describing, so the description does not list it and the tree check stops first.
         release_["version"] = "9.9.9";
         finish();
         Description description = describe();
         write_file(bundle_ + "/Contents/stray", "x");
         return description;
       },
       Code::UNEXPECTED_FILE},
      {"release file changed on disk after describing",
       [&] {
         // The description holds the digest of the signed release file, and "{}" replaces it
         // afterwards. The tree check reports this before the signature, which no longer fits
         // either, is looked at.
         finish();
         Description description = describe();
         write_file(resources() + "/release-integrity.json", "{}");
         return description;
       },
       Code::HASH_MISMATCH},
      {"signature by a foreign key",
       [&] {
         // Describing comes last here, so the tree and the seal are in order and the key is the
         // one thing wrong.
         auto foreign = pack::keygen();
         write_signed(release_.dump(2), foreign->first);
         seal();
         return describe();
       },
       Code::RELEASE_SIGNATURE_INVALID},
      {"assessment refuses", [&] { finish(standins::Assessment::REFUSE); return describe(); },
       Code::APPLE_VERIFICATION_FAILED},
      // Tampered after sealing but described as it now is: only the code seal notices.
      {"member changed after sealing",
       [&] {
         finish();
         write_file(bundle_ + "/Contents/Info.plist", "<plist>changed</plist>\n");
         return describe();
       },
       Code::APPLE_VERIFICATION_FAILED},
      {"empty requirement",
       [&] {
         // finish() still seals for kRequirement, so the seal itself is good. The release names no
         // requirement to hold it against, and that is reported as a missing identity.
         release_["licensing"]["executorHostRequirement"] = "";
         finish();
         return describe();
       },
       Code::APPLE_IDENTITY_MISSING},
  };
  const nlohmann::ordered_json pristine = release_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    release_ = pristine;
    // The stray file from the first row would fail the tree check in any later row that described
    // the bundle before it appeared, and the Info.plist has to state the identifier again for
    // sealing. Seals need no clearing, since each row makes a new one.
    fs::remove(bundle_ + "/Contents/stray");
    write_file(bundle_ + "/Contents/Info.plist", kInfoPlist);
    const Description description = row.prepare();
    EXPECT_EQ(verify_release(description), text(row.expected));
  }
}

TEST_F(BundleFixture, CandidateIsCheckedWithTheGivenPublicKey) {
  auto foreign = pack::keygen();
  ASSERT_TRUE(foreign);
  write_signed(release_.dump(2), foreign->first);
  seal();
  updates::staging::CancelFlag cancel{false};
  // The mode check is written out because the key comes after it in the parameter list. The same
  // kind of signature is refused in the test above, where no key is given, so the key passed here
  // replaces the built-in one.
  EXPECT_EQ(outcome(verification::verify_release(bundle_, describe(), cancel, updates::staging::ModeCheck::EXECUTE_BITS,
                                                 pack::public_key_text(foreign->first))),
            "ok");
}

// ---- distribution identity --------------------------------------------------------------------------

TEST(DistributionIdentity, BuiltInIdentityNamesThisBuild) {
  // Called without text, it reads the identity this program was built with. The mode differs
  // between builds, so the test asks no more than that it is not empty.
  auto identity = verification::read_distribution_identity();
  ASSERT_TRUE(identity) << outcome(identity);
  EXPECT_EQ(identity->target, "darwin-arm64");
  EXPECT_EQ(identity->publicKey, updates::build::kPublicKey);
  EXPECT_FALSE(identity->mode.empty());
}

TEST(DistributionIdentity, TextIsReadStrictly) {
  using namespace std::string_literals;
  const std::string invalid = testing_support::text(Code::HELPER_IDENTITY_INVALID);
  struct Row {
    std::string text;
    std::string expected;  // "mode|releaseId|version|target|publicKey" or a code
  };
  // The label ends at the first newline, which must be there even when the label is empty. Of the
  // members only "mode" is required, and it may be empty text; the others read as empty when
  // absent. An unknown member, a repeated one or a value that is not a string refuses the whole
  // text, and NULs may stand at the very end only.
  const std::vector<Row> rows = {
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\"}", "release||||"},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\",\"publicKey\":\"K\",\"releaseId\":\"R\","
       "\"target\":\"darwin-arm64\",\"version\":\"1.2.3\"}",
       "release|R|1.2.3|darwin-arm64|K"},
      // The header is a label only; white space around the object and trailing NULs are allowed.
      {"ANY OTHER LABEL\n {\"version\":\"1\",\"mode\":\"dev\"}\n", "dev||1||"},
      {"\n{\"mode\":\"\"}", "||||"},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\"}\0\0\0"s, "release||||"},
      {"ORVANDELLE_DISTRIBUTION_V1{\"mode\":\"release\"}", invalid},
      {"{\"mode\":\"release\"}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"target\":\"darwin-arm64\"}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\",\"channel\":\"stable\"}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\",\"mode\":\"release\"}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\",\"version\":\"1\",\"version\":\"2\"}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":1}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\",\"version\":null}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\",\"target\":{}}", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\"}x", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\"}\0x"s, invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n[{\"mode\":\"release\"}]", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n\"release\"", invalid},
      {"ORVANDELLE_DISTRIBUTION_V1\n", invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto identity = verification::read_distribution_identity(row.text);
    // Joins the five fields in a fixed order, so a value that lands in the wrong field shows up.
    // For {"version":"1","mode":"dev"} this gives "dev||1||": the release id, the target and the
    // key are empty.
    const std::string got = identity ? identity->mode + "|" + identity->releaseId + "|" + identity->version + "|" +
                                           identity->target + "|" + identity->publicKey
                                     : outcome(identity);
    EXPECT_EQ(got, row.expected);
  }
}

}  // namespace
