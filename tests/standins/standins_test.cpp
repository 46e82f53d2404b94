/*
 * Checks two signing tools from the outside: a test lays out a small bundle, seals it through the
 * standins functions, alters it, then runs the codesign and spctl programs and compares their exit
 * statuses. Both tools answer 0 for acceptance and 2 for a wrong command line; a refusal is 1 from
 * codesign and 3 from spctl. Fixture tests start from a freshly built, unsealed bundle, so they
 * must seal it before a verdict means anything, and tests that loop over rows restore or rewrite
 * what the previous row changed. The last two tests need no bundle and call the requirement
 * evaluator and the seal parser directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standins/seal.h"
#include "support/support.h"
#include "updates/build_config.h"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// The default for both seal() and verify(), so a test that names no requirement asks about exactly
// the text it sealed. Its identifier must agree with the one in kInfoPlist, or codesign would
// refuse even an unchanged bundle.
constexpr const char* kRequirement = "identifier \"com.tolmir.orvandelle\" and anchor apple generic";
// An Info.plist stating the product's bundle identifier, which the code seal records.
constexpr const char* kInfoPlist =
    "<plist version=\"1.0\">\n<dict>\n  <key>CFBundleIdentifier</key><string>com.tolmir.orvandelle</string>\n"
    "</dict>\n</plist>\n";

std::string codesign() { return testing_support::bin_dir() + "/orvandelle-codesign"; }
std::string spctl() { return testing_support::bin_dir() + "/orvandelle-spctl"; }

// A small bundle with a file, an executable, a nested directory and a relative link.
class SealedBundle : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so dir_ starts empty here. The files are
  // written before their directories exist, which relies on write_file creating parents; the
  // framework directory holds no file and has to be made explicitly.
  void SetUp() override {
    bundle_ = dir_ / "Orvandelle.app";
    write_file(bundle_ + "/Contents/Info.plist", kInfoPlist);
    write_file(bundle_ + "/Contents/MacOS/Orvandelle", "#!/bin/sh\n", 0755);
    write_file(bundle_ + "/Contents/Resources/app.asar", "archive\n");
    fs::create_directories(bundle_ + "/Contents/Frameworks/X.framework/Versions/A");
    // The first argument is the link's text, resolved relative to Versions. That text, "A", is
    // what the seal records as the member's target.
    fs::create_symlink("A", bundle_ + "/Contents/Frameworks/X.framework/Versions/Current");
  }

  // Has to return void because ASSERT_TRUE returns from the enclosing function. A failed assertion
  // leaves this helper alone: the test is marked as failed, but its body goes on after the call.
  void seal(standins::Assessment assessment = standins::Assessment::ACCEPT,
            const std::string& requirement = kRequirement) {
    auto sealed = standins::write_seal(bundle_, requirement, assessment);
    ASSERT_TRUE(sealed) << sealed.error();
  }

  // Gives the tool's exit status. The leading "=" marks the requirement as text and not a file
  // name, and the tool answers 2 without it. An empty requirement still makes a well-formed
  // command line, "-R" followed by "=", so it is judged and not rejected as misuse.
  int verify(const std::string& requirement = kRequirement) {
    return run(codesign(), {"--verify", "--deep", "--strict", "-R", "=" + requirement, bundle_}).status;
  }
  // No requirement is passed, so the status, 0 or 3, can reflect only the bundle and its seal.
  int assess() { return run(spctl(), {"--assess", "--type", "execute", bundle_}).status; }

  // Also holds what tests move out of the bundle or link to from inside it; being beside bundle_,
  // those files are outside the sealed tree.
  TempDir dir_;
  std::string bundle_;
};

TEST_F(SealedBundle, SealListsEveryMemberButItself) {
  seal();
  // Computed after sealing on purpose: the signature directory now exists, so its absence from the
  // list shows that it is left out and not merely missing.
  auto members = standins::compute_members(bundle_);
  ASSERT_TRUE(members) << members.error();
  std::vector<std::string> listed;
  for (const auto& member : *members) listed.push_back(member.kind + " " + member.path);
  // The order is part of the expectation: members come sorted by path, a directory before its
  // contents, and the seal parser refuses any other order. Nothing is listed below
  // Versions/Current, since a link is a member of its own and is not entered.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "directory Contents",
                        "directory Contents/Frameworks",
                        "directory Contents/Frameworks/X.framework",
                        "directory Contents/Frameworks/X.framework/Versions",
                        "directory Contents/Frameworks/X.framework/Versions/A",
                        "symlink Contents/Frameworks/X.framework/Versions/Current",
                        "file Contents/Info.plist",
                        "directory Contents/MacOS",
                        "file Contents/MacOS/Orvandelle",
                        "directory Contents/Resources",
                        "file Contents/Resources/app.asar",
                    }));
  auto sealed = standins::read_seal(bundle_);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->requirement, kRequirement);
  EXPECT_FALSE(sealed->refused);
  EXPECT_EQ(sealed->members, *members);
  // Indexes count from zero in the list above: 8 is Contents/MacOS/Orvandelle and 5 is the
  // Versions/Current link. A member added to SetUp that sorts before them shifts both.
  EXPECT_TRUE(sealed->members[8].executable);
  EXPECT_EQ(sealed->members[5].target, "A");

  // Sealing again over an existing seal gives the same seal.
  const std::string first = read_file(bundle_ + "/" + std::string(standins::kSealPath));
  seal();
  EXPECT_EQ(read_file(bundle_ + "/" + std::string(standins::kSealPath)), first);
}

// Every row runs against the same validly sealed bundle, so a status of 2 can come only from the
// arguments.
TEST_F(SealedBundle, ToolsAcceptOnlyTheExactArgumentVector) {
  seal();
  const std::string req = std::string("=") + kRequirement;
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    // Decides the check of the error output too: a row expecting 0 must leave it empty, any other
    // row must print something.
    int expected;
  };
  const std::vector<Row> rows = {
      {"codesign exact", codesign(), {"--verify", "--deep", "--strict", "-R", req, bundle_}, 0},
      {"codesign no arguments", codesign(), {}, 2},
      {"codesign without bundle", codesign(), {"--verify", "--deep", "--strict", "-R", req}, 2},
      {"codesign extra argument", codesign(), {"--verify", "--deep", "--strict", "-R", req, bundle_, bundle_}, 2},
      {"codesign without --deep", codesign(), {"--verify", "--strict", "-R", req, bundle_}, 2},
      {"codesign reordered", codesign(), {"--deep", "--verify", "--strict", "-R", req, bundle_}, 2},
      {"codesign requirement as file name", codesign(), {"--verify", "--deep", "--strict", "-R", kRequirement, bundle_},
       2},
      {"codesign -v", codesign(), {"-v", bundle_}, 2},
      {"spctl exact", spctl(), {"--assess", "--type", "execute", bundle_}, 0},
      {"spctl no arguments", spctl(), {}, 2},
      {"spctl other type", spctl(), {"--assess", "--type", "install", bundle_}, 2},
      {"spctl extra argument", spctl(), {"--assess", "--type", "execute", "-v", bundle_}, 2},
      {"spctl without bundle", spctl(), {"--assess", "--type", "execute"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = run(row.program, row.arguments);
    EXPECT_EQ(result.status, row.expected);
    EXPECT_EQ(result.err.empty(), row.expected == 0) << result.err;
  }
}

// The two expected columns differ because the tools look at different things. codesign compares
// the bundle with the sealed members, so each change gives 1. spctl reads only the verdict in the
// seal, so it stays at 0 until the seal itself is missing, malformed or a link, and then gives 3.
TEST_F(SealedBundle, CodesignRefusesAnyChangeOfTheSealedMembers) {
  const std::string app = bundle_ + "/Contents/Resources/app.asar";
  struct Row {
    const char* name;
    // Runs in the loop, after sealing, not when the table is built. The lambdas capture app and
    // the fixture by reference, so they must not outlive this test body.
    std::function<void()> change;
    int codesign;
    int spctl;
  };
  // The content row turns "archive" into "archivE", which keeps the length at 8 bytes with the
  // newline, so comparing sizes would not notice it.
  const std::vector<Row> rows = {
      {"unchanged", [] {}, 0, 0},
      {"file content changed", [&] { write_file(app, "archivE\n"); }, 1, 0},
      {"file added", [&] { write_file(bundle_ + "/Contents/Resources/extra", ""); }, 1, 0},
      {"empty directory added", [&] { fs::create_directory(bundle_ + "/Contents/Plugins"); }, 1, 0},
      {"file removed", [&] { fs::remove(app); }, 1, 0},
      {"execute bit dropped", [&] { ::chmod((bundle_ + "/Contents/MacOS/Orvandelle").c_str(), 0644); }, 1, 0},
      {"link retargeted",
       [&] {
         // "./A" leads to the same directory as "A", so the refusal shows that the link's text is
         // compared and not the place it resolves to.
         const std::string link = bundle_ + "/Contents/Frameworks/X.framework/Versions/Current";
         fs::remove(link);
         fs::create_symlink("./A", link);
       },
       1, 0},
      {"file replaced by a link to the same content",
       [&] {
         // Reading through the new link yields the same bytes as before, which leaves the change
         // of kind, from file to symlink, as the only difference to detect.
         fs::rename(app, dir_ / "app.asar");
         fs::create_symlink(dir_ / "app.asar", app);
       },
       1, 0},
      {"directory replaced by a link to it",
       [&] {
         // Every path below Resources still resolves after this, so the tool has to notice that
         // the directory itself became a link.
         fs::rename(bundle_ + "/Contents/Resources", dir_ / "Resources");
         fs::create_directory_symlink(dir_ / "Resources", bundle_ + "/Contents/Resources");
       },
       1, 0},
      {"file put beside the seal", [&] { write_file(bundle_ + "/Contents/_CodeSignature/extra", ""); }, 1, 0},
      {"seal not JSON", [&] { write_file(bundle_ + "/" + std::string(standins::kSealPath), "{"); }, 1, 3},
      {"seal of another format",
       [&] {
         std::string text = read_file(bundle_ + "/" + std::string(standins::kSealPath));
         // 17 is the length of "orvandelle-seal-1", so the whole format name is swapped and the
         // text stays valid JSON.
         text.replace(text.find("orvandelle-seal-1"), 17, "orvandelle-seal-2");
         write_file(bundle_ + "/" + std::string(standins::kSealPath), text);
       },
       1, 3},
      {"seal removed", [&] { fs::remove(bundle_ + "/" + std::string(standins::kSealPath)); }, 1, 3},
      {"seal is a link to a valid seal",
       [&] {
         // The link's target is the valid seal just written, moved out of the bundle, so both
         // refusals are due to the link and not to the content.
         const std::string seal_path = bundle_ + "/" + std::string(standins::kSealPath);
         fs::rename(seal_path, dir_ / "CodeResources");
         fs::create_symlink(dir_ / "CodeResources", seal_path);
       },
       1, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    seal();
    // Saves the sealed bundle before the change. Without copy_symlinks the copy would follow
    // Versions/Current and turn it into a real directory, and the later rows would start from a
    // different bundle.
    fs::copy(bundle_, scratch / "b", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    row.change();
    EXPECT_EQ(verify(), row.codesign);
    EXPECT_EQ(assess(), row.spctl);
    // The bundle is removed whole before the copy goes back, because copying over it would leave
    // files that a row had added. The other removals clear what rows moved beside the bundle;
    // removing a path that does not exist is no error, so every row can share them.
    fs::remove_all(bundle_);
    fs::remove_all(dir_ / "Resources");
    fs::remove(dir_ / "app.asar");
    fs::remove(dir_ / "CodeResources");
    fs::copy(scratch / "b", bundle_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

TEST_F(SealedBundle, VerdictsFollowTheSealedRequirementAndAssessment) {
  seal();
  EXPECT_EQ(verify(), 0);
  // The bundle is intact here; the refusal comes from asking about a requirement other than the
  // sealed one.
  EXPECT_EQ(verify("identifier \"com.example.other\""), 1);
  EXPECT_EQ(verify(""), 1);
  EXPECT_EQ(assess(), 0);

  // Replaces the earlier seal. The recorded assessment matters to spctl alone, so codesign still
  // accepts while spctl turns from 0 to 3.
  seal(standins::Assessment::REFUSE);
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(assess(), 3);

  // Links are recorded, never followed: what an outside target holds does not matter.
  write_file(dir_ / "outside", "one");
  fs::create_symlink(dir_ / "outside", bundle_ + "/Contents/Resources/outside");
  seal();
  write_file(dir_ / "outside", "two");
  EXPECT_EQ(verify(), 0);

  // Nothing else decides: no seal, no acceptance, whatever the environment says.
  fs::remove_all(bundle_ + "/Contents/_CodeSignature");
  testing_support::RunOptions options;
  options.set_environment = {{"ORVANDELLE_CODESIGN_ACCEPT", "1"}};
  EXPECT_EQ(run(codesign(), {"--verify", "--deep", "--strict", "-R", std::string("=") + kRequirement, bundle_},
                options)
                .status,
            1);
  EXPECT_EQ(assess(), 3);
  // A bundle that does not exist counts as a refusal, 1, and not as misuse, 2, since the argument
  // vector itself is correct.
  EXPECT_EQ(run(codesign(), {"--verify", "--deep", "--strict", "-R", std::string("=") + kRequirement,
                             (dir_ / "missing.app")})
                .status,
            1);
}

// ---- The bundle identifier ------------------------------------------------------------------------

std::string plist_with(const std::string& entries) {
  // The entries go into the dict as they are, without escaping, so a row can leave the identifier
  // out, repeat it or give it another type. The executable key is there in each case, so the dict
  // is never empty.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
         "\n  <key>CFBundleExecutable</key><string>Orvandelle</string>\n</dict>\n</plist>\n";
}
// The caller supplies XML text: "com.a&amp;b" is written unchanged here and must be sealed as
// "com.a&b".
std::string identifier_entry(const std::string& identifier) {
  return "  <key>CFBundleIdentifier</key>\n  <string>" + identifier + "</string>";
}

TEST_F(SealedBundle, TheSealRecordsTheIdentifierTheInfoPlistStates) {
  const std::string plist = bundle_ + "/Contents/Info.plist";
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string identifier;  // sealed; empty: sealing refuses, with a message naming this text
    std::string message;
  };
  const std::vector<Row> rows = {
      {"ours", [&] { write_file(plist, plist_with(identifier_entry("com.tolmir.orvandelle"))); },
       "com.tolmir.orvandelle", ""},
      {"another", [&] { write_file(plist, plist_with(identifier_entry("com.example.other"))); }, "com.example.other",
       ""},
      {"entities decoded", [&] { write_file(plist, plist_with(identifier_entry("com.a&amp;b"))); }, "com.a&b", ""},
      {"no Info.plist", [&] { fs::remove(plist); }, "", "Contents/Info.plist"},
      {"Info.plist a link to a valid one",
       [&] {
         // The target is a valid plist with our identifier, so sealing can refuse only because
         // Info.plist is a link.
         write_file(dir_ / "Info.plist", plist_with(identifier_entry("com.tolmir.orvandelle")));
         fs::remove(plist);
         fs::create_symlink(dir_ / "Info.plist", plist);
       },
       "", "Contents/Info.plist"},
      {"no identifier key", [&] { write_file(plist, plist_with("")); }, "", "no CFBundleIdentifier"},
      {"identifier twice",
       [&] {
         write_file(plist, plist_with(identifier_entry("com.tolmir.orvandelle") + "\n" +
                                      identifier_entry("com.example.other")));
       },
       "", "more than one CFBundleIdentifier"},
      {"identifier not a string",
       [&] { write_file(plist, plist_with("  <key>CFBundleIdentifier</key><integer>1</integer>")); }, "",
       "CFBundleIdentifier is no string"},
      {"identifier empty", [&] { write_file(plist, plist_with(identifier_entry(""))); }, "",
       "CFBundleIdentifier is no string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have left a link at this path, and writing through it would change the
    // file outside and keep the link. Removing first gives each row a regular file; it is harmless
    // when the plist is already gone.
    fs::remove(plist);
    row.prepare();
    auto sealed = standins::write_seal(bundle_, kRequirement, standins::Assessment::ACCEPT);
    if (row.identifier.empty()) {
      ASSERT_FALSE(sealed);
      EXPECT_THAT(sealed.error(), ::testing::HasSubstr(row.message));
      continue;
    }
    ASSERT_TRUE(sealed) << sealed.error();
    // This local hides the fixture's seal() for the rest of the loop body.
    auto seal = standins::read_seal(bundle_);
    ASSERT_TRUE(seal) << seal.error();
    EXPECT_EQ(seal->identifier, row.identifier);
  }
}

// Each row asks about the same requirement it sealed, so a mismatch of texts can never explain a
// 1. What remains is whether the identifier clause holds for the sealed identifier and whether
// Info.plist is still the sealed file.
TEST_F(SealedBundle, CodesignJudgesTheRequirementAgainstTheSealedIdentifier) {
  const std::string plist = bundle_ + "/Contents/Info.plist";
  const std::string ours = "identifier \"com.tolmir.orvandelle\"";
  const std::string other = "identifier \"com.example.other\"";
  struct Row {
    const char* name;
    std::string stated;       // the Info.plist's identifier when sealed
    std::string requirement;  // sealed, and asked about
    std::function<void()> change;
    int codesign;
  };
  // Sealing does not judge the requirement: a bundle stating com.example.other can be sealed for
  // ours, and only codesign then answers 1. The row that keeps the identifier but adds a newline
  // to the plist is refused as well, because the file's content no longer matches the seal.
  const std::vector<Row> rows = {
      {"our identifier", "com.tolmir.orvandelle", ours, [] {}, 0},
      {"a bundle of another identifier sealed for ours", "com.example.other", ours, [] {}, 1},
      {"a bundle of another identifier for its own", "com.example.other", other, [] {}, 0},
      {"our bundle sealed for another identifier", "com.tolmir.orvandelle", other, [] {}, 1},
      {"Info.plist changed to another identifier after sealing", "com.tolmir.orvandelle", ours,
       [&] { write_file(plist, plist_with(identifier_entry("com.example.other"))); }, 1},
      {"Info.plist changed, same identifier", "com.tolmir.orvandelle", ours,
       [&] { write_file(plist, plist_with(identifier_entry("com.tolmir.orvandelle")) + "\n"); }, 1},
      {"Info.plist removed after sealing", "com.tolmir.orvandelle", ours, [&] { fs::remove(plist); }, 1},
      {"identifier clause among others", "com.tolmir.orvandelle", std::string(kRequirement), [] {}, 0},
      {"another identifier among others", "com.example.other", std::string(kRequirement), [] {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before sealing, which reads the identifier from this file. It also undoes the
    // previous row, whose change touched nothing but Info.plist, so no copy of the bundle is
    // needed here.
    write_file(plist, plist_with(identifier_entry(row.stated)));
    seal(standins::Assessment::ACCEPT, row.requirement);
    row.change();
    EXPECT_EQ(verify(row.requirement), row.codesign);
    // The assessment judges the seal's verdict alone, as before.
    EXPECT_EQ(assess(), 0);
  }
}

// Only identifier clauses are really decided; other clauses, such as an anchor, count as true. So
// "anchor apple generic and identifier "com.example.other"" is true and false, hence false, while
// the same anchor with our identifier holds.
TEST(CodeRequirement, IdentifierClausesHoldForTheSealedIdentifierAlone) {
  struct Row {
    std::string requirement;
    bool holds;  // for com.tolmir.orvandelle
  };
  // Identifiers are compared whole, which is why the ".helper" one fails although ours is its
  // prefix. A negation flips the clause after it: "!" before the other identifier gives true,
  // before ours false.
  const std::vector<Row> rows = {
      {R"(identifier "com.tolmir.orvandelle")", true},
      {R"(identifier "com.example.other")", false},
      {R"(identifier com.tolmir.orvandelle)", true},
      {R"(identifier = "com.tolmir.orvandelle")", true},
      {R"(identifier "com.tolmir.orvandelle.helper")", false},
      {R"(identifier "com.tolmir.orvandelle" and anchor apple generic)", true},
      {R"(anchor apple generic and identifier "com.example.other")", false},
      {R"(anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345" and identifier "com.tolmir.orvandelle")",
       true},
      {R"(identifier "com.example.other" or identifier "com.tolmir.orvandelle")", true},
      {R"(!identifier "com.example.other")", true},
      {R"(! identifier "com.tolmir.orvandelle")", false},
      {R"((identifier "com.example.other" or identifier "com.tolmir.orvandelle") and anchor apple)", true},
      {R"(identifier "com.example.other" or identifier "x" and anchor apple)", false},
      {R"(identifier "com.tolmir.orvandelle" /* ours */)", true},
      {R"(identifier "com.tolmir.\orvandelle")", true},  // an escaped character is itself
      {"anchor apple generic", true},                     // no identifier clause: left to the sealed text
      {std::string(4096, 'r'), true},
      // Texts that do not parse hold for nothing.
      {"", false},
      {R"(identifier)", false},
      {R"(identifier "com.tolmir.orvandelle" "more")", false},
      {R"(identifier "com.tolmir.orvandelle)", false},
      {R"((identifier "com.tolmir.orvandelle")", false},
      {R"(identifier "com.tolmir.orvandelle"))", false},
      {R"(identifier "com.tolmir.orvandelle" and)", false},
      {R"(and identifier "com.tolmir.orvandelle")", false},
      {R"(identifier "com.tolmir.orvandelle" /* unclosed)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requirement);
    EXPECT_EQ(standins::requirement_holds(row.requirement, "com.tolmir.orvandelle"), row.holds);
  }
  // A seal without an identifier satisfies no identifier clause, not even an empty one.
  EXPECT_FALSE(standins::requirement_holds(R"(identifier "")", ""));
  EXPECT_TRUE(standins::requirement_holds("anchor apple generic", ""));
}

TEST(SealFormat, ParsesOnlyWellFormedSeals) {
  // The sha256 field needs a hexadecimal digest, and 64 digits is the length of a SHA-256 written
  // that way.
  const std::string member_file =
      R"({"executable":false,"kind":"file","path":"a","sha256":")" + std::string(64, '0') + R"("})";
  struct Row {
    std::string text;
    bool ok;
  };
  // Accepted rows have to be in the exact form seal_text writes, with keys in alphabetical order
  // and no spaces, because they are compared with its output. Member paths must strictly ascend,
  // so "b" before "a" and "a" twice both fail. The identifier may be absent, but if present it
  // must be a non-empty string; the requirement must be present but may be empty.
  const std::vector<Row> rows = {
      {R"({"assessment":"accept","format":"orvandelle-seal-1","members":[],"requirement":"r"})", true},
      {R"({"assessment":"refuse","format":"orvandelle-seal-1","members":[)" + member_file + R"(],"requirement":""})",
       true},
      {R"({"assessment":"maybe","format":"orvandelle-seal-1","members":[],"requirement":"r"})", false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","members":[],"requirement":1})", false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","members":[],"requirement":"r","x":0})", false},
      {R"({"assessment":"accept","members":[],"requirement":"r"})", false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","members":[{"kind":"file","path":"a"}],"requirement":"r"})",
       false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","members":[{"kind":"socket","path":"a"}],"requirement":"r"})",
       false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","members":[{"kind":"directory","path":"b"},{"kind":"directory","path":"a"}],"requirement":"r"})",
       false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","members":[{"kind":"directory","path":"a"},{"kind":"directory","path":"a"}],"requirement":"r"})",
       false},
      {"[]", false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","identifier":"com.x","members":[],"requirement":"r"})",
       true},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","identifier":"","members":[],"requirement":"r"})", false},
      {R"({"assessment":"accept","format":"orvandelle-seal-1","identifier":1,"members":[],"requirement":"r"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto seal = standins::parse_seal(row.text);
    EXPECT_EQ(seal.has_value(), row.ok) << (seal ? "" : seal.error());
    if (seal) {
      auto text = standins::seal_text(*seal);
      ASSERT_TRUE(text);
      // Writing a parsed seal gives back the same bytes plus a final newline. For rows without an
      // identifier this also means the key is left out, not written as an empty string, which the
      // parser would refuse.
      EXPECT_EQ(*text, row.text + "\n");
    }
  }
}

}  // namespace
