/*
 * Checks the pack library and the orvandelle-pack command against two independent judges: the
 * installed minisign program and the updater's own verification code. The first tests call the
 * library directly on keys, release files, descriptions and envelopes; the later ones run the
 * built tool and compare exit status, standard output and standard error. The PackBundle fixture
 * gives a test a freshly built bundle signed with the demo key, and PackCli adds an envelope file
 * for it. Data follows the path of a real release: key, release file, seal, description, archive,
 * envelope, verification. Exit status 0 means success, 1 a refusal or negative verdict, and 2 a
 * malformed command line.
 */
#include "pack/keys.h"
#include "pack/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bundles.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/catalog/digests.h"
#include "updates/catalog/envelope.h"
#include "updates/catalog/minisign.h"
#include "updates/package/verified_package.h"

namespace {

using testing_support::ProcessResult;
using testing_support::TempDir;
using testing_support::exists;
using testing_support::read_file;
using testing_support::write_file;

// A fixed path, so the interoperability tests need minisign installed exactly here; without it,
// the checks that expect it to accept something fail.
const std::string kMinisign = "/usr/bin/minisign";
// These three come from the updater's build configuration, so what the tool packs is checked
// against the identity the updater is compiled with. As std::string they can be joined to text and
// put straight into argument lists.
const std::string kTarget(updates::build::kTarget);
const std::string kProduct(updates::build::kProductId);
const std::string kPublic(updates::build::kPublicKey);

// Runs the built binary in a child process, so argument parsing, exit status and both output
// streams are tested as a caller meets them. options can change the run, for example its working
// directory.
ProcessResult pack_tool(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run(testing_support::bin_dir() + "/orvandelle-pack", args, options);
}

// minisign -V with a public key text; true when it accepts the file's .minisig.
bool minisign_accepts(const std::string& public_key, const std::string& file) {
  // -V looks for the signature in file + ".minisig", so the signature must be written beside the
  // data under that name first. A missing or unreadable signature gives false just as a wrong one
  // does.
  return testing_support::run(kMinisign, {"-V", "-q", "-P", public_key, "-m", file}).status == 0;
}

// The key line of a minisign public key file.
std::string key_line(const std::string& public_file_text) {
  // Takes the second line, without its line feed. With no line feed at all, find returns npos,
  // npos + 1 wraps to 0, and the first line is returned. If only the closing line feed is absent,
  // the count is huge and substr stops at the end of the text. Secret key files have the same
  // two-line layout, so this serves for them too.
  auto start = public_file_text.find('\n') + 1;
  return public_file_text.substr(start, public_file_text.find('\n', start) - start);
}

// Decodes the key and the signature first and verifies only if both succeed, so false can mean
// unreadable input as well as a wrong signature. Tests that expect false therefore pass material
// that minisign itself has just accepted.
bool our_verifier_accepts(const std::string& public_key, const std::string& signature_text, std::string_view data) {
  auto key = updates::minisign::decode_public_key(public_key);
  auto signature = updates::minisign::decode_signature(signature_text);
  return key && signature && updates::minisign::verify(*signature, *key, data);
}

// ---- Keys and signatures ----------------------------------------------------------------------------

TEST(PackKeys, OurKeysAndSignaturesWorkWithMinisign) {
  TempDir dir;
  // The result holds a pair: the key itself and the texts of its two files. Asserting before the
  // structured binding matters, because there is nothing to bind when generation has failed.
  auto made = pack::keygen();
  ASSERT_TRUE(made) << made.error();
  const auto& [key, files] = *made;
  EXPECT_EQ(key_line(files.public_text), pack::public_key_text(key));
  EXPECT_TRUE(files.public_text.starts_with("untrusted comment: minisign public key "));
  // Mode 0600 keeps the secret key readable by its owner only, as keygen on the command line does
  // too.
  write_file(dir / "our.key", files.secret_text, 0600);
  write_file(dir / "our.pub", files.public_text);
  write_file(dir / "data", "some release bytes\n");

  // minisign reads our public key file and our signature.
  write_file(dir / "data.minisig", pack::sign(key, "some release bytes\n", "trusted words"));
  // Here the key is read from our public key file with -p, while minisign_accepts passes the key
  // text with -P. Both forms of our public key are thus tried by minisign.
  EXPECT_EQ(testing_support::run(kMinisign, {"-V", "-q", "-p", dir / "our.pub", "-m", dir / "data"}).status, 0);
  // minisign signs with our secret key file, and both verifiers accept its signature.
  ASSERT_EQ(::unlink((dir / "data.minisig").c_str()), 0);
  // Our own signature was unlinked just before, so the data.minisig checked from here on can only
  // be the one minisign writes now. No password is supplied, so the secret file from keygen has to
  // be usable without one.
  auto signed_by_minisign = testing_support::run(kMinisign, {"-S", "-s", dir / "our.key", "-m", dir / "data"});
  ASSERT_EQ(signed_by_minisign.status, 0) << signed_by_minisign.err;
  EXPECT_TRUE(minisign_accepts(pack::public_key_text(key), dir / "data"));
  EXPECT_TRUE(our_verifier_accepts(pack::public_key_text(key), read_file(dir / "data.minisig"), "some release bytes\n"));
  // Our secret key file reads back as the same key.
  auto reread = pack::read_secret_key(files.secret_text);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(pack::public_key_text(*reread), pack::public_key_text(key));
  // Equal public keys are not the whole secret file, so the seed is compared byte by byte as well.
  EXPECT_EQ(std::memcmp(reread->seed, key.seed, sizeof key.seed), 0);
}

TEST(PackKeys, MinisignKeysWorkWithOurTool) {
  TempDir dir;
  // -W makes minisign write the secret key without password protection, so no prompt appears and
  // read_secret_key can be given the text alone.
  auto generated = testing_support::run(kMinisign, {"-G", "-W", "-p", dir / "m.pub", "-s", dir / "m.key"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const std::string secret_text = read_file(dir / "m.key");
  const std::string public_text = read_file(dir / "m.pub");
  auto key = pack::read_secret_key(secret_text);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(pack::public_key_text(*key), key_line(public_text));
  // We write both key files byte for byte as minisign does.
  EXPECT_EQ(pack::key_files(*key).secret_text, secret_text);
  EXPECT_EQ(pack::key_files(*key).public_text, public_text);

  // The bytes 0x01 and 0xff make the payload neither printable text nor valid UTF-8, so signing
  // has to treat it as plain bytes. There is no zero byte, which would end the literal early when
  // it is turned into a std::string.
  const std::string data = "payload \x01\xff bytes";
  write_file(dir / "data", data);
  // The trusted comment contains tabs and has to come back unchanged, because minisign's second
  // signature covers it together with the first.
  const std::string ours = pack::sign(*key, data, "timestamp:1\tfile:data\thashed");
  write_file(dir / "data.minisig", ours);
  EXPECT_TRUE(minisign_accepts(key_line(public_text), dir / "data"));
  EXPECT_TRUE(our_verifier_accepts(key_line(public_text), ours, data));
  EXPECT_TRUE(ours.starts_with("untrusted comment: signature from orvandelle-pack secret key\n"));
  EXPECT_NE(ours.find("\ntrusted comment: timestamp:1\tfile:data\thashed\n"), std::string::npos);

  // The legacy form is minisign's too, but the updater refuses it.
  const std::string legacy = pack::sign(*key, data, "legacy", pack::SignatureAlgorithm::LEGACY);
  write_file(dir / "data.minisig", legacy);
  EXPECT_TRUE(minisign_accepts(key_line(public_text), dir / "data"));
  EXPECT_FALSE(our_verifier_accepts(key_line(public_text), legacy, data));
}

TEST(PackKeys, SecretKeysThatCannotBeUsedAreRefused) {
  auto made = pack::keygen();
  ASSERT_TRUE(made) << made.error();
  // One good key is taken apart and each row below damages it in a single way. The comment line is
  // kept with its line feed, so what follows it is the only thing that differs.
  const std::string text = made->second.secret_text;
  const std::string comment = text.substr(0, text.find('\n') + 1);
  auto raw = updates::minisign::base64_decode(key_line(text));
  ASSERT_TRUE(raw);
  // Returns a complete key file with one byte of the decoded key replaced. raw is captured by
  // reference but copied before the change, so rows never build on each other's damage.
  auto with = [&](std::size_t offset, char byte) {
    std::string changed = *raw;
    changed[offset] = byte;
    return comment + updates::minisign::base64_encode(changed) + "\n";
  };
  // A random byte may already be the one written over it; flipping a bit always changes it.
  auto flipped = [&](std::size_t offset) { return with(offset, static_cast<char>((*raw)[offset] ^ 0x01)); };
  struct Row {
    std::string name;
    std::string text;
  };
  // Offsets follow minisign's secret key layout. Byte 1 is the second letter of the signature
  // algorithm, byte 2 the first of the key derivation algorithm, where S begins the scrypt mark.
  // The last row adds up three 2-byte algorithm marks, a 32-byte salt, two 8-byte limits, an
  // 8-byte key id and the 32-byte seed: 2+2+2+32+8+8+8+32 = 94, the first byte of the public half.
  // Cutting at 100 bytes ends inside that half.
  const std::vector<Row> rows = {
      {"no key line", comment},
      {"not base64", comment + "!!!!\n"},
      {"too short", comment + updates::minisign::base64_encode(raw->substr(0, 100)) + "\n"},
      {"other signature algorithm", with(1, 'x')},
      {"protected by a password", with(2, 'S')},
      {"public half damaged", flipped(2 + 2 + 2 + 32 + 8 + 8 + 8 + 32)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(pack::read_secret_key(row.text));
  }
}

// ---- Bundles -------------------------------------------------------------------------------------

class PackBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key has to match updates::build::kPublicKey, since the tests verify what it signs
    // against kPublic.
    key_ = testing_support::demo_key();
    // A fatal assertion inside a helper only returns from that helper. The macro turns it into a
    // fatal failure of SetUp, and then GoogleTest does not run the test body on a half-built
    // bundle.
    ASSERT_NO_FATAL_FAILURE(testing_support::build_bundle(bundle_, spec_, key_));
  }

  // Describes the bundle as it is on disk at the time of the call, so a test changes its files
  // first and calls this afterwards.
  std::string description(const testing_support::DescriptionSpec& spec) {
    return testing_support::make_description(bundle_, spec);
  }

  // dir_ must stay declared before bundle_: members are initialised in declaration order, and
  // bundle_ takes its path from dir_.
  TempDir dir_;
  std::string bundle_ = dir_ / "Orvandelle.app";
  // Left at its defaults; tests read the expected release id, version and requirement from here
  // rather than repeating them.
  testing_support::BundleSpec spec_;
  pack::SecretKey key_;
};

TEST_F(PackBundle, ReleaseFileIsPrettyOrderedAndSigned) {
  const std::string resources = bundle_ + "/Contents/Resources";
  const std::string text = read_file(resources + "/release-integrity.json");
  // ordered_json keeps members in the order of the text, where plain json would sort them by name.
  // Dumping it again with an indent of 2 and adding a line feed must give back the same bytes,
  // which pins spacing, order and the final line feed at once.
  const nlohmann::ordered_json release = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, release.dump(2) + "\n");
  std::vector<std::string> names;
  for (const auto& [name, value] : release.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema", "releaseId", "version", "target", "files", "licensing"}));
  EXPECT_EQ(release["schema"], 1);
  EXPECT_EQ(release["releaseId"], spec_.release_id);
  EXPECT_EQ(release["version"], spec_.version);
  EXPECT_EQ(release["target"], kTarget);
  // Comparing the dumped text rather than the values makes the order of the members count.
  EXPECT_EQ(release["licensing"].dump(),
            nlohmann::ordered_json({{"productId", kProduct}, {"executorHostRequirement", spec_.requirement}}).dump());
  // This is not byte order: '-' (0x2d) sorts before '_' (0x5f), yet orvandelle_core.node comes
  // before orvandelle-inference. The release file has an order of its own, unlike the description,
  // whose paths are sorted.
  const nlohmann::ordered_json files = nlohmann::ordered_json::array({
      {{"path", "app.asar"}, {"size", std::strlen(testing_support::kAppAsar)},
       {"sha256", updates::catalog::hash(testing_support::kAppAsar)}},
      {{"path", "core/orvandelle_core.node"}, {"size", std::strlen(testing_support::kCoreNode)},
       {"sha256", updates::catalog::hash(testing_support::kCoreNode)}},
      {{"path", "core/orvandelle-inference"}, {"size", std::strlen(testing_support::kInference)},
       {"sha256", updates::catalog::hash(testing_support::kInference)}},
  });
  EXPECT_EQ(release["files"].dump(), files.dump());

  // The release file sits inside the bundle with its .minisig beside it, which is where minisign
  // looks for it.
  EXPECT_TRUE(minisign_accepts(kPublic, resources + "/release-integrity.json"));
  const std::string signature = read_file(resources + "/release-integrity.json.minisig");
  auto decoded = updates::minisign::decode_signature(signature);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->trusted_comment.starts_with("timestamp:"));
  // The trusted comment names the file without its directory, so the signature does not depend on
  // where the bundle was built.
  EXPECT_TRUE(decoded->trusted_comment.ends_with("\tfile:release-integrity.json\thashed"));
}

TEST_F(PackBundle, ReleaseRefusesProtectedFilesThatAreNotRegular) {
  const std::string resources = bundle_ + "/Contents/Resources";
  // Both links lead to content that would be accepted under its real path, so a refusal can only
  // come from the link: as the file itself in one case, as a directory on the way to it in the
  // other.
  ASSERT_EQ(::symlink("app.asar", (resources + "/linked.asar").c_str()), 0);
  ASSERT_EQ(::symlink("core", (resources + "/linked-core").c_str()), 0);
  // After the two links come a path that does not exist and a directory. The last three reach real
  // protected files by another spelling, through a parent, a dot or an empty component, and are
  // refused although the file behind them is regular.
  for (const std::string file : {"linked.asar", "linked-core/orvandelle_core.node", "missing", "core",
                                  "../Resources/app.asar", "./app.asar", "core//orvandelle_core.node"}) {
    SCOPED_TRACE(file);
    // Apart from the one file, the options repeat the values the bundle was built with, so the
    // file is what decides the outcome.
    pack::ReleaseOptions options{.releaseId = spec_.release_id, .version = spec_.version,
                                 .productId = kProduct, .requirement = spec_.requirement, .files = {file}};
    EXPECT_FALSE(pack::write_release(bundle_, options, key_));
  }
}

TEST_F(PackBundle, DescriptionListsEveryMemberInByteOrder) {
  // "Contents/Resources/a-b" sorts before "Contents/Resources/a/..." ('-' < '/'), and the directory
  // "Contents/Resources/a" still comes before what it holds.
  write_file(bundle_ + "/Contents/Resources/a-b", "dash");
  // The directory a does not exist yet; writing a/b brings it into being, so the description gains
  // an entry for the directory as well as one for the file.
  write_file(bundle_ + "/Contents/Resources/a/b", "slash");
  write_file(bundle_ + "/Contents/Resources/a.txt", "dot");
  const std::string text = description({.fromVersions = {"0.9.0"}});
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, value.dump());  // compact

  // Member order is part of the format, so names are collected in text order and compared as a
  // list.
  std::vector<std::string> names;
  for (const auto& [name, member] : value.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema", "productId", "target", "channel", "fromVersions", "version",
                                             "releaseId", "archive", "files", "removals"}));
  // The target and version are spelled out here instead of being taken from constants, so the
  // exact bytes are pinned. The test therefore expects a build whose target is darwin-arm64 and a
  // default bundle version of 1.0.0.
  EXPECT_TRUE(text.starts_with("{\"schema\":1,\"productId\":\"" + kProduct + "\",\"target\":\"darwin-arm64\","
                               "\"channel\":\"stable\",\"fromVersions\":[\"0.9.0\"],\"version\":\"1.0.0\","
                               "\"releaseId\":\"" + spec_.release_id + "\",\"archive\":{\"url\":\"https://"));
  EXPECT_TRUE(text.ends_with("],\"removals\":[]}"));

  std::vector<std::string> paths;
  for (const auto& entry : value["files"]) paths.push_back(entry["path"].get<std::string>());
  // std::string compares characters as unsigned bytes, so this is byte order whatever the locale.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // The bundle's own directory gets no entry; the list begins with the first directory inside it.
  EXPECT_EQ(paths.front(), "Contents");
  // The characters after "a" are '-' (0x2d), '.' (0x2e) and '/' (0x2f), in that order. A walk that
  // entered the directory a as soon as it met it would give a, a/b, a-b, a.txt, so the paths have
  // to be ordered as whole strings. The comparison below also demands that the four stand next to
  // each other.
  const std::vector<std::string> expected_order = {"Contents/Resources/a", "Contents/Resources/a-b",
                                                   "Contents/Resources/a.txt", "Contents/Resources/a/b"};
  auto at = std::find(paths.begin(), paths.end(), expected_order.front());
  ASSERT_NE(at, paths.end());
  EXPECT_TRUE(std::equal(expected_order.begin(), expected_order.end(), at));
  // Each entry's members in record order, kind first.
  const std::string asar = updates::catalog::hash(testing_support::kAppAsar);
  // Searching the raw text checks member order and spacing, which a parsed value would hide. Links
  // are recorded with their own target text and not followed. With no old bundle given, reuse is
  // false. The last entry is only a prefix, because just its kind and path are of interest.
  for (const std::string& entry : std::vector<std::string>{
           "{\"kind\":\"directory\",\"path\":\"Contents/Frameworks\"}",
           "{\"kind\":\"symlink\",\"path\":\"Contents/Frameworks/Demo.framework/Demo\",\"target\":\"Versions/Current/Demo\"}",
           "{\"kind\":\"symlink\",\"path\":\"Contents/Frameworks/Demo.framework/Versions/Current\",\"target\":\"A\"}",
           "{\"kind\":\"file\",\"path\":\"Contents/Resources/app.asar\",\"size\":" +
               std::to_string(std::strlen(testing_support::kAppAsar)) + ",\"sha256\":\"" + asar +
               "\",\"executable\":false,\"reuse\":false}",
           "{\"kind\":\"file\",\"path\":\"Contents/_CodeSignature/CodeResources\",",
       }) {
    SCOPED_TRACE(entry);
    EXPECT_NE(text.find(entry), std::string::npos);
  }
  for (const auto& entry : value["files"]) {
    if (entry["kind"] != "file") continue;
    SCOPED_TRACE(entry.dump());
    struct stat st;
    // lstat looks at the entry itself, so a link wrongly listed as a file would not be judged by
    // the file it points to.
    ASSERT_EQ(::lstat((bundle_ + "/" + entry["path"].get<std::string>()).c_str(), &st), 0);
    // Any one of the three execute bits is enough: 0755 & 0111 is 0111, so true, while 0644 & 0111
    // is 0, so false.
    EXPECT_EQ(entry["executable"].get<bool>(), (st.st_mode & 0111) != 0);
  }
}

TEST_F(PackBundle, DescriptionVerifiesAsAPackage) {
  // The envelope goes straight from the packing code into the updater's package verification, so
  // the two sides have to agree on format, signature and target.
  auto stable = updates::package::VerifiedPackage::standalone(
      testing_support::make_envelope(bundle_, {"0.9.0", "0.9.1"}, key_), kTarget);
  ASSERT_TRUE(stable) << stable.error().text();
  EXPECT_EQ(stable->description.channel, "stable");
  EXPECT_EQ(stable->description.fromVersions, (std::vector<std::string>{"0.9.0", "0.9.1"}));

  TempDir other;
  const std::string beta = other / "Beta.app";
  // The channel is not passed to make_envelope; it follows from the version. 1.0.0 above gives
  // stable, and the pre-release 1.1.0-beta.2 gives beta.
  testing_support::build_bundle(beta, {.version = "1.1.0-beta.2"}, key_);
  auto package = updates::package::VerifiedPackage::standalone(
      testing_support::make_envelope(beta, {"1.1.0-beta.1"}, key_), kTarget);
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->description.channel, "beta");
}

TEST_F(PackBundle, ReuseOnlyForIdenticalRegularFilesNeverForReleaseFiles) {
  TempDir old_dir;
  const std::string old = old_dir / "Orvandelle.app";
  // copy_symlinks keeps the framework's links as links. Without it the copy would hold what they
  // point to, and the old bundle would differ from the new one in more than the changes made
  // below.
  std::filesystem::copy(bundle_, old, std::filesystem::copy_options::recursive |
                                          std::filesystem::copy_options::copy_symlinks);
  // Changed content, a path that is a link in the old bundle, and a path reached through a link there.
  write_file(old + "/Contents/Resources/demo-behaviour.txt", "something else");
  std::filesystem::remove(old + "/Contents/Info.plist");
  // A relative link is resolved from its own directory, so ../Info.plist.real in old/Contents
  // means old/Info.plist.real. That file gets the very bytes of the new Info.plist, so being a
  // link is the one thing that rules out reuse.
  ASSERT_EQ(::symlink("../Info.plist.real", (old + "/Contents/Info.plist").c_str()), 0);
  write_file(old + "/Info.plist.real", read_file(bundle_ + "/Contents/Info.plist"));
  // Moves the core files out of the old bundle's tree and leaves a link in their place:
  // ../../real-core seen from Contents/Resources is old/real-core. The files are still reachable
  // under the old paths with the same content, but only through a linked directory. They are
  // release files too, so two reasons lead to false.
  std::filesystem::remove_all(old + "/Contents/Resources/core");
  std::filesystem::copy(bundle_ + "/Contents/Resources/core", old + "/real-core");
  ASSERT_EQ(::symlink("../../real-core", (old + "/Contents/Resources/core").c_str()), 0);
  // A file only in the new bundle.
  write_file(bundle_ + "/Contents/Resources/new.txt", "new");

  const nlohmann::json value = nlohmann::json::parse(description({.fromVersions = {"0.9.0"}, .oldBundle = old}));
  std::map<std::string, bool> reuse;
  // Only file entries are read for a reuse member; directories and links are passed over.
  for (const auto& entry : value["files"])
    if (entry["kind"] == "file") reuse[entry["path"].get<std::string>()] = entry["reuse"].get<bool>();
  const std::map<std::string, bool> expected = {
      {"Contents/Info.plist", false},
      {"Contents/MacOS/Orvandelle", true},
      {"Contents/Frameworks/Demo.framework/Versions/A/Demo", true},
      {"Contents/Resources/app.asar", false},  // identical, but a release file
      {"Contents/Resources/release-integrity.json", false},
      {"Contents/Resources/release-integrity.json.minisig", false},
      {"Contents/Resources/core/orvandelle_core.node", false},
      {"Contents/Resources/core/orvandelle-inference", false},
      {"Contents/Resources/demo-behaviour.txt", false},
      {"Contents/Resources/new.txt", false},
      {"Contents/_CodeSignature/CodeResources", true},  // the copy is identical
  };
  // Comparing whole maps also catches a file that is missing from the description or listed
  // without being expected.
  EXPECT_EQ(reuse, expected);
}

TEST_F(PackBundle, DescribeRefusesWhatADescriptionCannotHold) {
  // A named pipe is neither file, directory nor link, the three kinds an entry can have. describe
  // has to refuse it instead of leaving it out.
  const std::string fifo = bundle_ + "/Contents/Resources/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(pack::describe(bundle_, {.productId = kProduct, .fromVersions = {"0.9.0"}, .version = "1.0.0",
                                        .releaseId = spec_.release_id, .archiveUrl = "https://example.com/u.zip"}));
  ::unlink(fifo.c_str());
  // The pipe is gone by now, so the second refusal comes from the file name alone. The byte 0xff
  // cannot occur in UTF-8, and a JSON string has to be valid UTF-8.
  const std::string not_utf8 = bundle_ + "/Contents/Resources/\xff.txt";
  write_file(not_utf8, "x");
  EXPECT_FALSE(pack::describe(bundle_, {.productId = kProduct, .fromVersions = {"0.9.0"}, .version = "1.0.0",
                                        .releaseId = spec_.release_id, .archiveUrl = "https://example.com/u.zip"}));
}

// The walk keeps one directory open at a time, so a bundle far deeper than the process may hold
// descriptors is still described.
TEST(PackDescribe, TreesDeeperThanTheDescriptorLimitAreDescribed) {
  TempDir dir;
  const std::string bundle = dir / "Deep.app";
  std::string deepest = "Contents";
  // Adds 200 nested directories below Contents, far more than the 48 descriptors allowed further
  // down, while the path stays short: 8 + 200 * 2 = 408 characters.
  for (int i = 0; i < 200; ++i) deepest += "/d";
  testing_support::BundleSpec spec;
  spec.extra_files[deepest + "/leaf"] = "deep\n";
  testing_support::build_bundle(bundle, spec, testing_support::demo_key());
  // The limit is set in a shell so that it binds the tool and not the test process. With sh -c,
  // the first word after the script becomes $0, here the tool's path, and the rest become "$@", so
  // no argument needs quoting. exec replaces the shell, so the status is the tool's own.
  auto result = testing_support::run(
      "/bin/sh", {"-c", "ulimit -n 48 && exec \"$0\" \"$@\"", testing_support::bin_dir() + "/orvandelle-pack",
                  "describe", "--product-id", kProduct, "--version", "1.0.0", "--release-id", spec.release_id,
                  "--public-key", kPublic, "--from-version", "0.9.0", "--archive-url", "https://e.com/u.zip", bundle});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("{\"kind\":\"directory\",\"path\":\"" + deepest + "\"}"), std::string::npos);
  // The content "deep\n" is 5 bytes long. Finding this entry shows that the walk reached the very
  // bottom.
  EXPECT_NE(result.out.find("{\"kind\":\"file\",\"path\":\"" + deepest + "/leaf\",\"size\":5,"), std::string::npos);
}

TEST(PackEnvelope, IsCompactPayloadFirstWithOneLineFeed) {
  auto key = testing_support::demo_key();
  // The value holds a backslash with a quote and a backslash with the letter n, but no real line
  // feed. It is JSON text that already contains escapes, so placing it in the envelope as a string
  // must escape it once more.
  const std::string description = "{\"a\":\"quote \\\" and\\nnewline\"}";
  const std::string envelope = pack::envelope(description, key);
  ASSERT_TRUE(envelope.ends_with("}\n"));
  // The first line feed is also the last byte, so there is no other.
  EXPECT_EQ(envelope.find('\n'), envelope.size() - 1);
  // Inside the payload each quote gains a backslash and each backslash is doubled: the two
  // characters \" of the description become \\\", and \n becomes \\n.
  EXPECT_TRUE(envelope.starts_with("{\"payload\":\"{\\\"a\\\":\\\"quote \\\\\\\" and\\\\nnewline\\\"}\",\"signature\":\""));
  auto payload = updates::catalog::verify_payload(envelope, kPublic, updates::package::kMaxEnvelope);
  ASSERT_TRUE(payload) << payload.error().text();
  // The signature covers the description's exact bytes, so undoing the escaping must return them
  // unchanged.
  EXPECT_EQ(*payload, description);
  const nlohmann::json value = nlohmann::json::parse(envelope);
  auto signature = updates::minisign::decode_signature(value["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  // envelope is given only text and no file name, yet the trusted comment names description.json:
  // the name is fixed.
  EXPECT_TRUE(signature->trusted_comment.ends_with("\tfile:description.json\thashed"));
}

// ---- Command line ----------------------------------------------------------------------------------

class PackCli : public PackBundle {
 protected:
  // Writes the envelope of the bundle (from 0.9.0) and returns its path.
  std::string manifest(const std::string& name = "update.json") {
    // The envelope records the bundle as it is at this moment. A later change to the bundle leaves
    // the file as it was, which VerifyCandidate relies on.
    const std::string path = dir_ / name;
    write_file(path, testing_support::make_envelope(bundle_, {"0.9.0"}, key_));
    return path;
  }
};

TEST_F(PackCli, VerifyManifest) {
  const std::string good = manifest();
  // The digest printed after ok is that of the unescaped payload, not of the envelope file around
  // it.
  const std::string payload = nlohmann::json::parse(read_file(good))["payload"].get<std::string>();
  const std::string digest = updates::catalog::hash(payload);
  std::string tampered_text = read_file(good);
  // The first 0.9.0 lies in the payload's fromVersions. Replacing it with text of the same length
  // leaves the JSON well formed and the signature untouched, so just the signed content no longer
  // matches.
  tampered_text.replace(tampered_text.find("0.9.0"), 5, "0.9.1");
  const std::string tampered = dir_ / "tampered.json";
  write_file(tampered, tampered_text);
  // Far above the limit: still the verifier's own verdict, not a read error of the tool.
  const std::string oversized = dir_ / "oversized.json";
  // Spaces alone are not an envelope in any case, so the expected verdict about size also shows
  // that the length is judged before the content is parsed.
  write_file(oversized, std::string(updates::package::kMaxEnvelope + 1'048'576, ' '));

  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Puts the shared options first, the row's own next and the manifest last, as the tool's single
  // operand.
  auto expect = [&](std::string file, std::string product, std::vector<std::string> rest) {
    std::vector<std::string> args = {"verify-manifest", "--public-key", kPublic, "--product-id", product,
                                     "--target", kTarget};
    args.insert(args.end(), rest.begin(), rest.end());
    args.push_back(file);
    return args;
  };
  const std::vector<std::string> matching = {"--channel", "stable", "--current-version", "0.9.0", "--version", "1.0.0"};
  // A verdict goes to standard output with status 1. The tampered row also shows the order of
  // checks: its list now holds 0.9.1 in place of 0.9.0, so the installed 0.9.0 would be
  // unsupported, but the signature is judged first. A wrong product is caught with --standalone
  // too, while channel and installed version matter only without it.
  const std::vector<Row> rows = {
      {"verify", expect(good, kProduct, matching), 0, "ok " + digest + "\n"},
      {"standalone", expect(good, kProduct, {"--standalone"}), 0, "ok " + digest + "\n"},
      {"tampered", expect(tampered, kProduct, matching), 1, "invalid signature\n"},
      {"tampered standalone", expect(tampered, kProduct, {"--standalone"}), 1, "invalid signature\n"},
      {"oversized", expect(oversized, kProduct, {"--standalone"}), 1, "signed document too large\n"},
      {"wrong product", expect(good, "00000000-0000-4000-8000-0000000000ff", matching), 1,
       "UPDATE_IDENTITY_MISMATCH\n"},
      {"wrong product standalone", expect(good, "00000000-0000-4000-8000-0000000000ff", {"--standalone"}), 1,
       "UPDATE_IDENTITY_MISMATCH\n"},
      {"unlisted installed version",
       expect(good, kProduct, {"--channel", "stable", "--current-version", "0.8.0", "--version", "1.0.0"}), 1,
       "UPDATE_BASE_UNSUPPORTED\n"},
      {"beta channel", expect(good, kProduct, {"--channel", "beta", "--current-version", "0.9.0", "--version", "1.0.0"}),
       1, "UPDATE_IDENTITY_MISMATCH\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = pack_tool(row.args);
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_EQ(result.out, row.out);
  }

  // Another key: its identifier differs from the signature's.
  auto other = pack::keygen();
  ASSERT_TRUE(other);
  // The manifest is the good one and only the key is foreign, yet the verdict is the same as for
  // tampered content.
  auto result = pack_tool({"verify-manifest", "--public-key", pack::public_key_text(other->first), "--product-id",
                           kProduct, "--target", kTarget, "--standalone", good});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "invalid signature\n");
  // A public key file serves as well as the key text.
  write_file(dir_ / "demo.pub", "untrusted comment: minisign public key\n" + kPublic + "\n");
  // --public-key takes either the key text or a path. The verdict and the digest must be the same
  // as with the text.
  result = pack_tool({"verify-manifest", "--public-key", dir_ / "demo.pub", "--product-id", kProduct, "--target",
                      kTarget, "--standalone", good});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ok " + digest + "\n");
}

TEST_F(PackCli, VerifyBundle) {
  // On success the tool prints the version found in the bundle, here the 1.0.0 of the default
  // spec.
  auto result = pack_tool({"verify-bundle", "--public-key", kPublic, "--target", kTarget, bundle_});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ok 1.0.0\n");

  TempDir more;
  const std::string refused = more / "Refused.app";
  testing_support::build_bundle(refused, {.refused_by_assessment = true}, key_);
  const std::string changed = more / "Changed.app";
  testing_support::build_bundle(changed, {}, key_);
  // Overwrites a protected file after its size and digest were recorded and signed, so the release
  // file itself still verifies but no longer describes the bundle.
  write_file(changed + "/Contents/Resources/app.asar", "changed after release");
  auto other = pack::keygen();
  ASSERT_TRUE(other);

  struct Row {
    std::string name;
    std::string key;
    std::string bundle;
    std::string out;
  };
  // Each row has one thing wrong and must give its own code, so a caller can tell the causes
  // apart. The foreign key is tried on the intact bundle, where nothing else could be refused.
  const std::vector<Row> rows = {
      {"refused by assessment", kPublic, refused, "UPDATE_APPLE_VERIFICATION_FAILED\n"},
      {"changed protected file", kPublic, changed, "UPDATE_BASE_UNSUPPORTED\n"},
      {"other key", pack::public_key_text(other->first), bundle_, "UPDATE_RELEASE_SIGNATURE_INVALID\n"},
      {"no bundle", kPublic, more / "Missing.app", "UPDATE_RELEASE_UNAVAILABLE\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = pack_tool({"verify-bundle", "--public-key", row.key, "--target", kTarget, row.bundle});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, row.out);
  }
}

TEST_F(PackCli, VerifyCandidate) {
  const std::string good = manifest();
  // The operands are ordered: first the manifest, then the bundle it should describe.
  auto run_candidate = [&](const std::string& product) {
    return pack_tool({"verify-candidate", "--public-key", kPublic, "--product-id", product, "--target", kTarget,
                      good, bundle_});
  };
  auto result = run_candidate(kProduct);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ok\n");

  result = run_candidate("00000000-0000-4000-8000-0000000000ff");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "UPDATE_IDENTITY_MISMATCH\n");

  // The manifest was made before this file appeared and is not made again, so its signature still
  // holds and the extra file is the only disagreement.
  write_file(bundle_ + "/Contents/Resources/extra.txt", "not in the description");
  result = run_candidate(kProduct);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "UPDATE_UNEXPECTED_FILE\n");
}

TEST(PackCliFlow, ReleaseSealDescribeEnvelopeMakeAVerifiableCandidate) {
  TempDir dir;
  const std::string bundle = dir / "Orvandelle.app";
  // Built by hand instead of with build_bundle, so the release and seal files have to come from
  // the tool's own commands. The modes matter as well: the two programs get 0755, which the
  // description records as executable.
  write_file(bundle + "/Contents/Info.plist",
             "<plist><dict><key>CFBundleIdentifier</key><string>com.tolmir.orvandelle</string>"
             "<key>CFBundleExecutable</key><string>Orvandelle</string></dict></plist>\n");
  write_file(bundle + "/Contents/MacOS/Orvandelle", "#!/bin/sh\n", 0755);
  write_file(bundle + "/Contents/Resources/app.asar", "asar");
  write_file(bundle + "/Contents/Resources/core/orvandelle_core.node", "node");
  write_file(bundle + "/Contents/Resources/core/orvandelle-inference", "#!/bin/sh\n", 0755);
  const std::string requirement = "identifier \"com.tolmir.orvandelle\"";
  const std::string release_id = "00000000-0000-4000-8000-000000000abc";

  // Gives an empty string on success and the tool's own output otherwise, so comparing with ""
  // prints the reason when a step fails.
  auto ok = [](const ProcessResult& r) { return r.status == 0 ? std::string() : r.err + r.out; };
  EXPECT_EQ(ok(pack_tool({"keygen", "-W", "-p", dir / "k.pub", "-s", dir / "k.key"})), "");
  auto again = pack_tool({"keygen", "-W", "-p", dir / "k.pub", "-s", dir / "k.key"});
  EXPECT_EQ(again.status, 1) << "an existing key must not be replaced";
  // Only the public half exists beforehand. keygen must then refuse as a whole: a new secret key
  // beside a foreign public file would look like a pair that does not match.
  write_file(dir / "only.pub", "x");
  EXPECT_EQ(pack_tool({"keygen", "-W", "-p", dir / "only.pub", "-s", dir / "only.key"}).status, 1);
  EXPECT_FALSE(exists(dir / "only.key")) << "a refused keygen leaves no half pair";
  // With no paths given, keygen uses its default names in the working directory, so it is run
  // inside the temporary directory.
  EXPECT_EQ(ok(pack_tool({"keygen", "-W"}, {.cwd = dir.path()})), "");
  struct stat st;
  ASSERT_EQ(::stat((dir / "orvandelle.key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(pack::read_secret_key(read_file(dir / "orvandelle.key")));
  EXPECT_TRUE(exists(dir / "orvandelle.pub"));
  const std::string public_key = key_line(read_file(dir / "k.pub"));
  EXPECT_EQ(ok(pack_tool({"sign", "-s", dir / "k.key", "-t", "note", bundle + "/Contents/Info.plist"})), "");
  EXPECT_TRUE(minisign_accepts(public_key, bundle + "/Contents/Info.plist"));
  // The signature was only a trial. Left in place, it would become one more file of the bundle
  // that is released and described below.
  std::filesystem::remove(bundle + "/Contents/Info.plist.minisig");

  // Order matters from here on. release adds its files to the bundle and seal follows; describe
  // comes after both, because a file that appears later would make verify-candidate answer
  // UPDATE_UNEXPECTED_FILE.
  EXPECT_EQ(ok(pack_tool({"release", "--secret-key", dir / "k.key", "--release-id", release_id, "--version", "2.0.0",
                          "--product-id", kProduct, "--requirement", requirement, bundle})),
            "");
  EXPECT_EQ(ok(pack_tool({"seal", "--requirement", requirement, bundle})), "");
  auto bundle_check = pack_tool({"verify-bundle", "--public-key", public_key, "--target", kTarget, bundle});
  EXPECT_EQ(bundle_check.out, "ok 2.0.0\n") << bundle_check.err;

  const std::vector<std::string> describe = {"describe", "--product-id", kProduct, "--version", "2.0.0",
                                             "--release-id", release_id, "--public-key", public_key,
                                             "--from-version", "1.0.0", "--from-version", "1.5.0",
                                             "--archive-url", "https://updates.example.com/u.zip"};
  // args is taken by value, so the shared describe words stay unchanged and can be extended again
  // for each run.
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The description records the archive's size and digest, but archive needs a description to work
  // from. A draft made without --archive breaks the circle: draft, then archive, then a second
  // describe that measures the real archive file.
  EXPECT_EQ(ok(pack_tool(with(describe, {"-o", dir / "draft.json", bundle}))), "");
  EXPECT_EQ(ok(pack_tool({"archive", "--description", dir / "draft.json", "-o", dir / "update.zip", bundle})), "");
  EXPECT_EQ(ok(pack_tool(with(describe, {"--archive", dir / "update.zip", "-o", dir / "description.json", bundle}))),
            "");
  // Uses the final description, not the draft, together with the archive it was measured from.
  EXPECT_EQ(ok(pack_tool({"envelope", "--secret-key", dir / "k.key", "--archive", dir / "update.zip", "-o",
                          dir / "update.json", dir / "description.json"})),
            "");
  auto candidate = pack_tool({"verify-candidate", "--public-key", public_key, "--product-id", kProduct, "--target",
                              kTarget, dir / "update.json", bundle});
  EXPECT_EQ(candidate.status, 0) << candidate.err;
  EXPECT_EQ(candidate.out, "ok\n");
  // 1.5.0 is the second --from-version, so each listed version has to be accepted and not just the
  // first.
  auto manifest = pack_tool({"verify-manifest", "--public-key", public_key, "--product-id", kProduct, "--target",
                             kTarget, "--channel", "stable", "--current-version", "1.5.0", "--version", "2.0.0",
                             dir / "update.json"});
  EXPECT_EQ(manifest.status, 0) << manifest.err;
  // The digest is that of the description file as written, so the envelope carries the file's
  // bytes without adding or dropping any.
  EXPECT_EQ(manifest.out, "ok " + updates::catalog::hash(read_file(dir / "description.json")) + "\n");
  // describe prints to standard output without -o.
  auto printed = pack_tool(with(describe, {"--archive", dir / "update.zip", bundle}));
  // Equal bytes also show that describing the same bundle and archive twice gives the same text.
  EXPECT_EQ(printed.out, read_file(dir / "description.json"));
}

// A usage error prints the usage, then one line naming what was wrong, and exits 2.
TEST(PackCliUsage, MalformedCommandLinesExitTwo) {
  TempDir dir;
  // A file that exists but is no bundle, key or envelope. Rows that name it still expect status 2,
  // so the command line is judged before any operand's content.
  const std::string file = dir / "file";
  write_file(file, "x");
  const std::vector<std::string> describe = {"describe", "--product-id", kProduct, "--version", "1.0.0",
                                             "--release-id", "x", "--public-key", kPublic, "--from-version", "0.1.0",
                                             "--archive-url", "https://e.com/u.zip"};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // Where several things are wrong, the expected message fixes what is named. verify-manifest with
  // none of its three version options names only --channel, while release lists both missing
  // options in one message. envelope with just a file asks for --archive and does not mention
  // --secret-key. An option that is no longer taken gets advice of its own instead of being called
  // unknown.
  const std::vector<Row> rows = {
      {{}, "missing COMMAND"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"verify-bundle", "--public-key", kPublic, "--target"}, "missing the value of --target"},
      {{"verify-bundle", "--public-key", kPublic, "--target", kTarget}, "verify-bundle takes one BUNDLE, got 0"},
      {{"verify-bundle", "--public-key", kPublic, "--target", kTarget, file, file},
       "verify-bundle takes one BUNDLE, got 2"},
      {{"verify-bundle", "--public-key", kPublic, "--target", kTarget, "--x", file},
       "unknown option --x for verify-bundle"},
      {{"verify-bundle", "--target", kTarget, file}, "missing --public-key"},
      {{"verify-bundle", "--public-key", kPublic, "--target", kTarget, "--target", kTarget, file},
       "--target given more than once"},
      {{"verify-manifest", "--public-key", kPublic, "--product-id", kProduct, "--target", kTarget, file},
       "missing --channel (or --standalone)"},
      {{"verify-manifest", "--public-key", kPublic, "--product-id", kProduct, "--target", kTarget, "--standalone",
        "--channel", "stable", file},
       "--channel cannot be given with --standalone"},
      {{"verify-manifest", "--public-key", kPublic, "--product-id", kProduct, "--target", kTarget, "--channel",
        "stable", "--current-version", "1.0.0", file},
       "missing --version (or --standalone)"},
      {{"verify-candidate", "--public-key", kPublic, "--product-id", kProduct, "--target", kTarget, file},
       "verify-candidate takes two operands, MANIFEST CANDIDATE, got 1"},
      {with(describe, {"--archive-size", "1", "--archive-sha256", std::string(64, '0'), file}),
       "--archive-size is no longer taken: give --archive ARCHIVE_FILE, whose real size and digest describe records "
       "(without it, describe writes a draft only archive takes)"},
      {with(describe, {"--foo", file}), "unknown option --foo for describe"},
      {with(describe, {file, file}), "describe takes one BUNDLE, got 2"},
      {{"describe", "--product-id", kProduct, "--release-id", "x", "--public-key", kPublic, "--from-version", "0.1.0",
        "--archive-url", "https://e.com/u.zip", file},
       "missing --version"},
      {{"describe", "--product-id", kProduct, "--version", "1.0.0", "--release-id", "x", "--public-key", kPublic,
        "--archive-url", "https://e.com/u.zip", file},
       "missing --from-version or --old-bundle"},
      // An empty variable before an option: the option is named, and the next one is not its value.
      {{"release", "--release-id", "--version", "1.0.0", "--product-id", kProduct, "--requirement", "r", file},
       "missing the value of --release-id (the next word, --version, is an option; write --release-id=VALUE for a "
       "value that starts with -)"},
      {{"envelope", "--archive", file}, "envelope takes one DESCRIPTION_FILE, got 0"},
      {{"envelope", file}, "missing --archive"},
      {{"ship", "--product-id", kProduct, "--version", "1.0.0", "--release-id", "x", "--archive-url", "https://e.com/u",
        "-o", file, file},
       "missing --old-bundle"},
      {{"ship", "--product-id", kProduct, "--version", "1.0.0", "--release-id", "x", "--archive-url", "https://e.com/u",
        "--old-bundle", file, "--released", "--requirement", "r", "-o", file, file},
       "--requirement cannot be given with --released"},
      {{"verify-release", "--public-key", kPublic, "--product-id", kProduct, file, file},
       "verify-release takes the operands ENVELOPE ARCHIVE OLD_BUNDLE..., got 2"},
      {{"release", "--secret-key", file, "--product-id", kProduct, "--requirement", "r", file},
       "missing --release-id, --version"},
      {{"keygen", "extra"}, "keygen takes no operands, got 1"},
      {{"keygen", "-W", "--password-file", file}, "--password-file cannot be given with -W"},
      {{"sign", "--password-file"}, "missing the value of --password-file"},
      {{"sign"}, "sign takes one FILE, got 0"},
      {{"seal", file}, "missing --requirement"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // keygen writes into its working directory by default, so running in dir keeps a stray key
    // pair out of the directory the tests are started from.
    auto result = pack_tool(row.args, {.cwd = dir.path()});
    EXPECT_EQ(result.status, 2);
    // Nothing may reach standard output, where a caller expects a verdict or a description.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("usage:")) << result.err;
    // The line feed in front of the tool's name makes the message a line of its own, and ends_with
    // makes it the last one.
    EXPECT_TRUE(result.err.ends_with("\norvandelle-pack: " + row.message + "\n")) << result.err;
  }
}

// --help prints the usage on standard output and exits 0, whatever else the command line holds: the
// whole tool's with every command, or one command's with its options.
TEST(PackCliUsage, HelpPrintsTheUsageAndExitsZero) {
  struct Row {
    std::vector<std::string> args;
    std::string starts;                      // the first line
    std::vector<std::string> holds;          // somewhere in it
    std::vector<std::string> never_holds;
  };
  // The trailing space after a command name makes the match end at that name, with its arguments
  // following. uuid takes none and so stands without it.
  const std::vector<std::string> every_command = {
      "orvandelle-pack keygen ", "orvandelle-pack sign ", "orvandelle-pack release ", "orvandelle-pack seal ",
      "orvandelle-pack describe ", "orvandelle-pack archive ", "orvandelle-pack envelope ",
      "orvandelle-pack verify-manifest ", "orvandelle-pack verify-bundle ", "orvandelle-pack verify-candidate ",
      "orvandelle-pack ship ", "orvandelle-pack verify-release ", "orvandelle-pack uuid", "COMMAND --help",
      "--version"};
  // Rows for a single command also list what must be absent: another command's name there would
  // mean that the whole usage was printed. --archive-size must not appear in describe's help,
  // although the parser still knows the word well enough to explain what replaced it.
  const std::vector<Row> rows = {
      {{"--help"}, "usage:\n", every_command, {}},
      {{"-h"}, "usage:\n", every_command, {}},
      {{"--help", "frobnicate"}, "usage:\n", every_command, {}},
      {{"describe", "--help"}, "usage: orvandelle-pack describe --product-id P", {"--old-bundle OLD", "\n  -o FILE "},
       {"keygen"}},
      // Help wins over what is missing or wrong around it.
      {{"describe", "--version", "1.0.0", "-h", "--frobnicate"}, "usage: orvandelle-pack describe ",
       {"--archive ARCHIVE_FILE"}, {"keygen", "--archive-size"}},
      {{"ship", "--help"}, "usage: orvandelle-pack ship ", {"--old-bundle OLD", "--password-file FILE", "--released"},
       {"keygen"}},
      {{"verify-candidate", "-h"}, "usage: orvandelle-pack verify-candidate ", {"MANIFEST CANDIDATE"}, {"describe"}},
      {{"keygen", "--help"}, "usage: orvandelle-pack keygen ", {"-p PUBFILE", "0600", "-W", "--password-file F"},
       {"verify"}},
      {{"envelope", "--help"}, "usage: orvandelle-pack envelope ", {"--password-file F"}, {"keygen"}},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto result = pack_tool(row.args);
    EXPECT_EQ(result.status, 0);
    // Help that was asked for is a result and not an error, so standard error stays empty even
    // with an unknown option beside it.
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with(row.starts)) << result.out;
    for (const auto& text : row.holds) EXPECT_NE(result.out.find(text), std::string::npos) << text;
    for (const auto& text : row.never_holds) EXPECT_EQ(result.out.find(text), std::string::npos) << text;
  }
}

// A value that starts with "-" is given attached to its option, never as the next word (where it reads
// as an option: "-t -h" asks for help).
TEST(PackCliUsage, AValueThatLooksLikeHelpIsAValue) {
  TempDir dir;
  write_file(dir / "data", "signed bytes\n");
  // Tries both attached forms, the long one with = and the short one with the value directly
  // behind the letter.
  for (const std::vector<std::string>& comment : {std::vector<std::string>{"--trusted-comment=-h"},
                                                  std::vector<std::string>{"-t-h"}}) {
    SCOPED_TRACE(comment.front());
    // --force is needed from the second round on, because data.minisig from the first is still
    // there.
    std::vector<std::string> args = {"sign", "--force", "-s", testing_support::signing_key_path()};
    args.insert(args.end(), comment.begin(), comment.end());
    args.push_back(dir / "data");
    auto result = pack_tool(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    auto signature = updates::minisign::decode_signature(read_file(dir / "data.minisig"));
    ASSERT_TRUE(signature);
    // Shows that -h was taken as the comment; had it been read as a request for help, no signature
    // would have been written.
    EXPECT_EQ(signature->trusted_comment, "-h");
    EXPECT_TRUE(our_verifier_accepts(kPublic, read_file(dir / "data.minisig"), "signed bytes\n"));
  }
  // Without --force the signature is not replaced.
  auto again = pack_tool({"sign", "-s", testing_support::signing_key_path(), "-t", "x", dir / "data"});
  // An existing signature is a refusal (1), not a usage error (2), since the command line itself
  // is well formed.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("(--force replaces it)"), std::string::npos) << again.err;
}

TEST(PackCliUsage, VersionAndUuid) {
  auto version = pack_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("orvandelle-pack ")) << version.out;
  auto first = pack_tool({"uuid"});
  auto second = pack_tool({"uuid"});
  ASSERT_EQ(first.status, 0);
  // A UUID is 36 characters of text, and the line feed makes 37.
  EXPECT_EQ(first.out.size(), 37u);
  // The groups before the third take 8 + 1 + 4 + 1 = 14 characters, so index 14 is the first digit
  // of the third group, the UUID's version. 4 marks a random one, which is why two runs must
  // differ.
  EXPECT_EQ(first.out[14], '4');
  EXPECT_NE(first.out, second.out);
}

}  // namespace
