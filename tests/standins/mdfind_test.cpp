// The Spotlight stand-in: its one accepted command line, its roots file, what counts as the
// application's bundle, and the NUL framing of its output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

// Compared as a whole, spaces and quotes included; the identifier in it has to stay the same as
// the one in kOurs.
constexpr const char* kQuery = "kMDItemCFBundleIdentifier == 'com.tolmir.orvandelle'";

std::string mdfind() { return ts::bin_dir() + "/orvandelle-mdfind"; }

// The caller passes the whole key and value pair, so a test can vary the key, the value or the
// white space between them while the rest of the property list stays the same.
std::string plist(const std::string& identifier_entry) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n  " + identifier_entry +
         "\n  <key>CFBundleExecutable</key><string>Orvandelle</string>\n</dict>\n</plist>\n";
}
const std::string kOurs = plist("<key>CFBundleIdentifier</key><string>com.tolmir.orvandelle</string>");

void make_link(const std::string& target, const std::string& path) {
  // A failed ASSERT leaves only this helper, so the path is added to the message to show which
  // link was not made.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// The pieces of NUL-framed output; fails the test unless every piece ends with its NUL.
std::vector<std::string> pieces(const std::string& out) {
  std::vector<std::string> found;
  EXPECT_TRUE(out.empty() || out.back() == '\0') << "the last path lacks its NUL";
  std::size_t start = 0;
  // For "a\0b\0" the NULs are at 1 and 3: the loop takes "a", moves to 2, takes "b", moves to 4
  // and finds no more. Text after the last NUL is not collected; the check above reports it.
  for (std::size_t end = out.find('\0'); end != std::string::npos; end = out.find('\0', start)) {
    found.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return found;
}

class Mdfind : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::write_file(first_ + "/Orvandelle.app/Contents/Info.plist", kOurs);
    // Only the first root is listed here. A test that wants the second has to fill it and rewrite
    // this file.
    ts::write_file(roots_, first_ + "\n");
  }

  ts::ProcessResult search(const std::vector<std::string>& arguments = {"-0", kQuery}) const {
    // The roots reach the program through this variable alone; the command line has no place for
    // them.
    return ts::run(mdfind(), arguments, {.set_environment = {{"ORVANDELLE_MDFIND_ROOTS", roots_}}});
  }

  // Declared first because the paths below are built from it in order of declaration.
  ts::TempDir dir_;
  const std::string first_ = dir_ / "first";
  const std::string second_ = dir_ / "second";
  const std::string roots_ = dir_ / "roots";
};

TEST_F(Mdfind, AnswersOnlyTheUpdatersExactQuestion) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  };
  const std::vector<Row> rows = {
      {"exact", {"-0", kQuery}, 0},
      {"no arguments", {}, 2},
      {"framing only", {"-0"}, 2},
      {"query only", {kQuery}, 2},
      {"reordered", {kQuery, "-0"}, 2},
      {"extra argument", {"-0", kQuery, "-onlyin"}, 2},
      {"another identifier", {"-0", "kMDItemCFBundleIdentifier == 'com.tolmir.other'"}, 2},
      {"query with spaces changed", {"-0", "kMDItemCFBundleIdentifier=='com.tolmir.orvandelle'"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = search(row.arguments);
    EXPECT_EQ(result.status, row.status);
    if (row.status == 0) {
      // The NUL is added as a counted string, since appending the literal "\0" would add nothing.
      EXPECT_EQ(result.out, first_ + "/Orvandelle.app" + std::string(1, '\0'));
    } else {
      // A refusal leaves standard output empty, so it cannot be read as a list of paths; the
      // complaint goes to standard error.
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err, "");
    }
  }
}

TEST_F(Mdfind, WithoutRootsFileFindsNothing) {
  // Removed explicitly, because the variable could otherwise be inherited from the environment the
  // tests run in.
  auto unset = ts::run(mdfind(), {"-0", kQuery}, {.unset_environment = {"ORVANDELLE_MDFIND_ROOTS"}});
  EXPECT_EQ(unset.status, 0);
  EXPECT_EQ(unset.out, "");
  auto missing = ts::run(mdfind(), {"-0", kQuery}, {.set_environment = {{"ORVANDELLE_MDFIND_ROOTS", dir_ / "none"}}});
  // Status 0 with no output means "nothing found", as opposed to the 2 given for a wrong command
  // line.
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "");
}

TEST_F(Mdfind, ReportsEveryBundleOfTheIdentifierBelowTheRootsWithoutFollowingLinks) {
  // Found: nested at any depth, in either root, inside another bundle.
  ts::write_file(first_ + "/deep/er/Copy.app/Contents/Info.plist", kOurs);
  // Lies inside a bundle that itself matches, so the search must go on below a hit.
  ts::write_file(first_ + "/Orvandelle.app/Contents/Helpers/Inner.app/Contents/Info.plist", kOurs);
  // Covers a space in the name, and a line break and tab between the key and its value.
  ts::write_file(second_ + "/Other Name.app/Contents/Info.plist",
                 plist("<key>CFBundleIdentifier</key>\n\t<string>com.tolmir.orvandelle</string>"));
  // Not found: another identifier, the identifier under another key, no property list, no .app name,
  // a file named like a bundle, and every kind of link.
  ts::write_file(first_ + "/Foreign.app/Contents/Info.plist",
                 plist("<key>CFBundleIdentifier</key><string>com.tolmir.orvandelle.helper</string>"));
  ts::write_file(first_ + "/Named.app/Contents/Info.plist",
                 plist("<key>CFBundleName</key><string>com.tolmir.orvandelle</string>"));
  fs::create_directories(first_ + "/Empty.app/Contents");
  ts::write_file(first_ + "/Orvandelle/Contents/Info.plist", kOurs);
  // Nothing stands before the extension, so this does not count as a bundle name.
  ts::write_file(first_ + "/.app/Contents/Info.plist", kOurs);
  ts::write_file(first_ + "/File.app", kOurs);
  // Followed, this link would report the second root's bundle once more under the first.
  make_link(second_, first_ + "/second-link");
  make_link(first_ + "/Orvandelle.app", first_ + "/Linked.app");
  ts::write_file(first_ + "/plist-link-target.xml", kOurs);
  fs::create_directories(first_ + "/PlistLinked.app/Contents");
  make_link(first_ + "/plist-link-target.xml", first_ + "/PlistLinked.app/Contents/Info.plist");
  fs::create_directories(first_ + "/ContentsLinked.app");
  make_link(first_ + "/Orvandelle.app/Contents", first_ + "/ContentsLinked.app/Contents");
  // Opening a pipe for reading waits for a writer, so a search that opened this or the next one
  // plainly would hang.
  ASSERT_EQ(::mkfifo((first_ + "/Piped.app").c_str(), 0600), 0);
  fs::create_directories(first_ + "/PipedPlist.app/Contents");
  ASSERT_EQ(::mkfifo((first_ + "/PipedPlist.app/Contents/Info.plist").c_str(), 0600), 0);
  // A root that is itself a link, a missing root and an empty line are skipped.
  make_link(second_, dir_ / "root-link");
  // The last root has no newline after it and must still be read.
  ts::write_file(roots_, first_ + "\n\n" + (dir_ / "missing") + "\n" + (dir_ / "root-link") + "\n" + second_);

  auto result = search();
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> found = pieces(result.out);
  // Walk order inside a root follows the listing; the roots keep their order.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found.back(), second_ + "/Other Name.app");
  // With the second root's bundle checked and taken off, only the first root's are left, and those
  // can be sorted without hiding a wrong order of roots.
  found.pop_back();
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{first_ + "/Orvandelle.app",
                                             first_ + "/Orvandelle.app/Contents/Helpers/Inner.app",
                                             first_ + "/deep/er/Copy.app"}));
}

}  // namespace
