// Reconstruction of a candidate beside an installed bundle, from reused files and a blob archive that
// the release tool wrote for the pair, then broken one way at a time.
#include "updates/staging/reconstruct.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack/archive.h"
#include "pack/pack.h"
#include "platform/files.h"
#include "platform/seam.h"
#include "support/bundles.h"
#include "support/failing_call.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/verification/candidate.h"

namespace updates::staging {
namespace {

namespace fs = std::filesystem;
using testing_support::BeforeOpen;
using testing_support::TempDir;
using testing_support::exists;
using testing_support::read_file;
using testing_support::write_file;

// Success becomes "ok" and a failure its code's text, so a test compares one string for both
// outcomes and a mismatch prints the code that came back.
std::string code_of(const Result<void>& result) { return result ? "ok" : std::string(result.error().text()); }
std::string text(Code code) { return std::string(code_text(code)); }

// Uses lstat, so a link is judged by its own mode and not by its target's. The mask 07777 keeps
// the set-id, set-group-id and sticky bits, which the test of the root's mode needs to see.
unsigned mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads the link's own content without following it. A failed read is recorded as a test failure
// and gives an empty string, so the caller's comparison still runs.
std::string link_text(const std::string& path) {
  auto content = platform::read_link(path);
  EXPECT_TRUE(content) << path;
  return content.value_or("");
}


// Both bundles hold these 153600 bytes at the same path. Tests that need different content of the
// same length pass another second argument to noise.
const std::string kShared = testing_support::noise(150 * 1024, 1);  // the same in both releases: reused
// Also identical in both bundles, but executable, so that a reused file's mode is covered as well
// as its content.
const std::string kEngine = "#!/bin/sh\necho engine\n";
// Each line carries the offset at which it starts: the first is "new main executable 0" and takes
// 22 bytes with its newline, so the second ends in 22 and the third in 45. No two lines are alike,
// so a chunk lost, repeated or moved during extraction would show in the comparison. The loop
// stops at the first length of 307200 or more.
const std::string kNewExecutable = [] {
  std::string out;
  while (out.size() < 300 * 1024) out += "new main executable " + std::to_string(out.size()) + "\n";
  return out;
}();

// Sets the file creation mask for one scope.
class Umask {
 public:
  // The mask belongs to the whole process, so it is put back even when an ASSERT leaves the scope
  // early. Copying is deleted because a copy would restore the mask a second time.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

// Runs `action` before the platform's calls of one kind; installed for one scope.
class Before : public platform::Observer {
 public:
  // The object registers itself, so it must outlive each platform call made while it is installed.
  // The destructor clears the observer and does not bring back an earlier one, so two of these
  // cannot be nested.
  Before(platform::Call call, std::function<void()> action) : call_(call), action_(std::move(action)) {
    platform::set_observer(this);
  }
  ~Before() override { platform::set_observer(nullptr); }
  Before(const Before&) = delete;
  Before& operator=(const Before&) = delete;
  // The action runs at each call of the chosen kind, so one that should act only once has to count
  // for itself. Returning no value lets the real call go ahead.
  std::optional<int> before(const platform::CallInfo& call) override {
    if (call.call == call_) action_();
    return std::nullopt;
  }

 private:
  platform::Call call_;
  std::function<void()> action_;
};

// SetUp lays out both bundles but makes no archive. A test first changes the installed bundle if
// it needs to, then calls release() to fill `archive` and `description`, then perhaps damages one
// of them, and finally calls run(). `dir` has to stay the first member, because the paths below
// are built from it.
class ReconstructTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string installed = dir / "Applications/Orvandelle.app";
  const std::string fresh = dir / "release/Orvandelle.app";  // the new release as its maker has it
  // Lies beside the installed bundle, not in it, since a candidate inside the installed bundle is
  // refused with STAGING_INSIDE_APP.
  const std::string work = dir / "Applications/.orvandelle-update-0123456789abcdef";
  const std::string candidate = work + "/candidate.app";
  // Not const like the paths above: use_archive() and some rows of the refusal test point it at
  // another file.
  std::string archive = dir / "update.zip";
  package::Description description;

  // The new release has one example of each case: a changed file, reused files, two files with
  // equal content, an empty file, executables, nested directories and links. Counts in the tests,
  // such as the six expected blobs, depend on this list, so a file added here changes them.
  void SetUp() override {
    make_installed();
    write_file(fresh + "/Contents/Info.plist", "<plist>1.1.0</plist>\n");
    write_file(fresh + "/Contents/MacOS/Orvandelle", kNewExecutable, 0755);
    write_file(fresh + "/Contents/Resources/shared.bin", kShared);
    write_file(fresh + "/Contents/Resources/core/engine", kEngine, 0755);
    write_file(fresh + "/Contents/Resources/noise.bin", testing_support::noise(200 * 1024, 2));
    write_file(fresh + "/Contents/Resources/one.txt", "the same words\n");
    write_file(fresh + "/Contents/Resources/two.txt", "the same words\n");
    write_file(fresh + "/Contents/Resources/empty", "");
    const std::string framework = fresh + "/Contents/Frameworks/X.framework";
    write_file(framework + "/Versions/A/X", "framework library\n", 0755);
    // Both links are relative, and X leads through Current to Versions/A/X. One points to a
    // directory and one to a file, which is why the tests that walk the tree must ask whether an
    // entry is a link before they ask anything else.
    fs::create_symlink("A", framework + "/Versions/Current");
    fs::create_symlink("Versions/Current/X", framework + "/X");
    // Only the parent is made. The candidate must not exist yet, because reconstruction creates it
    // and refuses one that is already there.
    fs::create_directories(work);
  }

  // Removes whatever is there first, so a test can also call it between rows to undo the damage
  // done by the row before. Info.plist and the main executable differ from the new release at the
  // same paths; shared.bin and engine do not.
  void make_installed() {
    fs::remove_all(installed);
    write_file(installed + "/Contents/Info.plist", "<plist>1.0.0</plist>\n");
    write_file(installed + "/Contents/MacOS/Orvandelle", "old main executable\n", 0755);
    write_file(installed + "/Contents/Resources/shared.bin", kShared);
    write_file(installed + "/Contents/Resources/core/engine", kEngine, 0755);
  }

  // `oldBundles` is what lets the description mark files as reused. It is read when release()
  // runs, so changes to the installed bundle count for reuse only if they are made before that.
  pack::DescribeOptions options() const {
    pack::DescribeOptions options;
    options.productId = std::string(build::kProductId);
    options.version = "1.1.0";
    options.releaseId = "00000000-0000-4000-8000-000000000011";
    options.fromVersions = {"1.0.0"};
    options.archiveUrl = "https://updates.example.com/update.zip";
    options.oldBundles = {installed};
    return options;
  }

  // The release tool's three steps: describe, write the archive, describe with the archive's facts.
  void release(pack::DescribeOptions describe = {}) {
    // An empty product id stands for "no options given", which is how the default argument selects
    // options(). The function must return void, because the ASSERT macros leave it with a plain
    // return.
    if (describe.productId.empty()) describe = options();
    auto placeholder = pack::describe(fresh, describe);
    ASSERT_TRUE(placeholder) << placeholder.error();
    fs::remove(archive);
    auto written = pack::write_archive(fresh, *placeholder, archive);
    ASSERT_TRUE(written) << written.error();
    auto text = pack::describe(fresh, describe);
    ASSERT_TRUE(text) << text.error();
    auto decoded = package::Description::decode(*text);
    ASSERT_TRUE(decoded);
    description = std::move(*decoded);
    // Size and digest are taken from the archive as written, after decoding, so the description in
    // memory matches the file on disk.
    use_archive(archive);
  }

  // Makes the description name the archive at `path`, whatever it holds.
  void use_archive(const std::string& path) {
    // Setting the path, size and digest together lets a wrong archive pass the size and digest
    // checks, so that the test reaches the checks on its contents.
    archive = path;
    auto facts = pack::archive_facts(path);
    ASSERT_TRUE(facts) << facts.error();
    description.archive.size = facts->size;
    description.archive.sha256 = facts->sha256;
  }

  package::File& file(std::string_view path) {
    // Returns a reference into `description`, so a test can change the entry in place. An unknown
    // path is recorded as a failure and yields a static dummy, which keeps the reference valid
    // while the test goes on.
    for (auto& entry : description.files) {
      if (auto* f = std::get_if<package::File>(&entry); f != nullptr && f->path == path) return *f;
    }
    ADD_FAILURE() << "no file " << path;
    static package::File none;
    return none;
  }

  // For tests that cancel or watch progress; the overload without arguments passes a flag that
  // stays false.
  Result<void> run(const CancelFlag& cancel, const Progress& progress = {}) {
    return reconstruct(installed, candidate, archive, description, cancel, progress);
  }
  Result<void> run() {
    const CancelFlag running{false};
    return run(running);
  }
};

TEST_F(ReconstructTest, BuildsExactlyTheReleaseFromReusedFilesAndBlobs) {
  release();
  // Checked first, because without reuse the rest would pass while exercising only the path
  // through blobs.
  ASSERT_TRUE(file("Contents/Resources/shared.bin").reuse);
  ASSERT_TRUE(file("Contents/Resources/core/engine").reuse);
  // The two files with the same content share one blob.
  EXPECT_EQ(expected_blobs(description).size(), 6u);

  // The callback receives increments, not running totals, hence the sum.
  std::uint64_t reported = 0;
  const CancelFlag running{false};
  ASSERT_EQ(code_of(run(running, [&](std::uint64_t n) { reported += n; })), "ok");

  // Counts each file, not each blob: one.txt and two.txt are 15 bytes each and add 30, although a
  // single blob serves both.
  std::uint64_t total = 0;
  for (const auto& entry : description.files) {
    if (const auto* f = std::get_if<package::File>(&entry)) {
      total += f->size;
      EXPECT_EQ(read_file(candidate + "/" + f->path), read_file(fresh + "/" + f->path)) << f->path;
    }
  }
  EXPECT_EQ(reported, total) << "reused and extracted bytes alike are reported";
  // Link contents are written as given, relative and unresolved.
  EXPECT_EQ(link_text(candidate + "/Contents/Frameworks/X.framework/X"), "Versions/Current/X");
  EXPECT_EQ(link_text(candidate + "/Contents/Frameworks/X.framework/Versions/Current"), "A");
  // The installed bundle was only read.
  EXPECT_EQ(read_file(installed + "/Contents/Info.plist"), "<plist>1.0.0</plist>\n");
  EXPECT_EQ(read_file(installed + "/Contents/Resources/shared.bin"), kShared);
}

TEST_F(ReconstructTest, ModesDoNotDependOnTheFileCreationMask) {
  release();
  // 000 and 002 once left every directory writable by others or by the group, 077 closed them to
  // everyone but the owner.
  std::vector<mode_t> masks = {0, 02, 022, 077};
  // Mask 0777 strips all permission bits from whatever is created, so an ordinary user could not
  // enter a fresh directory before its mode is set.
  if (::geteuid() == 0) masks.push_back(0777);  // with no owner bits only root can fill the directories
  for (mode_t mask : masks) {
    SCOPED_TRACE(::testing::Message() << "mask " << std::oct << mask);
    // A candidate left by the mask before would be refused with STAGING_CREATE_FAILED.
    fs::remove_all(candidate);
    {
      // The mask holds for the reconstruction alone and is back to normal before the modes are
      // read.
      Umask scoped(mask);
      ASSERT_EQ(code_of(run()), "ok");
    }
    // The root ends with the installed bundle's permission bits: installed, it opens for everyone the
    // old bundle did.
    EXPECT_EQ(mode_of(candidate), mode_of(installed) & 0777u);
    EXPECT_EQ(mode_of(candidate + "/Contents/MacOS/Orvandelle"), 0755u);
    EXPECT_EQ(mode_of(candidate + "/Contents/Resources/core/engine"), 0755u);  // reused
    EXPECT_EQ(mode_of(candidate + "/Contents/Info.plist"), 0644u);
    EXPECT_EQ(mode_of(candidate + "/Contents/Resources/empty"), 0644u);
    EXPECT_EQ(mode_of(candidate + "/Contents/Resources"), 0755u);
    // Every directory below the root, whatever its depth.
    for (const auto& entry : fs::recursive_directory_iterator(candidate)) {
      // is_directory() follows links, so Versions/Current would count as a directory while
      // mode_of() reports the link's own mode. The link test keeps it out.
      if (entry.is_directory() && !entry.is_symlink()) {
        EXPECT_EQ(mode_of(entry.path().string()), 0755u) << entry.path();
      }
    }
  }
}

// Set-id, set-group-id and sticky bits on the installed bundle's top directory are not carried to the
// new one: only its read, write and search bits are.
TEST_F(ReconstructTest, TheRootTakesNoSpecialBitsFromTheInstalledOne) {
  release();
  struct Row {
    mode_t installed;
    mode_t root;
  };
  // The expected root is the installed mode with only its lower nine bits: 07750 gives 0750 and
  // 06711 gives 0711.
  for (const Row& row : {Row{02755, 0755}, Row{04755, 0755}, Row{01777, 0777}, Row{07750, 0750}, Row{06711, 0711}}) {
    SCOPED_TRACE(::testing::Message() << "installed " << std::oct << row.installed);
    fs::remove_all(candidate);
    ASSERT_EQ(::chmod(installed.c_str(), row.installed), 0);
    // A system may drop special bits during chmod without an error. The row would then prove
    // nothing, so the test stops here.
    ASSERT_EQ(mode_of(installed), row.installed) << "the file system keeps the bits";
    EXPECT_EQ(code_of(run()), "ok");
    EXPECT_EQ(mode_of(candidate), row.root);
    // Only the root follows the installed bundle. Directories below it get 0755 even in the rows
    // whose root ends as 0750 or 0711.
    EXPECT_EQ(mode_of(candidate + "/Contents"), 0755u);
    ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
  }
}

// A directory of the candidate swapped for a link while the tree is being made cannot lead anything
// outside: every directory and link is made relative to a descriptor of its parent opened below the
// held root, through no link.
TEST_F(ReconstructTest, ADirectorySwappedForALinkMeanwhileLeadsNothingOutside) {
  release();
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  int made = 0;
  Before swap(platform::Call::MAKE_DIRECTORY, [&] {
    // The root, then Contents, then the first directory inside it: Contents is a link by then.
    if (++made != 3) return;
    // Moved aside, which frees the name for the link and keeps the real directory intact
    // elsewhere.
    fs::rename(candidate + "/Contents", dir / "Contents.moved");
    fs::create_directory_symlink(outside, candidate + "/Contents");
  });
  EXPECT_EQ(code_of(run()), text(Code::PATH_LINK));
  // The release has nine directories counting the root. A count of three shows that the run
  // stopped at the swap and asked for no further directory.
  EXPECT_EQ(made, 3);
  EXPECT_TRUE(fs::is_empty(outside));
}

// A power cut after the swap must find the new bundle whole: each file's data is written out and its
// mode set, every entry is made, links included, and only then one barrier makes all of it durable; no
// file pays a full synchronisation of its own, and nothing changes after the barrier.
TEST_F(ReconstructTest, EverythingIsDurableWhenItReturns) {
  release();
  testing_support::FailingCall calls;  // records only
  ASSERT_EQ(code_of(run()), "ok");
  const auto& seen = calls.seen();
  // Index of the last matching call, or -1 if there was none. As -1 is below each real index, a
  // "before the barrier" check also holds for a call that never happened; where the call must
  // exist, a separate check for at least 0 goes with it.
  auto last = [&](platform::Call call, const std::string& path) {
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].call == call && seen[i].path == path) at = static_cast<std::ptrdiff_t>(i);
    }
    return at;
  };
  auto first = [&](platform::Call call, const std::string& path) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].call == call && seen[i].path == path) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  // Paths are compared as strings, so the root is resolved first; the temporary directory may
  // itself be reached through a link.
  const std::string root = fs::canonical(candidate).string();
  std::vector<std::ptrdiff_t> barriers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].call == platform::Call::BARRIER) barriers.push_back(static_cast<std::ptrdiff_t>(i));
    EXPECT_NE(seen[i].call, platform::Call::FULL_SYNC) << seen[i].path;
  }
  // An ASSERT, because the next line takes the first element and everything after it is measured
  // against that index.
  ASSERT_EQ(barriers.size(), 1u) << "one barrier for the whole tree";
  const std::ptrdiff_t barrier = barriers.front();
  EXPECT_EQ(seen[barrier].path, root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    // is_regular_file() follows links, so the framework's link X would pass for a file that ought
    // to have been written out.
    if (entry.is_symlink()) continue;
    if (entry.is_regular_file()) {
      const auto written_out = first(platform::Call::WRITE_OUT, path);
      EXPECT_GE(last(platform::Call::CHANGE_MODE, path), 0);
      EXPECT_LT(last(platform::Call::CHANGE_MODE, path), barrier);
      // For the empty file there may be no write at all; last() then gives -1 and the comparison
      // still holds.
      EXPECT_LT(last(platform::Call::WRITE, path), written_out) << "written out after its last write";
      // The first and the last write-out being the same call means there was exactly one.
      EXPECT_EQ(last(platform::Call::WRITE_OUT, path), written_out) << "written out once";
      EXPECT_LT(written_out, barrier);
      EXPECT_GE(written_out, 0);
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    // Made by the first call of its kind: later opens only read it back.
    const platform::Call making = entry.is_symlink()     ? platform::Call::MAKE_SYMLINK
                                  : entry.is_directory() ? platform::Call::MAKE_DIRECTORY
                                                         : platform::Call::OPEN;
    const auto made = first(making, path);
    EXPECT_GE(made, 0);
    EXPECT_LT(made, barrier);
  }
  EXPECT_LT(last(platform::Call::CHANGE_MODE, root), barrier) << "the root's own mode";
  // Opening and reading are still allowed here, since the tree proof reads the files back after
  // the barrier.
  for (std::size_t i = static_cast<std::size_t>(barrier) + 1; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].path);
    for (const platform::Call changing : {platform::Call::WRITE, platform::Call::CHANGE_MODE,
                                          platform::Call::MAKE_DIRECTORY, platform::Call::MAKE_SYMLINK,
                                          platform::Call::RENAME, platform::Call::REMOVE_FILE}) {
      EXPECT_NE(seen[i].call, changing) << "a change after the barrier";
    }
  }
}

// A write-out or the barrier that fails fails the reconstruction before the tree proof: a tree that
// may not be on the disk is never passed on as proven.
TEST_F(ReconstructTest, AFailedWriteOutOrBarrierIsSyncFailed) {
  release();
  struct Row {
    const char* what;
    testing_support::FailingCall::Rule rule;
  };
  // The number before the error code says which matching call fails: 1 is the first, while 3 lets
  // two write-outs succeed before the failure. Both error codes must end as the same SYNC_FAILED.
  const std::vector<Row> rows = {
      {"first write-out", {platform::Call::WRITE_OUT, "", 1, EIO}},
      {"a later write-out", {platform::Call::WRITE_OUT, "", 3, EIO}},
      {"barrier", {platform::Call::BARRIER, "", 1, EIO}},
      {"barrier, no space", {platform::Call::BARRIER, "", 1, ENOSPC}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(candidate);
    testing_support::FailingCall failing(row.rule);
    EXPECT_EQ(code_of(run()), text(Code::SYNC_FAILED));
    EXPECT_TRUE(failing.fired());
    const auto& seen = failing.seen();
    // The failing call is recorded too, so a barrier row counts exactly one. That also shows a
    // failed barrier is not tried again.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.call == platform::Call::BARRIER; }),
              row.rule.call == platform::Call::BARRIER ? 1 : 0)
        << "a failed write-out stops before the barrier";
  }
}

TEST_F(ReconstructTest, EverythingReusedNeedsAnArchiveWithoutEntries) {
  fs::remove_all(installed);
  // Links are copied as links; by default the copy would follow them and the two trees would
  // differ. This has to come before release(), which decides on reuse from the installed bundle as
  // it is then.
  fs::copy(fresh, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  release();
  EXPECT_TRUE(expected_blobs(description).empty());
  // A ZIP end record without a comment has a 4-byte signature, four 2-byte fields, two 4-byte
  // fields and a 2-byte comment length: 4 + 8 + 8 + 2 = 22.
  EXPECT_EQ(description.archive.size, 22u) << "just the end record";
  EXPECT_EQ(code_of(run()), "ok");
}

TEST_F(ReconstructTest, DirectoriesAreCreatedParentsFirstWhateverTheirOrder) {
  release();
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < description.files.size(); ++i) {
    if (std::holds_alternative<package::Directory>(description.files[i])) at.push_back(i);
  }
  // Fewer than three would make a poor reversal, and with none at all `at.size() - 1` below would
  // wrap around.
  ASSERT_GE(at.size(), 3u);
  // Reverses the directories among themselves and leaves files and links in their places. With
  // five directories the first swaps with the fifth, the second with the fourth, and the third
  // stays.
  for (std::size_t i = 0, j = at.size() - 1; i < j; ++i, --j) std::swap(description.files[at[i]], description.files[at[j]]);
  EXPECT_EQ(code_of(run()), "ok");
}

// Everything that is refused before the archive is proven or the candidate is created.
TEST_F(ReconstructTest, RefusalsCreateNothing) {
  release();
  // The rows change the fixture's description and archive as well as their own arguments, so both
  // are kept here and put back before each row.
  const package::Description good = description;
  const std::string good_archive = archive;
  fs::create_symlink(installed, dir / "Applications/Alias.app");
  struct Row {
    const char* what;
    // The three references are the row's own copies of the arguments to reconstruct(). A row
    // alters just what it is about, and the rest stays valid.
    std::function<void(std::string& installed_path, std::string& candidate_path, bool& cancelled)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"cancelled before the start", [](std::string&, std::string&, bool& c) { c = true; }, text(Code::CANCELLED)},
      {"installed bundle missing", [&](std::string& i, std::string&, bool&) { i = dir / "Applications/Gone.app"; },
       text(Code::BASE_UNAVAILABLE)},
      {"installed path with a NUL byte", [&](std::string& i, std::string&, bool&) { i.push_back('\0'); },
       text(Code::BASE_UNAVAILABLE)},
      {"candidate without a parent", [](std::string&, std::string& c, bool&) { c = "/"; }, text(Code::PATH_INVALID)},
      {"candidate's parent missing", [&](std::string&, std::string& c, bool&) { c = dir / "nowhere/candidate.app"; },
       text(Code::PATH_UNAVAILABLE)},
      {"candidate inside the installed bundle, and the archive missing too",
       [&](std::string&, std::string& c, bool&) {
         // Two things are wrong at once. Expecting STAGING_INSIDE_APP fixes the order: the
         // candidate's place is judged before the archive is opened.
         c = installed + "/Contents/candidate.app";
         archive = dir / "missing.zip";
       },
       text(Code::STAGING_INSIDE_APP)},
      {"candidate directly in the installed bundle",
       [&](std::string&, std::string& c, bool&) { c = installed + "/candidate.app"; }, text(Code::STAGING_INSIDE_APP)},
      {"candidate inside the installed bundle reached through a link",
       [&](std::string&, std::string& c, bool&) { c = dir / "Applications/Alias.app/Contents/candidate.app"; },
       text(Code::STAGING_INSIDE_APP)},
      {"candidate named ..", [&](std::string&, std::string& c, bool&) { c = work + "/.."; }, text(Code::PATH_INVALID)},
      {"archive missing", [&](std::string&, std::string&, bool&) { archive = dir / "missing.zip"; },
       text(Code::FILE_UNAVAILABLE)},
      {"archive digest differs", [&](std::string&, std::string&, bool&) { description.archive.sha256[0] ^= 1; },
       text(Code::HASH_MISMATCH)},
      {"archive one byte longer", [&](std::string&, std::string&, bool&) { description.archive.size -= 1; },
       text(Code::SIZE_MISMATCH)},
      {"archive holding blobs no longer needed",
       [&](std::string&, std::string&, bool&) {
         // Described without an old bundle, the release needs blobs for shared.bin and engine too,
         // so this archive holds eight where the current description expects six. The blobs
         // themselves are good; the two extra ones are the reason for the refusal.
         pack::DescribeOptions nothing_reused = options();
         nothing_reused.oldBundles.clear();
         auto text = pack::describe(fresh, nothing_reused);
         ASSERT_TRUE(text);
         ASSERT_TRUE(pack::write_archive(fresh, *text, dir / "everything.zip"));
         use_archive(dir / "everything.zip");
       },
       text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"archive that is not a ZIP archive",
       [&](std::string&, std::string&, bool&) {
         // The description gets this file's true size and digest, so only its format is left to be
         // refused.
         write_file(dir / "text.zip", "no archive at all\n");
         use_archive(dir / "text.zip");
       },
       text(Code::ARCHIVE_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    description = good;
    archive = good_archive;
    std::string installed_path = installed;
    std::string candidate_path = candidate;
    bool cancelled = false;
    row.change(installed_path, candidate_path, cancelled);
    const CancelFlag cancel{cancelled};
    EXPECT_EQ(code_of(reconstruct(installed_path, candidate_path, archive, description, cancel, {})), row.expected);
    // Holds for each row, whichever check refused it: neither the candidate nor any helper file
    // may remain in the work directory.
    EXPECT_TRUE(fs::is_empty(work)) << "something was created";
    EXPECT_FALSE(exists(installed + "/candidate.app"));
    EXPECT_FALSE(exists(installed + "/Contents/candidate.app"));
  }
}

TEST_F(ReconstructTest, ExistingCandidateIsLeftUntouched) {
  release();
  write_file(candidate + "/left-over", "from an earlier attempt");
  ::chmod(candidate.c_str(), 0755);
  EXPECT_EQ(code_of(run()), text(Code::STAGING_CREATE_FAILED));
  EXPECT_EQ(read_file(candidate + "/left-over"), "from an earlier attempt");
  // Exactly one entry, the left-over file: the refused attempt added nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(candidate), fs::directory_iterator()), 1);
  EXPECT_EQ(mode_of(candidate), 0755u);
}

TEST_F(ReconstructTest, DirectoryWhoseParentIsNotListedIsNotCreated) {
  release();
  // Removes the directory's own entry but keeps the files and the core directory below it, so the
  // description still asks for things inside a directory that it no longer lists.
  std::erase_if(description.files, [](const package::Entry& e) {
    return std::holds_alternative<package::Directory>(e) && package::entry_path(e) == "Contents/Resources";
  });
  EXPECT_EQ(code_of(run()), text(Code::WRITE_FAILED));
  // The missing parent is not made up on the way; the run fails instead.
  EXPECT_FALSE(exists(candidate + "/Contents/Resources"));
}

TEST_F(ReconstructTest, ReusedFilesMustBeWhatTheDescriptionSays) {
  release();
  const std::string shared = installed + "/Contents/Resources/shared.bin";
  struct Row {
    const char* what;
    std::function<void()> change;
    std::string expected;
  };
  // The description expects 153600 bytes. A copy of 153601 is reported as a wrong size, while one
  // of 153599 is reported as a wrong hash. The two link rows lead to the right content, so a run
  // that followed the link would succeed.
  const std::vector<Row> rows = {
      {"installed copy longer", [&] { write_file(shared, kShared + "x"); }, text(Code::SIZE_MISMATCH)},
      {"installed copy shorter", [&] { write_file(shared, kShared.substr(1)); }, text(Code::HASH_MISMATCH)},
      {"installed copy differs", [&] { write_file(shared, testing_support::noise(kShared.size(), 9)); }, text(Code::HASH_MISMATCH)},
      {"installed copy missing", [&] { fs::remove(shared); }, text(Code::FILE_UNAVAILABLE)},
      {"installed copy is a link to the right content",
       [&] {
         fs::remove(shared);
         fs::create_symlink(fresh + "/Contents/Resources/shared.bin", shared);
       },
       text(Code::PATH_LINK)},
      {"a directory on the way is a link",
       [&] {
         fs::remove_all(installed + "/Contents/Resources/core");
         fs::create_symlink(fresh + "/Contents/Resources/core", installed + "/Contents/Resources/core");
       },
       text(Code::PATH_LINK)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Repairs the installed bundle after the row before. The description is not made again, so it
    // still describes the undamaged files.
    make_installed();
    fs::remove_all(candidate);
    row.change();
    EXPECT_EQ(code_of(run()), row.expected);
    EXPECT_TRUE(exists(candidate)) << "a failure after creation leaves the candidate for the caller";
  }
}

// A directory on the way is swapped for a link right before a file is created below it, or read below
// it from the installed bundle: the open itself refuses, and nothing is written where the link leads.
TEST_F(ReconstructTest, ADirectorySwappedForALinkMeanwhileIsRefused) {
  release();
  const std::string elsewhere = dir / "elsewhere";
  struct Row {
    const char* what;
    // Given from the bundle's name on, without the temporary directory in front; a slash is added
    // before it where the swap is installed.
    std::string opened;   // the path whose open the swap comes before
    std::string swapped;  // the directory replaced by a link to `elsewhere`
    std::string copied;   // what `elsewhere` holds first
  };
  const std::vector<Row> rows = {
      {"a directory of the candidate", "candidate.app/Contents/Resources/noise.bin",
       candidate + "/Contents/Resources", ""},
      {"the candidate's first component", "candidate.app/Contents/Resources/noise.bin", candidate + "/Contents", ""},
      {"a directory of the installed bundle", "Orvandelle.app/Contents/Resources/core/engine",
       installed + "/Contents/Resources/core", fresh + "/Contents/Resources/core"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    make_installed();
    fs::remove_all(candidate);
    fs::remove_all(elsewhere);
    if (row.copied.empty()) {
      fs::create_directories(elsewhere);
    } else {
      // For the installed bundle, the link leads to a correct copy of the engine. Its content
      // would pass the size and hash checks, so PATH_LINK can only come from refusing the link
      // itself.
      fs::copy(row.copied, elsewhere, fs::copy_options::recursive);
    }
    // Sorted, because a directory is listed in no particular order and the two lists are compared
    // whole.
    const auto listed = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) names.push_back(entry.path().string());
      std::ranges::sort(names);
      return names;
    };
    const auto before = listed();
    Result<void> result;
    {
      // The inner scope removes the hook before the test puts the directories back; `result` is
      // declared outside it so that it can be checked afterwards.
      BeforeOpen swap("/" + row.opened, [&] {
        fs::rename(row.swapped, dir / "aside");
        fs::create_directory_symlink(elsewhere, row.swapped);
      });
      result = run();
    }
    EXPECT_EQ(code_of(result), text(Code::PATH_LINK));
    EXPECT_EQ(listed(), before) << "something was written through the link";
    // Removes the link and not what it leads to. Moving the real directory back also frees the
    // name "aside" for the next row.
    fs::remove(row.swapped);
    fs::rename(dir / "aside", row.swapped);
  }
}

// A failed open is named by what it opens: the candidate's new file, the reused file, or the file
// read back by the tree proof.
TEST_F(ReconstructTest, AFailedOpenIsNamedByWhatItOpens) {
  release();
  struct Row {
    const char* what;
    testing_support::FailingCall::Rule rule;
    Code expected;
  };
  // The same Info.plist appears twice with different counts. Its first open creates the file and
  // fails as WRITE_FAILED; its second is the tree proof reading it back and fails as
  // FILE_UNAVAILABLE.
  const std::vector<Row> rows = {
      {"creating a file", {platform::Call::OPEN, "candidate.app/Contents/Info.plist", 1, EIO}, Code::WRITE_FAILED},
      {"creating a file, no space", {platform::Call::OPEN, "candidate.app/Contents/MacOS/Orvandelle", 1, ENOSPC},
       Code::WRITE_FAILED},
      {"reading a reused file",
       {platform::Call::OPEN, "Orvandelle.app/Contents/Resources/shared.bin", 1, EIO}, Code::FILE_UNAVAILABLE},
      {"the tree proof reading a file back",
       {platform::Call::OPEN, "candidate.app/Contents/Info.plist", 2, EACCES}, Code::FILE_UNAVAILABLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(candidate);
    testing_support::FailingCall failing(row.rule);
    EXPECT_EQ(code_of(run()), text(row.expected));
    // Makes sure that the code came from the planned failure and not from some other fault on the
    // way.
    EXPECT_TRUE(failing.fired());
  }
}

TEST_F(ReconstructTest, BlobOfAnotherSizeLeavesItsFileEmpty) {
  release();
  // The blob holds 21 bytes and the description now says 22. The file is already created when the
  // sizes are found to differ, but none of the blob's bytes may reach it.
  file("Contents/Info.plist").size += 1;
  EXPECT_EQ(code_of(run()), text(Code::SIZE_MISMATCH));
  EXPECT_EQ(read_file(candidate + "/Contents/Info.plist"), "");
}

TEST_F(ReconstructTest, CancellationDuringFilesStopsAtTheNextRead) {
  release();
  CancelFlag cancel{false};
  int reports = 0;
  EXPECT_EQ(code_of(run(cancel, [&](std::uint64_t) {
              // The flag is set from inside the first progress report. A count of one shows that
              // no further chunk was processed after it.
              ++reports;
              cancel.store(true);
            })),
            text(Code::CANCELLED));
  EXPECT_EQ(reports, 1);
}

TEST_F(ReconstructTest, CancellationDuringLinksIsReportedByTheTreeCheck) {
  release();
  CancelFlag cancel{false};
  Result<void> result;
  {
    // Cancels at the first link; the second link sets the same flag again, which changes nothing.
    // Making links does not look at the flag, so the cancellation shows only in the step that
    // follows.
    Before on_link(platform::Call::MAKE_SYMLINK, [&] { cancel.store(true); });
    result = run(cancel);
  }
  EXPECT_EQ(code_of(result), text(Code::CANCELLED));
  // Every link was still made.
  EXPECT_EQ(link_text(candidate + "/Contents/Frameworks/X.framework/X"), "Versions/Current/X");
  EXPECT_EQ(link_text(candidate + "/Contents/Frameworks/X.framework/Versions/Current"), "A");
}

// The whole chain with signed test bundles: the release tool's archive for an installed 1.0.0 and a
// new 1.1.0, reconstruction, then the release check the swap relies on.
TEST(ReconstructRelease, CandidateFromArchivedReleasePassesReleaseVerification) {
  TempDir dir;
  const pack::SecretKey key = testing_support::demo_key();
  const std::string old_bundle = dir / "Applications/Orvandelle.app";
  const std::string new_bundle = dir / "release/Orvandelle.app";
  testing_support::build_bundle(old_bundle, {}, key);
  testing_support::BundleSpec next;
  next.version = "1.1.0";
  next.release_id = "00000000-0000-4000-8000-000000000011";
  // A file that the old bundle lacks, so the archive has to supply at least this content.
  next.extra_files = {{"Contents/Resources/new.txt", "new in 1.1.0\n"}};
  testing_support::build_bundle(new_bundle, next, key);

  testing_support::DescriptionSpec spec;
  spec.fromVersions = {"1.0.0"};
  spec.oldBundle = old_bundle;
  const auto release = testing_support::make_archived_release(new_bundle, spec, dir / "update.zip");
  auto description = package::Description::decode(release.description);
  ASSERT_TRUE(description);
  // Creates only the candidate's parent, as the fixture does for the other tests.
  ASSERT_TRUE(fs::create_directory(dir / "Applications/work"));

  const CancelFlag running{false};
  const std::string candidate = dir / "Applications/work/candidate.app";
  // An ASSERT, since verifying a candidate that was not completed would only add a second,
  // misleading failure.
  ASSERT_EQ(code_of(reconstruct(old_bundle, candidate, release.archive, *description, running, {})), "ok");
  EXPECT_EQ(code_of(verification::verify_release(candidate, *description, running)), "ok");
}

}  // namespace
}  // namespace updates::staging
