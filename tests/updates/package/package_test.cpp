
/*
 * Exercises an update description in three stages: decoding its JSON text strictly, validating the
 * decoded value against what the caller expects, and accepting it from a signed envelope. Decoding
 * tests edit the serialised text, because repeated members or odd number spellings can't be built
 * from a parsed value. Validation tests instead change one known-good JSON value and its matching
 * arguments, then compare the outcome with "ok" or the text of an error code. Many rows carry two
 * faults at once and so pin the order of the checks, not just their presence. The envelope tests
 * sign real payloads with the minisign program in a temporary folder and expect the digest to be
 * the SHA-256 of the payload bytes.
 */
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/outcomes.h"
#include "support/sample_description.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/package/description.h"
#include "updates/package/verified_package.h"

namespace {

using testing_support::outcome;
using testing_support::text;

using updates::Code;
using updates::package::Description;
using updates::package::Directory;
using updates::package::Entry;
using updates::package::File;
using updates::package::Symlink;
using updates::package::TrustAnchor;
using updates::package::VerifiedPackage;
using sample_description::Json;

const std::string kProduct(updates::build::kProductId);
// Has the accepted form of a hash: 64 hex digits in lower case. No content with this hash is
// needed, because decoding and validation look at the form alone.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A well-formed UUID, so rows that use it fail because the product differs and not because the
// text is malformed.
const std::string kOtherUuid = "00000000-0000-4000-8000-000000000009";

// The defaults give an ordinary file of 10 bytes that is neither reused nor executable. The two
// flags are adjacent bools in the order reuse, executable, so a swapped pair would still compile.
Json file(const std::string& path, std::uint64_t size = 10, bool reuse = false, bool executable = false) {
  return sample_description::file(path, size, kHash, reuse, executable);
}
Json dir(const std::string& path) { return sample_description::directory(path); }
// The target is the raw link text, read relative to the folder that holds the link: "Contents/R"
// with target "Resources" leads to "Contents/Resources".
Json link(const std::string& path, const std::string& target) { return sample_description::link(path, target); }

// The smallest complete darwin-arm64 description: the release files, the main executable and their
// directories.
Json valid_description() {
  // Other tests rely on details of this list. It has 8 entries, its executable is at index 3, and
  // its file sizes sum to 10 + 100 + 10 + 10 + 10 = 140, which the size-limit rows subtract.
  // Adding, moving or resizing an entry means updating those numbers too.
  return sample_description::description(
      kProduct,
      {dir("Contents"), file("Contents/Info.plist"), dir("Contents/MacOS"),
       file("Contents/MacOS/Orvandelle", 100, false, true), dir("Contents/Resources"),
       file("Contents/Resources/app.asar"), file("Contents/Resources/release-integrity.json"),
       file("Contents/Resources/release-integrity.json.minisig")},
      Json::array(), kHash);
}

// The same for win32-x64, which has no "Contents" root and allows no links.
Json valid_windows_description() {
  // Identity members, archive and base versions stay as in the darwin sample. Just the target and
  // the whole files list are replaced, so the two samples can't drift apart elsewhere.
  Json j = valid_description();
  j["target"] = "win32-x64";
  // The executable sits at the top level and therefore needs no directory entry, while "resources"
  // must be listed as the parent of the three release files.
  j["files"] = {dir("resources"), file("resources/app.asar"), file("resources/release-integrity.json"),
                file("resources/release-integrity.json.minisig"), file("Orvandelle.exe", 100, false, true)};
  return j;
}

void add(Json& j, Json entry) { j["files"].push_back(std::move(entry)); }

// Removes the entry with `path` from the files list.
void drop(Json& j, const std::string& path) {
  // Rebuilding the list keeps the order of the remaining entries, which matters because validation
  // reports faults in list order. A path that isn't present leaves the list as it was.
  Json kept = Json::array();
  for (auto& e : j["files"]) {
    if (e["path"] != path) kept.push_back(e);
  }
  j["files"] = kept;
}

// Replaces the only occurrence of `from` in `text`.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  // Both expectations guard the tables: if the sample text changes so that a pattern vanishes or
  // becomes ambiguous, the row fails here instead of quietly testing unedited text. When nothing
  // is found, at + 1 wraps round to 0 and the second search finds nothing either, so one message
  // appears, and the text comes back unchanged.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Turning success and failure into one string lets a table hold its expected outcome in a single
// column and makes a mismatch print the code actually returned. This overload serves results
// without a value and is preferred over the template below.
std::string result_text(const updates::Result<void>& r) { return r ? "ok" : std::string(r.error().text()); }
template <typename T>
std::string result_text(const updates::Result<T>& r) {
  return r ? "ok" : std::string(r.error().text());
}

// ---- Decoding ------------------------------------------------------------------------------------

TEST(DescriptionDecode, ReadsEveryMember) {
  // The link is appended after the 8 sample entries, so it lands at index 8 and the count becomes
  // 9. The indices checked below hold because decoding keeps the list order.
  Json j = valid_description();
  add(j, link("Contents/Current", "Resources"));
  j["removals"] = {"Contents/Old.txt"};
  auto d = Description::decode(j.dump());
  // This has to be an ASSERT: the lines below dereference the result, which is not allowed when
  // decoding failed.
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->schema, 1u);
  EXPECT_EQ(d->productId, kProduct);
  EXPECT_EQ(d->target, "darwin-arm64");
  EXPECT_EQ(d->channel, "stable");
  EXPECT_EQ(d->fromVersions, (std::vector<std::string>{"1.4.0", "1.4.1"}));
  EXPECT_EQ(d->version, "1.5.0");
  EXPECT_EQ(d->releaseId, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(d->archive.url, "https://updates.example.com/1.5.0/update.zip");
  EXPECT_EQ(d->archive.size, 52311u);
  EXPECT_EQ(d->archive.sha256, kHash);
  ASSERT_EQ(d->files.size(), 9u);
  // The variant's alternative is asserted before std::get, which would otherwise throw
  // std::bad_variant_access and hide which entry was wrong.
  ASSERT_TRUE(std::holds_alternative<Directory>(d->files[0]));
  EXPECT_EQ(std::get<Directory>(d->files[0]).path, "Contents");
  ASSERT_TRUE(std::holds_alternative<File>(d->files[3]));
  const auto& exe = std::get<File>(d->files[3]);
  EXPECT_EQ(exe.path, "Contents/MacOS/Orvandelle");
  EXPECT_EQ(exe.size, 100u);
  EXPECT_EQ(exe.sha256, kHash);
  EXPECT_TRUE(exe.executable);
  EXPECT_FALSE(exe.reuse);
  ASSERT_TRUE(std::holds_alternative<Symlink>(d->files[8]));
  EXPECT_EQ(std::get<Symlink>(d->files[8]).target, "Resources");
  EXPECT_EQ(updates::package::entry_path(d->files[8]), "Contents/Current");
  EXPECT_EQ(d->removals, (std::vector<std::string>{"Contents/Old.txt"}));
}

TEST(DescriptionDecode, MemberOrderIsFree) {
  // "kind" last, and the description's members in reverse order.
  Json j = valid_description();
  // With "kind" last, a decoder reading from front to back meets the other members before it knows
  // which type of entry they belong to. It therefore has to hold them until the kind is known, and
  // still reject the ones that don't fit.
  j["files"].push_back(Json{{"path", "Contents/Late"}, {"kind", "directory"}});
  j["files"].push_back(Json{{"target", "Late"}, {"path", "Contents/L"}, {"kind", "symlink"}});
  j["files"].push_back(Json{{"reuse", true},
                            {"executable", false},
                            {"sha256", kHash},
                            {"size", 7},
                            {"path", "Contents/Late/f"},
                            {"kind", "file"}});
  Json reversed = Json::object();
  // Reverses just the outermost members; the objects inside, such as the archive, keep their own
  // order.
  for (auto it = j.rbegin(); it != j.rend(); ++it) reversed[it.key()] = it.value();
  auto d = Description::decode(reversed.dump());
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->files.size(), 11u);
  EXPECT_EQ(std::get<Directory>(d->files[8]).path, "Contents/Late");
  EXPECT_EQ(std::get<Symlink>(d->files[9]).target, "Late");
  const auto& f = std::get<File>(d->files[10]);
  EXPECT_EQ(f.size, 7u);
  EXPECT_TRUE(f.reuse);
  // The three added entries are chosen to be valid together: "Contents/Late" is the listed parent
  // of "Contents/Late/f" and also the target that the link "Contents/L" resolves to.
  EXPECT_TRUE(d->validate(kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0")) << "still a valid description";
}

TEST(DescriptionDecode, StrictTable) {
  // The rows patch this text, so they depend on how the sample is serialised: compact, with
  // "schema" as its first member. A change in either makes replace_once fail the affected rows.
  const std::string base = valid_description().dump();
  const std::string plist = file("Contents/Info.plist").dump();
  const std::string macos = dir("Contents/MacOS").dump();
  // Swaps the complete "Contents/MacOS" directory entry for arbitrary text. The closing quote in
  // the pattern keeps it from matching the executable's longer path.
  auto with_entry = [&](const std::string& entry_text) { return replace_once(base, macos, entry_text); };
  // Edits inside the Info.plist entry first and then puts the edited entry back into the full
  // text. A direct replacement would be ambiguous, since "size":10 also occurs in the other
  // release files and as the start of "size":100.
  auto with_plist_member = [&](const std::string& from, const std::string& to) {
    return replace_once(base, plist, replace_once(plist, from, to));
  };
  // Takes the JSON by value, so erasing a member leaves the caller's copy alone.
  auto without = [](Json j, const std::string& member) {
    j.erase(member);
    return j.dump();
  };

  struct Row {
    std::string label;
    std::string text;
    bool ok;
  };
  // Decoding judges shape and not meaning: the schema 4294967295 and a path with an escaped NUL
  // are accepted here and left to validation. Integers must be plain digits within their type, so
  // 4294967295 (2^32 - 1) fits the schema and 4294967296 doesn't, while 18446744073709551615 (2^64
  // - 1) is the largest size. Spellings such as 1.0, 1e3 and -0 fail although their values would
  // fit. Members must match the entry's kind exactly: none missing, none extra, none repeated.
  // After the closing brace white space alone may follow, so a raw NUL is an error.
  const std::vector<Row> rows = {
      {"valid", base, true},
      {"trailing white space", base + " \t\r\n ", true},
      {"leading white space", "\n " + base, true},
      {"missing removals", without(valid_description(), "removals"), false},
      {"missing schema", without(valid_description(), "schema"), false},
      {"missing archive", without(valid_description(), "archive"), false},
      {"extra comment", replace_once(base, "{\"schema\"", "{\"comment\":\"x\",\"schema\""), false},
      {"repeated member", replace_once(base, "{\"schema\":1", "{\"schema\":1,\"schema\":1"), false},
      {"repeated version", replace_once(base, "\"version\":\"1.5.0\"", "\"version\":\"1.5.0\",\"version\":\"1.5.0\""),
       false},
      {"trailing garbage", base + "x", false},
      {"trailing second object", base + "{}", false},
      {"trailing NUL", base + std::string(1, '\0'), false},
      {"garbage after a NUL", base + std::string(1, '\0') + "garbage", false},
      {"escaped NUL in a string is text", replace_once(base, "Contents/Info.plist", "Contents/Info\\u0000.plist"),
       true},
      {"empty text", "", false},
      {"empty object", "{}", false},
      {"top-level array", "[" + base + "]", false},
      {"top-level string", "\"x\"", false},
      {"schema at u32 max", replace_once(base, "\"schema\":1", "\"schema\":4294967295"), true},
      {"schema above u32", replace_once(base, "\"schema\":1", "\"schema\":4294967296"), false},
      {"schema as string", replace_once(base, "\"schema\":1", "\"schema\":\"1\""), false},
      {"schema negative", replace_once(base, "\"schema\":1", "\"schema\":-1"), false},
      {"schema fraction", replace_once(base, "\"schema\":1", "\"schema\":1.0"), false},
      {"productId null", replace_once(base, "\"productId\":\"" + kProduct + "\"", "\"productId\":null"), false},
      {"fromVersions as object", replace_once(base, "[\"1.4.0\",\"1.4.1\"]", "{\"a\":\"1.4.0\"}"), false},
      {"fromVersions with number", replace_once(base, "[\"1.4.0\",\"1.4.1\"]", "[\"1.4.0\",1]"), false},
      {"fromVersions nested array", replace_once(base, "[\"1.4.0\",\"1.4.1\"]", "[[\"1.4.0\"]]"), false},
      {"fromVersions as string", replace_once(base, "[\"1.4.0\",\"1.4.1\"]", "\"1.4.0\""), false},
      {"removals null", replace_once(base, "\"removals\":[]", "\"removals\":null"), false},
      {"removals with object", replace_once(base, "\"removals\":[]", "\"removals\":[{}]"), false},
      {"archive as array", replace_once(base, "\"archive\":{", "\"archive\":[{"), false},
      {"archive extra member", replace_once(base, "\"size\":52311", "\"size\":52311,\"mirror\":\"x\""), false},
      {"archive missing sha256", replace_once(base, ",\"sha256\":\"" + kHash + "\"},\"files\"", "},\"files\""),
       false},
      {"archive size negative", replace_once(base, "\"size\":52311", "\"size\":-1"), false},
      {"archive size exponent", replace_once(base, "\"size\":52311", "\"size\":5e4"), false},
      {"archive size u64 max", replace_once(base, "\"size\":52311", "\"size\":18446744073709551615"), true},
      {"archive size above u64", replace_once(base, "\"size\":52311", "\"size\":18446744073709551616"), false},
      {"files element string", with_entry("\"Contents/MacOS\""), false},
      {"files element array", with_entry("[]"), false},
      {"files as object", replace_once(base, "\"files\":[", "\"files\":{\"x\":["), false},
      {"file size -1", with_plist_member("\"size\":10", "\"size\":-1"), false},
      {"file size -0", with_plist_member("\"size\":10", "\"size\":-0"), false},
      {"file size 1.0", with_plist_member("\"size\":10", "\"size\":1.0"), false},
      {"file size 1e3", with_plist_member("\"size\":10", "\"size\":1e3"), false},
      {"file size 2^64", with_plist_member("\"size\":10", "\"size\":18446744073709551616"), false},
      {"file size as string", with_plist_member("\"size\":10", "\"size\":\"10\""), false},
      {"file size u64 max", with_plist_member("\"size\":10", "\"size\":18446744073709551615"), true},
      {"file size leading plus", with_plist_member("\"size\":10", "\"size\":+10"), false},
      {"file size leading zero", with_plist_member("\"size\":10", "\"size\":010"), false},
      {"executable as string", with_plist_member("\"executable\":false", "\"executable\":\"true\""), false},
      {"executable as number", with_plist_member("\"executable\":false", "\"executable\":1"), false},
      {"reuse null", with_plist_member("\"reuse\":false", "\"reuse\":null"), false},
      {"file missing reuse", with_plist_member(",\"reuse\":false", ""), false},
      {"file missing sha256", with_plist_member(",\"sha256\":\"" + kHash + "\"", ""), false},
      {"file with target", with_plist_member("\"reuse\":false", "\"reuse\":false,\"target\":\"x\""), false},
      {"file with undeclared mode", with_plist_member("\"reuse\":false", "\"reuse\":false,\"mode\":420"), false},
      {"file repeated path", with_plist_member("\"reuse\":false", "\"reuse\":false,\"path\":\"Contents/Other\""),
       false},
      {"file path as number", with_plist_member("\"path\":\"Contents/Info.plist\"", "\"path\":5"), false},
      {"directory with size", with_entry(R"({"kind":"directory","path":"Contents/MacOS","size":1})"), false},
      {"directory with target", with_entry(R"({"kind":"directory","path":"Contents/MacOS","target":"x"})"), false},
      {"directory with reuse", with_entry(R"({"path":"Contents/MacOS","reuse":false,"kind":"directory"})"), false},
      {"directory without path", with_entry(R"({"kind":"directory"})"), false},
      {"kind last", with_entry(R"({"path":"Contents/MacOS","kind":"directory"})"), true},
      {"kind missing", with_entry(R"({"path":"Contents/MacOS"})"), false},
      {"kind unknown", with_entry(R"({"kind":"fifo","path":"Contents/MacOS"})"), false},
      {"kind upper case", with_entry(R"({"kind":"Directory","path":"Contents/MacOS"})"), false},
      {"kind as number", with_entry(R"({"kind":1,"path":"Contents/MacOS"})"), false},
      {"kind repeated", with_entry(R"({"kind":"directory","kind":"directory","path":"Contents/MacOS"})"), false},
      {"symlink without target", with_entry(R"({"kind":"symlink","path":"Contents/MacOS"})"), false},
      {"symlink with size", with_entry(R"({"kind":"symlink","path":"Contents/MacOS","target":"x","size":1})"),
       false},
      {"symlink target null", with_entry(R"({"kind":"symlink","path":"Contents/MacOS","target":null})"), false},
      {"invalid UTF-8 in a path", with_entry("{\"kind\":\"directory\",\"path\":\"Contents/\xff\"}"), false},
      {"unterminated", base.substr(0, base.size() - 1), false},
  };
  for (const auto& row : rows) {
    // Adds the label to failure messages, without which a failing row could not be told from its
    // neighbours.
    SCOPED_TRACE(row.label);
    const auto d = Description::decode(row.text);
    // Malformed input yields the same code whatever the fault, so the table tells just acceptance
    // from rejection.
    EXPECT_EQ(result_text(d), row.ok ? "ok" : text(Code::MANIFEST_INVALID));
  }
}

TEST(DescriptionDecode, KeepsIntegerLimits) {
  const std::string base = valid_description().dump();
  // The strict table shows that the limits are accepted; this shows that they also arrive
  // unchanged. A decoder that went through a double would fail, because 2^64 - 1 isn't
  // representable there and rounds to 2^64.
  auto d = Description::decode(
      replace_once(replace_once(base, "\"schema\":1", "\"schema\":4294967295"), "\"size\":52311",
                   "\"size\":18446744073709551615"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->schema, 4294967295u);
  EXPECT_EQ(d->archive.size, UINT64_MAX);
}

// ---- Validation ----------------------------------------------------------------------------------

struct Args {
  // The defaults agree with valid_description(): the same product, target, channel and version,
  // and a current version that its fromVersions lists. A row thus overrides just the field it is
  // about.
  std::string product = kProduct;
  std::string target = "darwin-arm64";
  std::string channel = "stable";
  std::string current = "1.4.0";
  std::string version = "1.5.0";
};

std::string validate_json(const Json& j, const Args& a) {
  const auto d = Description::decode(j.dump());
  // The prefix keeps a decoding failure from passing as a validation result. A row whose change
  // breaks the shape of the document shows "decode: ..." and can't match an expected code by
  // accident.
  if (!d) return "decode: " + std::string(d.error().text());
  return result_text(d->validate(a.product, a.target, a.channel, a.current, a.version));
}

struct ValidateRow {
  std::string label;
  // Gets both the document and the arguments, because some faults show up only when both sides are
  // changed alike. If just one side held an unknown channel, for example, the plain comparison
  // would already fail.
  std::function<void(Json&, Args&)> change;
  std::string expected;  // "ok" or the code text
};

void run_rows(const std::vector<ValidateRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The document and the arguments are built anew for each row, so a change can't leak into the
    // next one and rows may be reordered freely.
    Json j = valid_description();
    Args a;
    row.change(j, a);
    EXPECT_EQ(validate_json(j, a), row.expected);
  }
}

// These outcomes are shared by several tests; codes that matter to a single test are spelled out
// there.
const std::string kOk = "ok";
const std::string kIdentity = text(Code::IDENTITY_MISMATCH);
const std::string kInvalidVersion = text(Code::INVALID_VERSION);

TEST(DescriptionValidate, Identity) {
  // The product is compared as exact text, so a change of case on one side is a mismatch. The
  // releaseId has nothing to be compared with and is checked for form alone. Four forms pass:
  // hyphenated, hyphenated in braces, hyphenated after "urn:uuid:", and 32 bare digits. They don't
  // combine, so braces or the URN prefix around 32 bare digits fail.
  run_rows({
      {"valid", [](Json&, Args&) {}, kOk},
      {"schema 2", [](Json& j, Args&) { j["schema"] = 2; }, kIdentity},
      {"schema 0", [](Json& j, Args&) { j["schema"] = 0; }, kIdentity},
      {"other product", [](Json&, Args& a) { a.product = kOtherUuid; }, kIdentity},
      {"product in upper case", [](Json& j, Args&) { j["productId"] = "0F4A7C2E-9B1D-4E63-8A5F-2D7C9E1B3A60"; },
       kIdentity},
      {"product equal but not a UUID",
       [](Json& j, Args& a) {
         // The two sides agree here, so the comparison passes and the failure must come from the
         // check that the product is a UUID.
         j["productId"] = "orvandelle";
         a.product = "orvandelle";
       },
       kIdentity},
      {"product matching in upper case",
       [](Json& j, Args& a) {
         // The counterpart of the one-sided row above: upper-case digits are valid in a UUID, so
         // identical upper-case text on both sides is accepted.
         j["productId"] = "0F4A7C2E-9B1D-4E63-8A5F-2D7C9E1B3A60";
         a.product = "0F4A7C2E-9B1D-4E63-8A5F-2D7C9E1B3A60";
       },
       kOk},
      {"target other than the argument", [](Json&, Args& a) { a.target = "win32-x64"; }, kIdentity},
      {"unknown target on both sides",
       [](Json& j, Args& a) {
         // Agreement between document and caller isn't enough; the target must also be one the
         // validator knows. The unknown channel below follows the same rule.
         j["target"] = "linux-x64";
         a.target = "linux-x64";
       },
       kIdentity},
      {"channel other than the argument", [](Json&, Args& a) { a.channel = "beta"; }, kIdentity},
      {"unknown channel on both sides",
       [](Json& j, Args& a) {
         j["channel"] = "nightly";
         a.channel = "nightly";
       },
       kIdentity},
      {"version other than the argument", [](Json&, Args& a) { a.version = "1.5.1"; }, kIdentity},
      {"releaseId not a UUID", [](Json& j, Args&) { j["releaseId"] = "release-1"; }, kIdentity},
      {"releaseId upper case", [](Json& j, Args&) { j["releaseId"] = "ABCDEF00-0000-4000-8000-00000000000A"; }, kOk},
      {"releaseId in braces", [](Json& j, Args&) { j["releaseId"] = "{abcdef00-0000-4000-8000-00000000000a}"; }, kOk},
      {"releaseId as URN", [](Json& j, Args&) { j["releaseId"] = "urn:uuid:abcdef00-0000-4000-8000-00000000000a"; },
       kOk},
      {"releaseId 32 digits", [](Json& j, Args&) { j["releaseId"] = "ABCDEF0000004000800000000000000a"; }, kOk},
      {"releaseId 31 digits", [](Json& j, Args&) { j["releaseId"] = "abcdef0000004000800000000000000"; }, kIdentity},
      {"releaseId with a non-hex digit",
       [](Json& j, Args&) { j["releaseId"] = "abcdef00-0000-4000-8000-00000000000g"; }, kIdentity},
      {"releaseId hyphens misplaced", [](Json& j, Args&) { j["releaseId"] = "abcdef0-00000-4000-8000-00000000000a"; },
       kIdentity},
      {"releaseId one brace", [](Json& j, Args&) { j["releaseId"] = "{abcdef00-0000-4000-8000-00000000000a"; },
       kIdentity},
      {"releaseId URN of 32 digits", [](Json& j, Args&) { j["releaseId"] = "urn:uuid:abcdef0000004000800000000000000a"; },
       kIdentity},
      {"releaseId braces around 32 digits",
       [](Json& j, Args&) { j["releaseId"] = "{abcdef0000004000800000000000000a}"; }, kIdentity},
      {"releaseId empty", [](Json& j, Args&) { j["releaseId"] = ""; }, kIdentity},
      {"version not a version",
       [](Json& j, Args& a) {
         // The text is equal on both sides, so the identity comparison passes and "1.5" fails as a
         // version, with its own code.
         j["version"] = "1.5";
         a.version = "1.5";
       },
       kInvalidVersion},
      {"current version not a version", [](Json&, Args& a) { a.current = "1.4"; }, kInvalidVersion},
      {"current version equal to the version",
       [](Json& j, Args& a) {
         // The current version is listed here as well, which shows the order: not being an upgrade
         // is reported as an identity mismatch before fromVersions is examined. Were the list
         // looked at first, its entry equal to the version would give BASE_INVALID.
         j["fromVersions"] = {"1.5.0"};
         a.current = "1.5.0";
       },
       kIdentity},
      {"current version above the version", [](Json&, Args& a) { a.current = "1.6.0"; }, kIdentity},
      {"beta version on stable",
       [](Json& j, Args& a) {
         // The base list is reduced to 1.4.0, which is below 1.5.0-beta.2 and also the current
         // version, so the channel is the one thing that doesn't fit.
         j["version"] = "1.5.0-beta.2";
         a.version = "1.5.0-beta.2";
         j["fromVersions"] = {"1.4.0"};
       },
       kIdentity},
      {"beta version on beta",
       [](Json& j, Args& a) {
         // Pre-release numbers take part in the ordering: beta.1 is below beta.2, so this is a
         // genuine upgrade from a listed base version.
         j["version"] = "1.5.0-beta.2";
         a.version = "1.5.0-beta.2";
         j["channel"] = "beta";
         a.channel = "beta";
         j["fromVersions"] = {"1.5.0-beta.1"};
         a.current = "1.5.0-beta.1";
       },
       kOk},
      {"plain version on beta",
       [](Json& j, Args& a) {
         // The rule works in both directions: the stable channel refuses a beta version, and the
         // beta channel refuses a plain one.
         j["channel"] = "beta";
         a.channel = "beta";
       },
       kIdentity},
      {"identity checked before the files", [](Json& j, Args&) {
         // Two faults at once: an empty files list alone would give FILES_INVALID, so getting the
         // identity code proves that identity is checked first.
         j["schema"] = 2;
         j["files"] = Json::array();
       },
       kIdentity},
  });
}

TEST(DescriptionValidate, BaseVersions) {
  const std::string kBase = text(Code::BASE_INVALID);
  Json versions = Json::array();
  // Produces 1.4.0 to 1.4.256, which are 257 distinct versions, all below 1.5.0 and including the
  // current 1.4.0. The number of entries is then the one thing that can be wrong with the list.
  for (int i = 0; i < 257; ++i) versions.push_back("1.4." + std::to_string(i));
  // The list must hold 1 to 256 distinct versions, each below the new one. Entries are examined
  // one by one, which the two rows about list order show: in 1.4.0, 1.4.0, x the repeat is met
  // first, whereas in 1.4.0, x, x the first x already fails to parse. Only a sound list is
  // searched for the installed version, and its absence has a separate code, BASE_UNSUPPORTED.
  run_rows({
      {"empty", [](Json& j, Args&) { j["fromVersions"] = Json::array(); }, kBase},
      {"256 entries",
       [&](Json& j, Args&) {
         Json v = versions;
         // Drops 1.4.256 by index and leaves exactly 256 entries, the largest accepted count. It
         // works on a copy because the next row needs all 257.
         v.erase(v.size() - 1);
         j["fromVersions"] = v;
       },
       kOk},
      {"257 entries", [&](Json& j, Args&) { j["fromVersions"] = versions; }, kBase},
      {"repeated", [](Json& j, Args&) { j["fromVersions"] = {"1.4.0", "1.4.0"}; }, kBase},
      {"equal to the version", [](Json& j, Args&) { j["fromVersions"] = {"1.4.0", "1.5.0"}; }, kBase},
      {"above the version", [](Json& j, Args&) { j["fromVersions"] = {"1.4.0", "1.6.0"}; }, kBase},
      {"only the version", [](Json& j, Args&) { j["fromVersions"] = {"1.5.0"}; }, kBase},
      {"beta of the version is below it", [](Json& j, Args&) { j["fromVersions"] = {"1.4.0", "1.5.0-beta.3"}; }, kOk},
      {"not a version", [](Json& j, Args&) { j["fromVersions"] = {"1.4.0", "v1.4.1"}; }, kInvalidVersion},
      {"checked in list order: repeat first", [](Json& j, Args&) { j["fromVersions"] = {"1.4.0", "1.4.0", "x"}; },
       kBase},
      {"checked in list order: bad text first", [](Json& j, Args&) { j["fromVersions"] = {"1.4.0", "x", "x"}; },
       kInvalidVersion},
      {"installed version not listed", [](Json&, Args& a) { a.current = "1.3.9"; }, text(Code::BASE_UNSUPPORTED)},
      {"installed version listed second", [](Json&, Args& a) { a.current = "1.4.1"; }, kOk},
  });
}

TEST(DescriptionValidate, Archive) {
  const std::string kArchive = text(Code::ARCHIVE_INVALID);
  // The inner lambda copies the URL, since the parameter is gone by the time run_rows calls the
  // change.
  auto url = [](std::string u) { return [u](Json& j, Args&) { j["archive"]["url"] = u; }; };
  // URL faults are split over several codes: text that isn't a URL, a URL that isn't acceptable as
  // a source (plain http, or one with a fragment), and a query, which counts as an archive fault
  // even when nothing follows the question mark. The size must lie between 1 and 100,000,000,000
  // inclusive, and the hash must be 64 digits in lower case.
  run_rows({
      {"plain http", url("http://updates.example.com/update.zip"), text(Code::UNTRUSTED_URL)},
      {"not a URL", url("update.zip"), text(Code::INVALID_URL)},
      {"empty query", url("https://updates.example.com/update.zip?"), kArchive},
      {"query", url("https://updates.example.com/update.zip?v=2"), kArchive},
      {"scheme in capitals", url("HTTPS://updates.example.com/update.zip"), kOk},
      {"size 0", [](Json& j, Args&) { j["archive"]["size"] = 0; }, kArchive},
      {"size at the limit", [](Json& j, Args&) { j["archive"]["size"] = 100'000'000'000ull; }, kOk},
      {"size above the limit", [](Json& j, Args&) { j["archive"]["size"] = 100'000'000'001ull; }, kArchive},
      {"hash in upper case",
       [](Json& j, Args&) { j["archive"]["sha256"] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"; },
       kArchive},
      {"hash too short", [](Json& j, Args&) { j["archive"]["sha256"] = kHash.substr(1); }, kArchive},
      {"URL checked before size",
       [](Json& j, Args&) {
         // The fragment and the zero size are both faults. Seeing the URL's code shows that the
         // URL is judged before the size.
         j["archive"]["url"] = "https://updates.example.com/u.zip#f";
         j["archive"]["size"] = 0;
       },
       text(Code::UNTRUSTED_URL)},
  });
}

TEST(DescriptionValidate, EntriesFirstPass) {
  const std::string kPath = text(Code::PATH_INVALID);
  const std::string kSize = text(Code::SIZE_INVALID);
  // Paths are checked for form, for reserved names and for uniqueness without regard to case.
  // "con.txt" is refused for the darwin target too, although CON is a device name on Windows
  // alone. Under darwin the first component must be exactly "Contents", so "ContentsX" fails even
  // though it starts with the same letters. Hash faults of a file share the code for sizes.
  run_rows({
      {"no entries", [](Json& j, Args&) { j["files"] = Json::array(); }, text(Code::FILES_INVALID)},
      {"empty component", [](Json& j, Args&) { add(j, dir("Contents//x")); }, kPath},
      {"dot-dot component", [](Json& j, Args&) { add(j, dir("Contents/MacOS/../x")); }, kPath},
      {"reserved name", [](Json& j, Args&) { add(j, file("Contents/con.txt")); }, kPath},
      {"same path twice", [](Json& j, Args&) { add(j, dir("Contents/MacOS")); }, kPath},
      {"paths differing in ASCII case",
       [](Json& j, Args&) {
         // Such names would fall on the same file where the file system ignores case, so the
         // second one is refused.
         add(j, file("Contents/Resources/A.txt"));
         add(j, file("Contents/Resources/a.txt"));
       },
       kPath},
      {"paths differing in non-ASCII case",
       [](Json& j, Args&) {
         // Lower-casing has to cover Unicode: U+00C4 becomes U+00E4. An ASCII-only comparison
         // would let both through.
         add(j, file("Contents/Resources/\xc3\x84.txt"));  // U+00C4
         add(j, file("Contents/Resources/\xc3\xa4.txt"));  // U+00E4
       },
       kPath},
      {"capital I with dot lower-cases to i and a combining dot",
       [](Json& j, Args&) {
         // Lower-casing can lengthen a name: the single U+0130 becomes two code points, i and
         // U+0307. A mapping from one code point to one other would miss this clash.
         add(j, file("Contents/Resources/\xc4\xb0"));  // U+0130
         add(j, file("Contents/Resources/i\xcc\x87"));  // i U+0307
       },
       kPath},
      {"capital sharp s lower-cases to sharp s",
       [](Json& j, Args&) {
         // The reverse can happen as well: U+1E9E takes three bytes in UTF-8 and its lower-case
         // form U+00DF takes two, so the comparison can't assume equal lengths.
         add(j, file("Contents/Resources/\xe1\xba\x9e"));  // U+1E9E
         add(j, file("Contents/Resources/\xc3\x9f"));      // U+00DF
       },
       kPath},
      {"a final capital sigma folds like an inner one: ασ and ΑΣ are one name",
       [](Json& j, Args&) {
         // Full Unicode lower-casing depends on context and would turn the sigma at the end of a
         // word into U+03C2. Here capital sigma maps to U+03C3 wherever it stands, which makes
         // these two names collide.
         add(j, file("Contents/Resources/\xce\xb1\xcf\x83"));  // U+03B1 U+03C3
         add(j, file("Contents/Resources/\xce\x91\xce\xa3"));  // U+0391 U+03A3
       },
       kPath},
      {"final and inner small sigma stay different names",
       [](Json& j, Args&) {
         // The other side of that rule: the capital form lower-cases to U+03B1 U+03C3, which
         // differs from U+03B1 U+03C2, so both names may exist together. Swapping in a
         // context-sensitive conversion would flip this row and the one before.
         add(j, file("Contents/Resources/\xce\x91\xce\xa3"));  // U+0391 U+03A3
         add(j, file("Contents/Resources/\xce\xb1\xcf\x82"));  // U+03B1 U+03C2
       },
       kOk},
      {"no Turkish rules: I and dotless i differ",
       [](Json& j, Args&) {
         add(j, file("Contents/Resources/I"));
         add(j, file("Contents/Resources/\xc4\xb1"));  // U+0131
       },
       kOk},
      {"no case folding: sharp s and ss differ",
       [](Json& j, Args&) {
         // Case folding would expand U+00DF to "ss" and report a clash; plain lower-casing leaves
         // it as it is.
         add(j, file("Contents/Resources/\xc3\x9f"));
         add(j, file("Contents/Resources/ss"));
       },
       kOk},
      {"no normalisation: precomposed and decomposed differ",
       [](Json& j, Args&) {
         // The two spellings look the same on screen but are different code points, and paths are
         // compared without composing or decomposing them.
         add(j, file("Contents/Resources/\xc3\xa9"));   // U+00E9
         add(j, file("Contents/Resources/e\xcc\x81"));  // e U+0301
       },
       kOk},
      {"outside Contents", [](Json& j, Args&) { add(j, file("Other")); }, text(Code::BUNDLE_INVALID)},
      {"Contents as a name prefix", [](Json& j, Args&) { add(j, dir("ContentsX")); }, text(Code::BUNDLE_INVALID)},
      {"sizes at the limit",
       [](Json& j, Args&) {
         // The limit applies to the sum of the file sizes: 140 + 50,000,000,000 + 49,999,999,860
         // is exactly 100,000,000,000, which is still accepted. The next row adds one byte more
         // and fails.
         add(j, file("Contents/Resources/big1", 50'000'000'000ull));
         add(j, file("Contents/Resources/big2", 50'000'000'000ull - 140));  // the rest sums to 140
       },
       kOk},
      {"sizes above the limit",
       [](Json& j, Args&) {
         add(j, file("Contents/Resources/big1", 50'000'000'000ull));
         add(j, file("Contents/Resources/big2", 50'000'000'000ull - 139));
       },
       kSize},
      {"size overflowing 64 bits",
       [](Json& j, Args&) {
         // The true sum is 140 + (2^64 - 1) + 2 = 2^64 + 141, which would wrap to a
         // harmless-looking 141 in 64 bits. The total therefore has to be guarded during the
         // addition and not just compared at the end.
         add(j, file("Contents/Resources/big1", UINT64_MAX));
         add(j, file("Contents/Resources/big2", 2));
       },
       kSize},
      {"file hash in upper case",
       [](Json& j, Args&) {
         Json f = file("Contents/Resources/x");
         f["sha256"] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
         add(j, f);
       },
       kSize},
      {"file hash too long",
       [](Json& j, Args&) {
         Json f = file("Contents/Resources/x");
         f["sha256"] = kHash + "0";
         add(j, f);
       },
       kSize},
      {"entries checked in list order",
       [](Json& j, Args&) {
         // The first added entry is too large and the second repeats its path in another case. The
         // size code comes back because an entry's path and size are both checked before the next
         // entry is looked at; a separate pass over the paths would have reported the path.
         add(j, file("Contents/Resources/A", UINT64_MAX));
         add(j, file("Contents/Resources/a"));
       },
       kSize},
  });
}

TEST(DescriptionValidate, WindowsTarget) {
  Args a;
  a.target = "win32-x64";
  Json j = valid_windows_description();
  // Establishes that the unchanged Windows sample is valid, so that a failure in the table below
  // can be put down to the row's change.
  EXPECT_EQ(validate_json(j, a), kOk);

  // Rows change the document alone, because one set of arguments with the win32 target suits them
  // all.
  struct Row {
    std::string label;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // The Windows target differs in three ways: top-level paths are allowed, a link is refused even
  // when its target exists, and the required executable and release files have other paths.
  const std::vector<Row> rows = {
      {"top-level paths allowed", [](Json& w) { add(w, file("Other.dll")); }, kOk},
      {"a link", [](Json& w) { add(w, link("resources/l", "app.asar")); }, text(Code::LINK_INVALID)},
      {"no executable", [](Json& w) { drop(w, "Orvandelle.exe"); }, text(Code::EXECUTABLE_MISSING)},
      {"darwin executable does not count",
       [](Json& w) {
         // The two directories are added with the file so that a missing parent can't be the
         // reason for the failure. What remains is that the darwin path doesn't satisfy the
         // Windows target.
         drop(w, "Orvandelle.exe");
         add(w, dir("Contents"));
         add(w, dir("Contents/MacOS"));
         add(w, file("Contents/MacOS/Orvandelle"));
       },
       text(Code::EXECUTABLE_MISSING)},
      {"release file missing", [](Json& w) { drop(w, "resources/app.asar"); }, text(Code::RELEASE_FILES_MISSING)},
      {"protected removal", [](Json& w) { w["removals"] = {"Uninstall.exe"}; }, text(Code::REMOVALS_INVALID)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Json w = valid_windows_description();
    row.change(w);
    EXPECT_EQ(validate_json(w, a), row.expected);
  }
}

TEST(DescriptionValidate, Removals) {
  const std::string kRemovals = text(Code::REMOVALS_INVALID);
  // A braced list of strings becomes a JSON array, also when it holds a single string. The list is
  // copied into the returned lambda, which runs later inside run_rows.
  auto removals = [](Json list) { return [list](Json& j, Args&) { j["removals"] = list; }; };
  // Removals are compared with the listed entries, and with one another, ignoring case. The two
  // protected names work differently: they match as a whole path and in exact case, so
  // "sub/Uninstall.exe" and "uninstall.exe" pass. Unlike entries, removals needn't lie under
  // "Contents".
  run_rows({
      {"plain removal", removals({"Contents/Old.txt", "Contents/Old"}), kOk},
      {"invalid path", removals({"Contents//Old"}), kRemovals},
      {"removal of a listed path in other case", removals({"contents/info.plist"}), kRemovals},
      {"removal of a listed path", removals({"Contents/Info.plist"}), kRemovals},
      {"repeated ignoring case", removals({"Contents/Old.txt", "contents/old.TXT"}), kRemovals},
      {"Uninstall.exe", removals({"Uninstall.exe"}), kRemovals},
      {"install id", removals({".orvandelle-install-id"}), kRemovals},
      {"Uninstall.exe in a folder", removals({"sub/Uninstall.exe"}), kOk},
      {"protected names compared by case", removals({"uninstall.exe"}), kOk},
      {"removals outside Contents are fine", removals({"Other"}), kOk},
      {"removals checked before parents",
       [](Json& j, Args&) {
         // Without its directory the executable would give PARENT_INVALID. The removals code comes
         // back instead, so removals are settled before parents.
         drop(j, "Contents/MacOS");
         j["removals"] = {"Uninstall.exe"};
       },
       kRemovals},
  });
}

TEST(DescriptionValidate, ManyRemovals) {
  auto d = Description::decode(valid_description().dump());
  ASSERT_TRUE(d);
  // Fills the decoded value directly, which spares building and parsing a huge JSON text. The
  // sample has no removals of its own, so this makes exactly 150,000, the largest accepted count.
  for (int i = 0; i < 150'000; ++i) d->removals.push_back("Old/" + std::to_string(i));
  EXPECT_EQ(result_text(d->validate(kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0")), kOk);
  // One entry beyond the limit. It is valid and unique by itself, so the count is what fails.
  d->removals.push_back("Old/x");
  EXPECT_EQ(result_text(d->validate(kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0")),
            text(Code::REMOVALS_INVALID));
}

TEST(DescriptionValidate, ManyEntries) {
  auto d = Description::decode(valid_description().dump());
  // The limit of 150,000 includes the 8 sample entries. The loop that follows names each directory
  // after the current list size, starting with "Contents/d8", which keeps the paths unique.
  ASSERT_TRUE(d);
  while (d->files.size() < 150'000) d->files.push_back(Directory{"Contents/d" + std::to_string(d->files.size())});
  EXPECT_EQ(result_text(d->validate(kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0")), kOk);
  // Entry number 150,001, with a sound path and a listed parent, fails on the count alone.
  d->files.push_back(Directory{"Contents/one-too-many"});
  EXPECT_EQ(result_text(d->validate(kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0")),
            text(Code::FILES_INVALID));
}

TEST(DescriptionValidate, Parents) {
  const std::string kParent = text(Code::PARENT_INVALID);
  // Each entry below the top level needs its immediate parent listed, and listed as a directory.
  // Where in the list the parent stands doesn't matter, so the lookup has to see the complete
  // list.
  run_rows({
      {"executable without its directory", [](Json& j, Args&) { drop(j, "Contents/MacOS"); }, kParent},
      {"parent listed after the child",
       [](Json& j, Args&) {
         // Moves the directory behind the executable it contains, to show that the order is free.
         drop(j, "Contents/MacOS");
         add(j, dir("Contents/MacOS"));
       },
       kOk},
      {"grandparent missing",
       [](Json& j, Args&) {
         // "Contents" is listed but "Contents/A" isn't, and a known ancestor further up doesn't
         // make up for the gap.
         add(j, dir("Contents/A/B"));
       },
       kParent},
      {"parent is a file", [](Json& j, Args&) { add(j, file("Contents/Info.plist/x")); }, kParent},
      {"parent is a link",
       [](Json& j, Args&) {
         // The link does resolve to a directory, but a parent has to be a directory entry itself;
         // links aren't followed here.
         add(j, link("Contents/L", "Resources"));
         add(j, file("Contents/L/x"));
       },
       kParent},
  });
}

TEST(DescriptionValidate, Links) {
  const std::string kCycle = text(Code::LINK_CYCLE);
  const std::string kMissing = text(Code::LINK_TARGET_MISSING);
  // Builds the usual macOS framework layout with every parent directory listed, so the rows that
  // use it fail or pass on their links alone.
  auto framework = [](Json& j) {
    add(j, dir("Contents/Frameworks"));
    add(j, dir("Contents/Frameworks/F.framework"));
    add(j, dir("Contents/Frameworks/F.framework/Versions"));
    add(j, dir("Contents/Frameworks/F.framework/Versions/A"));
    add(j, file("Contents/Frameworks/F.framework/Versions/A/F"));
    add(j, link("Contents/Frameworks/F.framework/Versions/Current", "A"));
  };
  // Contents/L0 -> L1 -> ... -> L<further> -> Info.plist
  auto chain = [](int further) {
    return [further](Json& j, Args&) {
      for (int i = 0; i < further; ++i) add(j, link("Contents/L" + std::to_string(i), "L" + std::to_string(i + 1)));
      add(j, link("Contents/L" + std::to_string(further), "Info.plist"));
    };
  };
  run_rows({
      {"framework link through Versions/Current",
       [&](Json& j, Args&) {
         // The target passes through another link: Versions/Current/F becomes Versions/A/F,
         // because Current points at A. Links have to be resolved at each component of a path, not
         // just at its end.
         framework(j);
         add(j, link("Contents/Frameworks/F.framework/F", "Versions/Current/F"));
       },
       kOk},
      {"links listed before their targets",
       [&](Json& j, Args&) {
         // Puts the link at index 0, ahead of its target and of its own parent directories.
         // Resolution must therefore look paths up in the whole list instead of in the entries
         // seen so far.
         Json late = valid_description();
         framework(late);
         j["files"] = Json::array();
         add(j, link("Contents/Frameworks/F.framework/F", "Versions/Current/F"));
         for (auto& e : late["files"]) add(j, e);
       },
       kOk},
      {"framework link to a missing file",
       [&](Json& j, Args&) {
         // Current still resolves to A, but Versions/A/G isn't listed, so the path fails after the
         // inner link has been followed.
         framework(j);
         add(j, link("Contents/Frameworks/F.framework/G", "Versions/Current/G"));
       },
       kMissing},
      {"link to a directory", [](Json& j, Args&) { add(j, link("Contents/R", "Resources")); }, kOk},
      {"link to a link to a directory",
       [](Json& j, Args&) {
         add(j, link("Contents/R", "S"));
         add(j, link("Contents/S", "Resources"));
       },
       kOk},
      {"link to a file one level up",
       [](Json& j, Args&) { add(j, link("Contents/MacOS/plist", "../Info.plist")); }, kOk},
      {"link to a missing path", [](Json& j, Args&) { add(j, link("Contents/R", "Nothing")); }, kMissing},
      {"link inside an existing file", [](Json& j, Args&) { add(j, link("Contents/R", "Info.plist/x")); }, kMissing},
      {"two links pointing at each other",
       [](Json& j, Args&) {
         // Neither path is absent, so this can't be reported as a missing target; resolution goes
         // round without reaching a file or directory.
         add(j, link("Contents/A", "B"));
         add(j, link("Contents/B", "A"));
       },
       kCycle},
      {"link to itself", [](Json& j, Args&) { add(j, link("Contents/A", "A")); }, kCycle},
      {"link to a path below itself", [](Json& j, Args&) { add(j, link("Contents/A", "A/x")); }, kCycle},
      {"link to itself through its parent",
       [](Json& j, Args&) {
         // The target is applied to the link's folder: from "Contents/D", "../D/A" goes up to
         // "Contents" and back down to the link itself. The loop becomes visible only once the
         // dots are resolved.
         add(j, dir("Contents/D"));
         add(j, link("Contents/D/A", "../D/A"));
       },
       kCycle},
      {"64 further links", chain(64), kOk},
      {"65 further links", chain(65), kCycle},
      {"leaving the bundle",
       [](Json& j, Args&) {
         // The link's folder is two levels deep, so two steps up reach the top and the other two
         // go beyond it. Landing exactly on the top, as ".." does from "Contents", gives
         // LINK_INVALID instead.
         add(j, dir("Contents/Frameworks"));
         add(j, link("Contents/Frameworks/L", "../../../../x"));
       },
       text(Code::LINK_OUTSIDE_BUNDLE)},
      {"absolute target", [](Json& j, Args&) { add(j, link("Contents/L", "/etc")); }, text(Code::LINK_INVALID)},
      {"empty target", [](Json& j, Args&) { add(j, link("Contents/L", "")); }, text(Code::LINK_INVALID)},
      {"target of the bundle's top", [](Json& j, Args&) { add(j, link("Contents/L", "..")); },
       text(Code::LINK_INVALID)},
      {"an intermediate link leaving the bundle",
       [](Json& j, Args&) {
         // The first target stays inside the bundle. Following it meets the link B, whose two
         // steps up from "Contents" pass the top, so the check on leaving applies along the way
         // too.
         add(j, link("Contents/A", "B/x"));
         add(j, link("Contents/B", "../../y"));
       },
       text(Code::LINK_OUTSIDE_BUNDLE)},
      {"link and parent faults reported in list order",
       [](Json& j, Args&) {
         // The broken link comes first in the list and the directory without a parent comes last.
         // The link's code wins, so parents aren't all checked before links; the fault nearest the
         // front is reported.
         j["files"].insert(j["files"].begin(), link("Contents/A", "Nothing"));
         add(j, dir("Contents/X/Y"));
       },
       kMissing},
  });
}

TEST(DescriptionValidate, RequiredFiles) {
  const std::string kRelease = text(Code::RELEASE_FILES_MISSING);
  const std::string kExecutable = text(Code::EXECUTABLE_MISSING);
  // Removes the old entry before adding the new one, since two entries with the same path would
  // fail as a repeat. The replacement ends up last in the list, and path and entry are copied
  // because the change runs later.
  auto replace_entry = [](const std::string& path, Json entry) {
    return [path, entry](Json& j, Args&) {
      drop(j, path);
      add(j, entry);
    };
  };
  // The three release files must be real files carried by the update: a directory, a link or a
  // reused file doesn't count. The executable must be a file as well, but it may be reused and
  // needn't have its executable flag set. The links used here point at the existing Info.plist, so
  // they pass the link checks and fail just for not being files.
  run_rows({
      {"app.asar reused", replace_entry("Contents/Resources/app.asar", file("Contents/Resources/app.asar", 1, true)),
       kRelease},
      {"release file missing",
       [](Json& j, Args&) { drop(j, "Contents/Resources/release-integrity.json"); }, kRelease},
      {"signature a directory",
       replace_entry("Contents/Resources/release-integrity.json.minisig",
                     dir("Contents/Resources/release-integrity.json.minisig")),
       kRelease},
      {"release file a link",
       replace_entry("Contents/Resources/app.asar", link("Contents/Resources/app.asar", "../Info.plist")),
       kRelease},
      {"executable missing", [](Json& j, Args&) { drop(j, "Contents/MacOS/Orvandelle"); }, kExecutable},
      {"executable a directory",
       replace_entry("Contents/MacOS/Orvandelle", dir("Contents/MacOS/Orvandelle")), kExecutable},
      {"executable a link",
       replace_entry("Contents/MacOS/Orvandelle", link("Contents/MacOS/Orvandelle", "../Info.plist")), kExecutable},
      {"executable reused and not executable",
       replace_entry("Contents/MacOS/Orvandelle", file("Contents/MacOS/Orvandelle", 5, true, false)), kOk},
      {"release files checked before the executable",
       [](Json& j, Args&) {
         // With both missing, the code for the release files is the one returned, which fixes the
         // order of the last two checks.
         drop(j, "Contents/MacOS/Orvandelle");
         drop(j, "Contents/Resources/app.asar");
       },
       kRelease},
  });
}

// ---- Verified packages ---------------------------------------------------------------------------

std::string find_program(const std::string& name) {
  // Searches the folders in PATH order, as a shell would, with the two usual folders as a
  // substitute when the variable isn't set.
  std::stringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // A path is returned even when the search finds nothing, so a missing program shows up where it
  // is run and not here.
  return "/usr/bin/" + name;
}

// Works out the expected digest from the payload itself, so the tests don't take it from the
// package they are checking.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // Writes the high half of the byte first: 0x3f becomes "3" and then "f". The 32 bytes give 64
    // lower-case digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Supplies signed envelopes and fresh keys. googletest creates a new fixture object for each test,
// so the temporary folder and the counter start afresh and tests don't see one another's files.
class VerifiedPackageTest : public ::testing::Test {
 protected:
  // The minisign signature text of `payload` made with the secret key at `key`.
  std::string signature(const std::string& payload, const std::string& key) {
    // The counter gives each signing its own input and signature file, so making several envelopes
    // in one test can't overwrite or reread an earlier one.
    const std::string input = dir_ / ("payload" + std::to_string(++count_));
    const std::string sig = input + ".minisig";
    testing_support::write_file(input, payload);
    const auto r = testing_support::run(minisign_, {"-S", "-s", key, "-m", input, "-x", sig});
    // EXPECT and not ASSERT, because googletest's fatal assertions work only in functions
    // returning void. The program's error output is added to explain a failed signing.
    EXPECT_EQ(r.status, 0) << r.err;
    return testing_support::read_file(sig);
  }

  std::string envelope(const std::string& payload, const std::string& key = testing_support::signing_key_path()) {
    // The payload is carried as a JSON string and not as a nested object, so the signed bytes
    // survive the trip exactly, white space included. The default key is the one whose signatures
    // the built-in public key accepts. The newline at the end is deliberate input: text after the
    // object may be white space.
    return Json{{"payload", payload}, {"signature", signature(payload, key)}}.dump() + "\n";
  }

  // A fresh key pair; returns the secret key path and sets `public_key` to its base64 text.
  std::string new_key(std::string& public_key) {
    const std::string name = dir_ / ("key" + std::to_string(++count_));
    // The -W option creates the key without a password; otherwise the program would ask for one
    // and the test could not run unattended.
    const auto r = testing_support::run(minisign_, {"-G", "-W", "-p", name + ".pub", "-s", name + ".key"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::stringstream lines(testing_support::read_file(name + ".pub"));
    std::getline(lines, public_key);  // comment
    // Overwrites the comment line just read. The second line holds the bare base64 key, the form
    // that TrustAnchor takes.
    std::getline(lines, public_key);
    return name + ".key";
  }

  testing_support::TempDir dir_;
  std::string minisign_ = find_program("minisign");
  // Shared by payload and key names, so numbers may skip within one kind of file but no name is
  // used twice.
  int count_ = 0;
};

TEST_F(VerifiedPackageTest, StandaloneAcceptsASignedDescription) {
  const std::string payload = valid_description().dump();
  // Here the caller states just the target and has no installed version or expected release to
  // compare with.
  const auto package = VerifiedPackage::standalone(envelope(payload), "darwin-arm64");
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->description.version, "1.5.0");
  EXPECT_EQ(package->description.files.size(), 8u);
  // The digest belongs to the payload, not to the envelope around it, so it doesn't depend on the
  // signature or on how the payload was escaped.
  EXPECT_EQ(package->digest, sha256_hex(payload));
}

TEST_F(VerifiedPackageTest, VerifyAcceptsASignedDescription) {
  const std::string payload = valid_description().dump();
  const auto package =
      VerifiedPackage::verify(envelope(payload), kProduct, "darwin-arm64", "stable", "1.4.1", "1.5.0");
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->description.fromVersions.size(), 2u);
  EXPECT_EQ(package->digest, sha256_hex(payload));
}

TEST_F(VerifiedPackageTest, DigestCoversWhiteSpaceInsideThePayload) {
  const std::string compact = valid_description().dump();
  // Describes the same release with the same members, just indented by two spaces. The digest must
  // be taken from the signed bytes; one computed from a re-serialised description would be equal
  // for both.
  const std::string indented = valid_description().dump(2);
  const auto a = VerifiedPackage::standalone(envelope(compact), "darwin-arm64");
  const auto b = VerifiedPackage::standalone(envelope(indented), "darwin-arm64");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->digest, b->digest);
  EXPECT_EQ(a->digest, sha256_hex(compact));
  EXPECT_EQ(b->digest, sha256_hex(indented));
}

TEST_F(VerifiedPackageTest, FailureCodes) {
  Json no_bases = valid_description();
  // Shows a difference between the two entry points. verify checks the list itself and gives
  // BASE_INVALID, while standalone, which has no installed version from the caller, gives
  // BASE_UNSUPPORTED.
  no_bases["fromVersions"] = Json::array();
  Json foreign_product = valid_description();
  foreign_product["productId"] = kOtherUuid;
  Json first_base_too_high = valid_description();
  // standalone uses the first listed base as the installed version. Here that is 1.6.0, above the
  // version 1.5.0, hence an identity mismatch. verify is told 1.4.0, gets past that check and then
  // rejects 1.6.0 inside the list with BASE_INVALID.
  first_base_too_high["fromVersions"] = {"1.6.0", "1.4.0"};

  std::string other_public;
  const std::string other_key = new_key(other_public);

  // The two outcomes are kept apart because the entry points agree on envelope and signature
  // faults but can differ once the base versions are involved.
  struct Row {
    std::string label;
    std::string envelope;
    std::string standalone;
    std::string verify;  // with the description's own product, channel, "1.4.0" and "1.5.0"
  };
  const std::string valid_payload = valid_description().dump();
  const std::string valid = envelope(valid_payload);
  const std::string manifest = text(Code::MANIFEST_INVALID);
  const std::string bad_signature = text(Code::INVALID_SIGNATURE);
  // The rows follow an envelope inward. An oversized one made of blanks gives the size code and
  // not a JSON error, so its length is checked before parsing. A payload that isn't a string is
  // refused although its signature "x" is useless as well, so the shape comes before the
  // signature. The payload with an added blank would still decode, which leaves the signature as
  // the reason. The faulty descriptions are signed after the edit, so they get as far as decoding
  // or validation.
  const std::vector<Row> rows = {
      {"valid", valid, kOk, kOk},
      {"empty fromVersions", envelope(no_bases.dump()), text(Code::BASE_UNSUPPORTED),
       text(Code::BASE_INVALID)},
      {"signed empty object", envelope("{}"), manifest, manifest},
      {"signed text that is not JSON", envelope("not json"), manifest, manifest},
      {"signed description with an extra member",
       envelope(replace_once(valid_payload, "{\"schema\"", "{\"comment\":\"\",\"schema\"")), manifest, manifest},
      {"foreign product", envelope(foreign_product.dump()), kIdentity, kIdentity},
      {"first base version is the installed one", envelope(first_base_too_high.dump()), kIdentity,
       text(Code::BASE_INVALID)},
      {"payload changed after signing",
       Json{{"payload", valid_payload + " "}, {"signature", signature(valid_payload, testing_support::signing_key_path())}}
           .dump(),
       bad_signature, bad_signature},
      {"signed by another key", envelope(valid_payload, other_key), bad_signature, bad_signature},
      {"not JSON", "{\"payload\":", text(Code::INVALID_ENVELOPE), text(Code::INVALID_ENVELOPE)},
      {"not an object", "[]", text(Code::INVALID_OBJECT), text(Code::INVALID_OBJECT)},
      {"third member", replace_once(valid, "{\"payload\"", "{\"x\":1,\"payload\""), text(Code::UNEXPECTED_FIELDS),
       text(Code::UNEXPECTED_FIELDS)},
      {"payload not a string", Json{{"payload", valid_description()}, {"signature", "x"}}.dump(),
       text(Code::MISSING_TEXT), text(Code::MISSING_TEXT)},
      {"over the size limit", std::string(updates::package::kMaxEnvelope + 1, ' '),
       text(Code::SIGNED_DOCUMENT_TOO_LARGE), text(Code::SIGNED_DOCUMENT_TOO_LARGE)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(result_text(VerifiedPackage::standalone(row.envelope, "darwin-arm64")), row.standalone);
    EXPECT_EQ(result_text(VerifiedPackage::verify(row.envelope, kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0")),
              row.verify);
  }
}

// The envelope is signed once and stays the same, so the outcome depends on the arguments alone.
// Apart from the first row, each row departs from the matching values in one argument, which shows
// that a valid signature doesn't by itself make a package acceptable.
TEST_F(VerifiedPackageTest, CallerExpectationsAreChecked) {
  const std::string valid = envelope(valid_description().dump());
  struct Row {
    std::string label;
    std::string product, target, channel, current, version;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"as expected", kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0", kOk},
      {"other product", kOtherUuid, "darwin-arm64", "stable", "1.4.0", "1.5.0", kIdentity},
      {"other target", kProduct, "win32-x64", "stable", "1.4.0", "1.5.0", kIdentity},
      {"other channel", kProduct, "darwin-arm64", "beta", "1.4.0", "1.5.0", kIdentity},
      {"other version", kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.1", kIdentity},
      {"unlisted installed version", kProduct, "darwin-arm64", "stable", "1.3.9", "1.5.0",
       text(Code::BASE_UNSUPPORTED)},
      {"installed version not a version", kProduct, "darwin-arm64", "stable", "1.4", "1.5.0", kInvalidVersion},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(result_text(VerifiedPackage::verify(valid, row.product, row.target, row.channel, row.current,
                                                  row.version)),
              row.expected);
  }
  // The target is the one expectation passed to standalone directly, and it is compared just as
  // strictly.
  EXPECT_EQ(result_text(VerifiedPackage::standalone(valid, "win32-x64")), kIdentity);
}

TEST_F(VerifiedPackageTest, ExplicitTrustAnchor) {
  std::string public_key;
  const std::string key = new_key(public_key);
  const std::string payload = valid_description().dump();
  const std::string signed_by_new_key = envelope(payload, key);
  // Pairs a public key with the product it stands for. When it is passed as the last argument, it
  // takes the place of the built-in key for that call.
  const TrustAnchor anchor{public_key, updates::build::kProductId};

  const auto verified =
      VerifiedPackage::verify(signed_by_new_key, kProduct, "darwin-arm64", "stable", "1.4.0", "1.5.0", anchor);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->digest, sha256_hex(payload));
  EXPECT_EQ(result_text(VerifiedPackage::standalone(signed_by_new_key, "darwin-arm64", anchor)), kOk);

  // The built-in key does not accept it, and the new key does not accept the build's signature.
  EXPECT_EQ(result_text(VerifiedPackage::verify(signed_by_new_key, kProduct, "darwin-arm64", "stable", "1.4.0",
                                                "1.5.0")),
            text(Code::INVALID_SIGNATURE));
  // An explicit anchor replaces the built-in key instead of adding to it, so an envelope signed
  // with the default key is refused here.
  EXPECT_EQ(result_text(VerifiedPackage::standalone(envelope(payload), "darwin-arm64", anchor)),
            text(Code::INVALID_SIGNATURE));

  // standalone validates against the anchor's product.
  const TrustAnchor other_product{public_key, kOtherUuid};
  // The signature is good, since the key is the right one. The mismatch comes from the product in
  // the anchor, which standalone uses because it has no product argument.
  EXPECT_EQ(result_text(VerifiedPackage::standalone(signed_by_new_key, "darwin-arm64", other_product)), kIdentity);

  // A key that can't be read gets a code of its own, so a misconfigured anchor can be told from a
  // signature that doesn't match.
  const TrustAnchor broken_key{"not a key", updates::build::kProductId};
  EXPECT_EQ(result_text(VerifiedPackage::standalone(signed_by_new_key, "darwin-arm64", broken_key)),
            text(Code::INVALID_KEY));
}

}  // namespace
