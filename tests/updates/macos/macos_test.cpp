// The journaled bundle swap and its recovery, on real signed bundles in private temporary folders.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pack/pack.h"
#include "platform/seam.h"
#include "support/failing_call.h"
#include "support/outcomes.h"
#include "support/bundles.h"
#include "support/failing_call.h"
#include "support/support.h"
#include "updates/catalog/digests.h"
#include "updates/macos/base.h"
#include "updates/macos/cleanup.h"
#include "updates/macos/journal.h"
#include "updates/macos/recovery.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"

#include <nlohmann/json.hpp>

namespace {

using testing_support::outcome;
using testing_support::text;

namespace fs = std::filesystem;
namespace ts = testing_support;
using updates::Code;
using updates::Result;
using updates::macos::Replacement;
using updates::package::VerifiedPackage;

// The journal's exact content as a string, so tests can append to it or cut it. It is 33 bytes
// long, and the last is a line feed: `substr(0, 32)` gives the line without its end, and adding
// "\r" gives 34 bytes. Both count as damaged journals below.
const std::string kLine(updates::macos::kJournalLine);
// A product identifier other than the one the fixture bundles carry. A bundle or release file that
// holds it is well formed, so the tests that use it fail on the product comparison and not on the
// shape of the value.
constexpr const char* kOtherProduct = "11111111-2222-4333-8444-555555555555";


// Resolves links the way `Replacement::open` does for the parent folder, so expected paths compare
// equal even when the temporary directory is itself reached through a link. The path must exist.
// When it does not, the failure is recorded and the path comes back as given, so the calling test
// can go on.
std::string real(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  EXPECT_NE(resolved, nullptr) << path;
  std::string out = resolved != nullptr ? resolved : path;
  std::free(resolved);
  return out;
}

void make_dir(const std::string& path) { fs::create_directories(path); }
// The target is stored as written and need not exist, so this also makes dangling links. ASSERT
// leaves this helper but not the test that called it.
void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Every entry below `root` (links never followed): kind, mode and content, so two trees compare equal
// exactly when they hold the same bundle.
using Tree = std::map<std::string, std::string>;

// The content digest of a regular file, remembered by inode and change times: the bundles hold a large
// main executable, and the tables compare whole trees many times.
std::string content_digest(const std::string& path, const struct stat& st) {
  // The map lasts for the whole process and is shared by all tests. Writing to a file moves its
  // change time even when its size stays the same, so altered content gets a new key. Old entries
  // stay in the map, but nothing looks them up again.
  static std::map<std::tuple<dev_t, ino_t, off_t, long, long, long, long>, std::string> known;
  // Nanoseconds are part of the key beside the seconds, so two writes of the same inode within one
  // second still get different keys where the file system records them that finely.
  const auto key = std::make_tuple(st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec),
                                   st.st_mtim.tv_nsec, static_cast<long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  auto it = known.find(key);
  if (it == known.end()) it = known.emplace(key, updates::catalog::hash(ts::read_file(path))).first;
  return it->second;
}

// Returns an empty tree when `root` does not exist, so a folder that a test row never creates can
// still be compared before and after. The mode of `root` itself is not recorded, because the
// iteration yields only what lies below it. That is why a bundle whose top directory changed mode
// still equals `new_tree_`, and why the permission tests check `mode_of(bundle_)` separately.
Tree snapshot(const std::string& root) {
  Tree tree;
  if (!ts::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Keys are relative to `root`, so the same bundle gives the same tree as a candidate, at the
    // destination or as "previous.app".
    const std::string relative = it->path().lexically_relative(root).string();
    struct stat st {};
    // `lstat` describes a link itself. With `stat`, a link would be recorded as the file or
    // directory it points to, and replacing a file by a link to an equal file would go unnoticed.
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::ostringstream entry;
    // An entry reads like "644 file <digest>", "755 dir" or "777 link <target>". The mask 07777
    // keeps the set-id and sticky bits and drops the file type, which the word after the mode
    // already gives.
    entry << std::oct << (st.st_mode & 07777) << ' ';
    if (S_ISLNK(st.st_mode)) entry << "link " << fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode)) entry << "dir";
    else if (S_ISREG(st.st_mode)) entry << "file " << content_digest(it->path().string(), st);
    else entry << "other";
    tree[relative] = entry.str();
  }
  return tree;
}

// The pattern must match the whole name, not a part of it. The order of the result is whatever the
// directory yields, so callers that expect several names must not rely on positions.
std::vector<std::string> names_in(const std::string& directory, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (const auto& e : fs::directory_iterator(directory)) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, re)) out.push_back(name);
  }
  return out;
}
// The unique part has the form of a version 4 UUID: the third group starts with 4 and the fourth
// with 8, 9, a or b. A name such as "unconfirmed-file.app" does not match, and one test relies on
// that.
constexpr const char* kUnconfirmedPattern =
    "unconfirmed-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.app";

// Returns the file type together with the permission bits, so a caller compares with `S_IFDIR |
// 0700` or masks with 07777. On a link it gives the mode of the link. A failed `lstat` is recorded
// as a test failure and gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Touches `path` (a mode change to its own mode) until its status change time is later than that of
// `than`, so the order of the two holds whatever the resolution of the file system's clock.
void make_newer(const std::string& path, const std::string& than) {
  struct stat older {};
  ASSERT_EQ(::lstat(than.c_str(), &older), 0) << than;
  // Strictly later: equal times do not count. Nanoseconds decide only when the seconds are equal,
  // so 10 s 5 ns is later than 10 s 4 ns, and 11 s 0 ns is later than both.
  const auto later = [&](const struct stat& st) {
    return st.st_ctim.tv_sec > older.st_ctim.tv_sec ||
           (st.st_ctim.tv_sec == older.st_ctim.tv_sec && st.st_ctim.tv_nsec > older.st_ctim.tv_nsec);
  };
  for (;;) {
    // Setting a mode again to its present value still updates the status change time, while
    // content and permissions stay as they were. The loop repeats this until the clock has moved
    // past the time of `than`; on a coarse clock that can take many rounds.
    ASSERT_EQ(::chmod(path.c_str(), mode_of(path) & 07777), 0) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    if (later(st)) return;
  }
}

// ---- Fixtures -------------------------------------------------------------------------------------

// A folder of applications in a private temporary directory.
class MacosTest : public ::testing::Test {
 protected:
  void SetUp() override { make_dir(apps_); }

  ts::TempDir tmp_;
  // The initializers run in the order of declaration: `apps_` needs `tmp_`, and `bundle_` needs
  // `apps_`. Moving one of them up would read a member that is not built yet.
  std::string apps_ = tmp_ / "Applications";
  std::string bundle_ = apps_ + "/Orvandelle.app";
};

// Release 1.0.0 installed in the folder, release 1.1.0 built elsewhere, and the package that takes the
// first to the second.
class SwapTest : public MacosTest {
 protected:
  // The copy and the two trees are taken before any test touches the bundles, so they stand for
  // the untouched old and new release. The package comes last because its envelope is made from
  // both bundles.
  void SetUp() override {
    MacosTest::SetUp();
    key_ = ts::demo_key();
    ts::build_bundle(bundle_, old_spec(), key_);
    ts::build_bundle(release_, new_spec(), key_);
    copy_tree(bundle_, pristine_);
    old_tree_ = snapshot(bundle_);
    new_tree_ = snapshot(release_);
    package_ = make_package({"1.0.0"});
    ASSERT_TRUE(package_.has_value());
  }

  static ts::BundleSpec old_spec() { return {}; }
  // The added file matters to the tree comparisons: it makes the set of entries differ between the
  // two releases, so a half-replaced bundle cannot equal either tree.
  static ts::BundleSpec new_spec() {
    ts::BundleSpec spec;
    spec.version = "1.1.0";
    spec.release_id = "00000000-0000-4000-8000-000000000011";
    // A file that release 1.0.0 does not have, so the update has to add an entry and not only
    // change existing ones.
    spec.extra_files = {{"Contents/Resources/added-in-1.1.txt", "new\n"}};
    return spec;
  }

  // `from` lists the installed versions the update applies to. {"1.0.0"} fits the fixture's old
  // bundle; {"0.9.0"} gives a valid package that refuses it. Returns nothing, with the failure
  // recorded, when the envelope is not accepted.
  std::optional<VerifiedPackage> make_package(const std::vector<std::string>& from) {
    auto package = VerifiedPackage::standalone(ts::make_envelope(release_, from, key_, bundle_), "darwin-arm64");
    EXPECT_TRUE(package) << outcome(package);
    if (!package) return std::nullopt;
    return *package;
  }

  static void copy_tree(const std::string& from, const std::string& to) {
    // `fs::copy` creates the last directory of the target but not its parents. The target itself
    // must not hold files yet, since without an overwrite option an existing file makes the copy
    // throw. Links are copied as links.
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // Puts an intact copy of the old release at the destination, whatever stands there.
  void restore_old() {
    // When a link stands at the destination, `remove_all` deletes the link and leaves its target
    // alone, so this also resets the rows that put a link there.
    fs::remove_all(bundle_);
    copy_tree(pristine_, bundle_);
  }

  // Copies the new release into the work directory as the candidate.
  void stage(const Replacement& replacement) {
    // The work directory must hold no "candidate.app" with files in it, or the copy throws. Tests
    // that loop and leave a candidate behind therefore delete it before the next `opened()`.
    fs::copy(release_, replacement.directory() + "/candidate.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // Opens the bundle's replacement and stages the candidate.
  Replacement opened() {
    // Opening takes the lock on the work directory, and the returned record holds it until it is
    // destroyed. A test that opens the same bundle again, here or in another process, must let the
    // first record go out of scope first.
    auto r = Replacement::open(bundle_);
    EXPECT_TRUE(r) << outcome(r);
    if (r) stage(*r);
    return std::move(r).value();  // throws, failing the test, when it could not be opened
  }

  // A replacement taken through a successful install: the Installed, unconfirmed state.
  Replacement installed() {
    // Afterwards the new release stands at the destination, the old one is "previous.app",
    // "replace.pending" is present and no candidate is left. The tests of confirmation and
    // recovery start from here.
    Replacement r = opened();
    const updates::staging::CancelFlag cancel{false};
    auto done = r.install(*package_, cancel);
    EXPECT_TRUE(done) << outcome(done);
    return r;
  }

  std::string work(const Replacement& r, std::string_view name) const {
    return r.directory() + "/" + std::string(name);
  }

  pack::SecretKey key_;
  std::string release_ = tmp_ / "release/Orvandelle.app";
  std::string pristine_ = tmp_ / "pristine/Orvandelle.app";
  Tree old_tree_;
  Tree new_tree_;
  std::optional<VerifiedPackage> package_;
  const updates::staging::CancelFlag cancel_{false};
};

// ---- Opening --------------------------------------------------------------------------------------

TEST_F(MacosTest, OpenCreatesPrivateWorkDirectoryWithEmptyLock) {
  // `open` resolves the parent folder and derives the name of the work directory from the resolved
  // destination, so the expected values must be built from the resolved folder too.
  const std::string folder = real(apps_);
  const std::string destination = folder + "/Orvandelle.app";
  // The directory is made in advance, and wider than allowed, to show that opening narrows an
  // existing one and does not merely create new ones with the right mode.
  make_dir(folder + "/" + updates::macos::work_directory_name(destination));
  ::chmod((folder + "/" + updates::macos::work_directory_name(destination)).c_str(), 0755);

  auto r = Replacement::open(bundle_);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->destination(), destination);
  const std::string name = r->directory().substr(folder.size() + 1);
  EXPECT_EQ(r->directory(), folder + "/" + name);
  EXPECT_TRUE(std::regex_match(name, std::regex("\\.orvandelle-update-[0-9a-f]{16}")));
  // The suffix is the first 16 hexadecimal digits of the hash of the full resolved destination.
  // Two bundles in one folder thus get separate work directories, and the same bundle gets the
  // same one on each run.
  EXPECT_EQ(name, ".orvandelle-update-" + updates::catalog::hash(destination).substr(0, 16));
  EXPECT_EQ(mode_of(r->directory()), S_IFDIR | 0700);  // narrowed even when it existed wider
  EXPECT_EQ(mode_of(r->directory() + "/lock"), S_IFREG | 0600);
  EXPECT_EQ(ts::read_file(r->directory() + "/lock"), "");
  EXPECT_EQ(r->pending(), false);

  // Created fresh: the same bits.
  auto fresh = Replacement::open(apps_ + "/Other.app");
  ASSERT_TRUE(fresh) << outcome(fresh);
  EXPECT_EQ(mode_of(fresh->directory()), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(fresh->directory() + "/lock"), S_IFREG | 0600);
}

TEST_F(MacosTest, OpenRefusesPathsThatAreNotBundles) {
  struct Row {
    std::string path;
    Code code;
  };
  // The explicit lengths, 10 and 24, keep the NUL inside the strings; without them the text would
  // end at it. A NUL in the bundle's name makes the path invalid, while one in the parent part
  // counts as a folder that is not available. Names need something before ".app", and the
  // extension is compared with its case.
  const std::vector<Row> rows = {
      {"", Code::APP_PATH_INVALID},
      {"Orvandelle.app", Code::APP_PATH_INVALID},
      {"./Orvandelle.app", Code::APP_PATH_INVALID},
      {apps_ + "/Orvandelle", Code::APP_PATH_INVALID},
      {apps_ + "/.app", Code::APP_PATH_INVALID},
      {apps_ + "/Orvandelle.APP", Code::APP_PATH_INVALID},
      {apps_ + "/Orvandelle.app.zip", Code::APP_PATH_INVALID},
      {apps_ + "/..", Code::APP_PATH_INVALID},
      {apps_ + "/.", Code::APP_PATH_INVALID},
      {"/", Code::APP_PATH_INVALID},
      {apps_ + std::string("/Orv\0x.app", 10), Code::APP_PATH_INVALID},
      {apps_ + "/missing/Orvandelle.app", Code::DIRECTORY_UNAVAILABLE},
      {apps_ + std::string("/mis\0sing/Orvandelle.app", 24), Code::DIRECTORY_UNAVAILABLE},
  };
  for (const auto& row : rows) {
    // An empty path is one of the rows, so its trace line shows nothing after the message prefix.
    SCOPED_TRACE(row.path);
    EXPECT_EQ(outcome(Replacement::open(row.path)), text(row.code));
  }
  // Nothing was created for a refused path.
  EXPECT_TRUE(fs::is_empty(apps_));
}

TEST_F(MacosTest, OpenAcceptsOddButValidBundleNames) {
  // "..app" is accepted since one dot remains before the extension, unlike ".app" and ".." in the
  // refused rows. The trailing slash is accepted here because it leaves the last name of the path
  // as it is.
  for (const std::string name : {"..app", "Orvandelle.app/", "a.b.app", "Orvandelle Beta.app"}) {
    SCOPED_TRACE(name);
    auto r = Replacement::open(apps_ + "/" + name);
    ASSERT_TRUE(r) << outcome(r);
    // The destination comes back without trailing slashes: "Orvandelle.app/" opens as
    // "Orvandelle.app", so both spellings lead to one work directory and one lock.
    std::string expected = name;
    while (expected.ends_with('/')) expected.pop_back();
    EXPECT_EQ(r->destination(), real(apps_) + "/" + expected);
  }
}

TEST_F(MacosTest, ParentReachedThroughLinkSharesOneWorkDirectory) {
  const std::string link = tmp_ / "link-to-apps";
  make_link(apps_, link);
  // Declared outside the block because it must outlive the first record. The block ends before the
  // second open so that the lock is free by then.
  std::string directory;
  {
    // While this record is held, the open by the folder's own name is refused although it comes
    // from the same process. So the lock must also hold between two opens within one process,
    // which fcntl record locks, being owned by the process, would not give.
    auto first = Replacement::open(link + "/Orvandelle.app");
    ASSERT_TRUE(first) << outcome(first);
    EXPECT_EQ(first->destination(), real(apps_) + "/Orvandelle.app");
    directory = first->directory();
    // The same folder by its own name reaches the same lock.
    EXPECT_EQ(outcome(Replacement::open(bundle_)), text(Code::ALREADY_RUNNING));
  }
  auto second = Replacement::open(bundle_);
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(second->directory(), directory);
}

TEST_F(MacosTest, OpenRefusesHostileWorkDirectories) {
  const std::string destination = real(apps_) + "/Orvandelle.app";
  const std::string work = real(apps_) + "/" + updates::macos::work_directory_name(destination);
  const std::string elsewhere = tmp_ / "elsewhere";
  // The mode is set explicitly after creation, so the later check for 0755 does not depend on the
  // mask of the process that runs the tests.
  make_dir(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);

  struct Row {
    std::string name;
    std::function<void()> build;
    Code code;
  };
  // The first two rows refuse the work directory itself, with PATH_LINK even when it is a plain
  // file. The other two accept the directory and refuse what stands under the name "lock". The
  // target of the lock link does not exist, so an open that followed the link and created files
  // would leave "lock-target" behind.
  const std::vector<Row> rows = {
      {"work directory is a link to a directory", [&] { make_link(elsewhere, work); }, Code::PATH_LINK},
      {"work directory is a file", [&] { ts::write_file(work, "x"); }, Code::PATH_LINK},
      {"lock is a link", [&] {
         make_dir(work);
         make_link(elsewhere + "/lock-target", work + "/lock");
       },
       Code::LOCK_FAILED},
      {"lock is a directory", [&] { make_dir(work + "/lock"); }, Code::LOCK_FAILED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This clears the previous row's construction. Where that was a link, the link goes and
    // "elsewhere" stays, so the checks on it remain meaningful for the rows after it.
    fs::remove_all(work);
    row.build();
    EXPECT_EQ(outcome(Replacement::open(bundle_)), text(row.code));
    // Nothing was created or changed through the link.
    EXPECT_EQ(mode_of(elsewhere), S_IFDIR | 0755);
    EXPECT_FALSE(ts::exists(elsewhere + "/lock"));
    EXPECT_FALSE(ts::exists(elsewhere + "/lock-target"));
  }
}

// Refuses every directory creation as a read-only folder would (root ignores permission bits, so the
// refusal comes through the platform's seam).
class ReadOnlyFolder : public platform::Observer {
 public:
  // The observer is asked before each call that goes through the seam. A returned error number
  // makes the call fail with it; no value lets the call go ahead.
  std::optional<int> before(const platform::CallInfo& call) override {
    return call.call == platform::Call::MAKE_DIRECTORY ? std::optional<int>(EACCES) : std::nullopt;
  }
};

TEST_F(MacosTest, OpenFailsWhenWorkDirectoryCannotBeCreated) {
  ReadOnlyFolder observer;
  // The seam keeps a plain pointer to a local object. It is set back to null right after the one
  // call under test, before the checks and before the observer goes out of scope.
  platform::set_observer(&observer);
  const auto opened = Replacement::open(bundle_);
  platform::set_observer(nullptr);
  EXPECT_EQ(outcome(opened), text(Code::DIRECTORY_NOT_WRITABLE));
}

// A second process on the same bundle gives up at once and changes nothing; once the first record is
// released, it succeeds.
TEST_F(MacosTest, SecondProcessIsRefusedWhileTheLockIsHeld) {
  // The exit status carries the result to the parent: 0 when the child opened the bundle, 10 when
  // it was told that another run is active, 20 for another error. The parent turns a child that
  // did not exit normally into -1, which matches none of the expected values.
  auto open_in_child = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto r = Replacement::open(bundle_);
      // `_exit` ends the child without running destructors or exit handlers. The child has a copy
      // of the whole test, and an ordinary exit could run the parent's cleanup and print its
      // buffered output twice.
      if (r) ::_exit(0);
      ::_exit(r.error() == Code::ALREADY_RUNNING ? 10 : 20);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // Optional, so that `reset()` can release the lock in the middle of the test while the test goes
  // on.
  std::optional<Replacement> held;
  {
    auto r = Replacement::open(bundle_);
    ASSERT_TRUE(r) << outcome(r);
    held.emplace(std::move(*r));
  }
  // The marker shows that opening leaves the content of an existing lock file alone, both when the
  // lock is refused and when it is taken. An open that truncated the file would lose it.
  ts::write_file(held->directory() + "/lock", "kept");
  const Tree before = snapshot(apps_);
  EXPECT_EQ(open_in_child(), 10);
  EXPECT_EQ(snapshot(apps_), before);

  // With the record gone, the same child succeeds. This shows that the refusal came from the held
  // lock and not from the mere presence of the lock file.
  held.reset();
  EXPECT_EQ(open_in_child(), 0);
  EXPECT_EQ(ts::read_file(real(apps_) + "/" + updates::macos::work_directory_name(real(apps_) + "/Orvandelle.app") +
                          "/lock"),
            "kept");
}

// ---- supported_base -------------------------------------------------------------------------------

// Replaces a bundle's release file by `release_text`, signs it and seals the bundle again.
void reissue_release(const std::string& bundle, const std::string& release_text, const pack::SecretKey& key) {
  // The order matters: the signature is made over the new text, and the seal comes last, when both
  // files are in place, so it describes the bundle as the check will find it. The text is signed
  // whatever it says, which lets a row carry wrong or unparsable content under a valid signature.
  const std::string resources = bundle + "/Contents/Resources/";
  ts::write_file(resources + "release-integrity.json", release_text);
  ts::write_file(resources + "release-integrity.json.minisig",
                 pack::sign(key, release_text, pack::trusted_comment_for("release-integrity.json")));
  auto sealed = pack::seal(bundle, ts::BundleSpec{}.requirement);
  ASSERT_TRUE(sealed) << sealed.error();
}

TEST_F(SwapTest, SupportedBaseChecksTargetProductAndVersion) {
  const std::string product(updates::build::kProductId);
  // Dumping the requirement through the JSON library adds the quotes and escapes the quotation
  // marks inside it, so it can be pasted into the hand-built texts below.
  const std::string requirement = nlohmann::json(ts::BundleSpec{}.requirement).dump();
  // `members` is placed directly after the "files" array, so it must start with a comma.
  // `licensing` is inserted as raw text, which lets a row use a string or an incomplete object in
  // its place.
  auto release = [&](const std::string& members, const std::string& licensing) {
    return "{\"schema\":1,\"files\":[]" + members + ",\"licensing\":" + licensing + "}";
  };
  const std::string good_members = ",\"version\":\"1.0.0\",\"target\":\"darwin-arm64\"";
  const std::string good_licensing = "{\"productId\":\"" + product + "\",\"executorHostRequirement\":" + requirement + "}";

  struct Row {
    std::string name;
    std::string release_text;
    Code code;
    // When this is set, "ok" is expected and `code` is not looked at; the two accepted rows still
    // have to fill it in.
    bool ok = false;
  };
  // The package lists 1.0.0 as its one base, so 1.0.1 is refused although the rest of that release
  // file fits. Text that parses but has the wrong shape, such as "[1,2]", is an unsupported base;
  // text that does not parse, such as "{", is an invalid release. A missing requirement has its
  // own code even though product, target and version all match.
  const std::vector<Row> rows = {
      {"intact", release(good_members, good_licensing), Code::BASE_UNSUPPORTED, true},
      // Nothing in "licensing" but the product identifier is read here.
      {"other licensing members ignored",
       release(good_members, "{\"productId\":\"" + product + "\",\"executorHostRequirement\":" + requirement +
                                 ",\"executorHostSha256\":5,\"extra\":{\"productId\":1}}"),
       Code::BASE_UNSUPPORTED, true},
      {"other product", release(good_members, "{\"productId\":\"" + std::string(kOtherProduct) +
                                                  "\",\"executorHostRequirement\":" + requirement + "}"),
       Code::BASE_UNSUPPORTED},
      {"product without licensing", "{\"schema\":1,\"files\":[]" + good_members + ",\"productId\":\"" + product + "\"}",
       Code::BASE_UNSUPPORTED},
      {"product missing", release(good_members, "{\"executorHostRequirement\":" + requirement + "}"),
       Code::BASE_UNSUPPORTED},
      {"product not a string", release(good_members, "{\"productId\":7,\"executorHostRequirement\":" + requirement + "}"),
       Code::BASE_UNSUPPORTED},
      {"licensing not an object", release(good_members, "\"" + product + "\""), Code::BASE_UNSUPPORTED},
      {"other target", release(",\"version\":\"1.0.0\",\"target\":\"win32-x64\"", good_licensing),
       Code::BASE_UNSUPPORTED},
      {"no target", release(",\"version\":\"1.0.0\"", good_licensing), Code::BASE_UNSUPPORTED},
      {"version not listed", release(",\"version\":\"1.0.1\",\"target\":\"darwin-arm64\"", good_licensing),
       Code::BASE_UNSUPPORTED},
      {"version not a string", release(",\"version\":100,\"target\":\"darwin-arm64\"", good_licensing),
       Code::BASE_UNSUPPORTED},
      {"release not an object", "[1,2]", Code::BASE_UNSUPPORTED},
      {"release not JSON", "{", Code::RELEASE_INVALID},
      {"no requirement", release(good_members, "{\"productId\":\"" + product + "\"}"), Code::APPLE_IDENTITY_MISSING},
  };
  // Each row gets a folder of its own, "base-0", "base-1" and so on, so the copy starts on an
  // empty target and no row sees the changes of another.
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bundle = tmp_ / ("base-" + std::to_string(index++) + "/Orvandelle.app");
    copy_tree(pristine_, bundle);
    reissue_release(bundle, row.release_text, key_);
    EXPECT_EQ(outcome(updates::macos::supported_base(bundle, *package_)), row.ok ? "ok" : text(row.code));
  }
}

TEST_F(SwapTest, SupportedBasePassesOnReleaseAndPlatformCodes) {
  EXPECT_EQ(outcome(updates::macos::supported_base(bundle_, *package_)), "ok");

  // These two bundles are the right product and version, so the code that comes back is the one of
  // the failed platform or release check and is not turned into BASE_UNSUPPORTED.
  ts::BundleSpec refused = old_spec();
  refused.refused_by_assessment = true;
  const std::string assessed = tmp_ / "refused/Orvandelle.app";
  ts::build_bundle(assessed, refused, key_);
  EXPECT_EQ(outcome(updates::macos::supported_base(assessed, *package_)), text(Code::APPLE_VERIFICATION_FAILED));

  const std::string unsigned_bundle = tmp_ / "unsigned/Orvandelle.app";
  copy_tree(pristine_, unsigned_bundle);
  fs::remove(unsigned_bundle + "/Contents/Resources/release-integrity.json.minisig");
  EXPECT_EQ(outcome(updates::macos::supported_base(unsigned_bundle, *package_)), text(Code::RELEASE_UNAVAILABLE));
}

// ---- install ---------------------------------------------------------------------------------------

TEST_F(SwapTest, InstallSwapsDurablyUnderTheJournal) {
  Replacement r = installed();
  EXPECT_EQ(ts::read_file(work(r, "replace.pending")), kLine);
  // The literal length holds the format fixed on its own. The comparison above would still pass if
  // the constant and the written journal changed together.
  EXPECT_EQ(ts::read_file(work(r, "replace.pending")).size(), 33u);
  // The record is a JSON string with its quotes and nothing after it. It holds the bundle's name
  // without the folder, and `recovery_destination` adds the folder again.
  EXPECT_EQ(ts::read_file(work(r, "destination.json")), "\"Orvandelle.app\"");
  EXPECT_EQ(snapshot(work(r, "previous.app")), old_tree_);
  EXPECT_EQ(snapshot(bundle_), new_tree_);
  EXPECT_FALSE(ts::exists(work(r, "candidate.app")));
  EXPECT_FALSE(ts::exists(work(r, "replace.pending.tmp")));
  EXPECT_EQ(r.pending(), true);
}

TEST_F(SwapTest, InstallRefusesPendingOrUnjournaledStatesAndChangesNothing) {
  struct Row {
    std::string name;
    std::function<void(const Replacement&)> build;
    Code code;
  };
  // The first four rows are states that `install` must not touch: a journal, even a damaged one,
  // or a "previous.app" that no valid journal accounts for. The rest start Clean and fail on the
  // destination, the candidate or the destination record.
  const std::vector<Row> rows = {
      {"journal pending", [&](const Replacement& r) { ts::write_file(work(r, "replace.pending"), kLine); },
       Code::RECOVERY_REQUIRED},
      {"damaged journal pending", [&](const Replacement& r) { ts::write_file(work(r, "replace.pending"), "x"); },
       Code::RECOVERY_REQUIRED},
      {"previous.app without any journal", [&](const Replacement& r) { make_dir(work(r, "previous.app")); },
       Code::RECOVERY_REQUIRED},
      {"previous.app with a damaged replace.complete",
       [&](const Replacement& r) {
         make_dir(work(r, "previous.app"));
         ts::write_file(work(r, "replace.complete"), kLine + "\r");
       },
       Code::RECOVERY_REQUIRED},
      {"destination missing", [&](const Replacement&) { fs::rename(bundle_, tmp_ / "moved.app"); },
       Code::DIRECTORY_UNAVAILABLE},
      {"destination is a link to a bundle",
       [&](const Replacement&) {
         fs::rename(bundle_, tmp_ / "moved.app");
         make_link(tmp_ / "moved.app", bundle_);
       },
       Code::PATH_LINK},
      {"candidate missing", [&](const Replacement& r) { fs::remove_all(work(r, "candidate.app")); },
       Code::DIRECTORY_UNAVAILABLE},
      {"candidate is a link",
       [&](const Replacement& r) {
         fs::rename(work(r, "candidate.app"), tmp_ / "candidate-elsewhere.app");
         make_link(tmp_ / "candidate-elsewhere.app", work(r, "candidate.app"));
       },
       Code::PATH_LINK},
      // The candidate fails verification: the work directory stays Clean.
      {"candidate altered",
       [&](const Replacement& r) {
         // The replacement has the same length as the original file, so a comparison of sizes
         // cannot catch it and the result has to come from the hash.
         ts::write_file(work(r, "candidate.app") + "/Contents/Resources/app.asar",
                        std::string(std::string_view(ts::kAppAsar).size(), 'x'));
       },
       Code::HASH_MISMATCH},
      {"destination.json is a link",
       [&](const Replacement& r) {
         // The snapshot below covers the whole temporary directory, so a write through the link
         // into "victim" would show as a change.
         ts::write_file(tmp_ / "victim", "untouched");
         make_link(tmp_ / "victim", work(r, "destination.json"));
       },
       Code::JOURNAL_FAILED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The record lives in a block of its own so that its lock is released before the folder with
      // the work directory is deleted for the next row.
      Replacement r = opened();
      row.build(r);
      // Taken after the row's state is built and over the whole temporary directory. It covers the
      // destination, the work directory and the places outside the folder that links point to.
      const Tree before = snapshot(tmp_.path());
      EXPECT_EQ(outcome(r.install(*package_, cancel_)), text(row.code));
      EXPECT_EQ(snapshot(tmp_.path()), before);
    }
    // Reset the world for the next row.
    fs::remove_all(apps_);
    fs::remove_all(tmp_ / "moved.app");
    fs::remove_all(tmp_ / "candidate-elsewhere.app");
    fs::remove_all(tmp_ / "victim");
    make_dir(apps_);
    restore_old();
  }
}

// The candidate is built private; once installed it must open for everyone who could open the old
// bundle, whatever the process's file-creation mask.
TEST_F(SwapTest, InstalledBundleTakesThePermissionsOfTheOneItReplaces) {
  struct Row {
    mode_t old_mode;
    mode_t mask;
  };
  // The pairs keep the mask and the old mode apart. With old mode 0755 and mask 077, a mode
  // filtered by the mask would come out as 0700, but 0755 is expected. The row with 0700 shows the
  // opposite: access is not widened beyond that of the old bundle.
  for (const Row& row : {Row{0755, 022}, Row{0750, 022}, Row{0755, 077}, Row{0750, 077}, Row{0700, 022}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << "old bundle " << row.old_mode << ", mask " << row.mask);
    restore_old();
    ASSERT_EQ(::chmod(bundle_.c_str(), row.old_mode), 0);
    {
      Replacement r = opened();
      // Starts the candidate at a mode that differs from most of the old modes, so the final mode
      // has to come from the replaced bundle and not from the copied release.
      ASSERT_EQ(::chmod(work(r, "candidate.app").c_str(), 0700), 0);
      // The mask of the process that installs (the copy above keeps the release's own modes).
      const mode_t saved_mask = ::umask(row.mask);
      const auto installed = r.install(*package_, cancel_);
      ::umask(saved_mask);
      EXPECT_EQ(outcome(installed), "ok");
      // Checked here and once more after confirmation, since deleting the old bundle must not
      // depend on or alter the mode of the new one. The tree comparison would not notice, because
      // a tree leaves out the mode of its root.
      EXPECT_EQ(mode_of(bundle_) & 07777, row.old_mode);
      EXPECT_EQ(snapshot(bundle_), new_tree_);
      if (installed) {
        EXPECT_EQ(outcome(r.confirm_started()), "ok");
      }
      EXPECT_EQ(mode_of(bundle_) & 07777, row.old_mode);
    }
  }
}

// Set-id, set-group-id and sticky bits on the bundle it replaces are not carried to the new one: nothing
// in a bundle needs them.
TEST_F(SwapTest, InstalledBundleTakesNoSpecialBitsOfTheOneItReplaces) {
  struct Row {
    mode_t old_mode;
    mode_t new_mode;
  };
  // The expected mode is the old one with the three special bits cleared: 02755 gives 0755, and
  // 06750 gives 0750. The ordinary permission bits are kept even where they are wide, as 01777
  // giving 0777 shows.
  for (const Row& row : {Row{02755, 0755}, Row{04755, 0755}, Row{01777, 0777}, Row{06750, 0750}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << "old bundle " << row.old_mode);
    restore_old();
    ASSERT_EQ(::chmod(bundle_.c_str(), row.old_mode), 0);
    // Checks the starting point, because `chmod` can succeed and still drop the set-group-ID bit
    // when the caller is not in the directory's group. Without this, such a row would pass without
    // testing anything.
    ASSERT_EQ(mode_of(bundle_) & 07777, row.old_mode);
    Replacement r = opened();
    EXPECT_EQ(outcome(r.install(*package_, cancel_)), "ok");
    EXPECT_EQ(mode_of(bundle_) & 07777, row.new_mode);
    EXPECT_EQ(outcome(r.confirm_started()), "ok");
    EXPECT_EQ(mode_of(bundle_) & 07777, row.new_mode);
  }
}

// The last proof before the swap holds the candidate to the modes it is installed with: a directory or
// file another account could write into is never swapped in.
TEST_F(SwapTest, ACandidateWithAWritableMemberIsNeverSwappedIn) {
  // One directory directly in the bundle, one nested directory and one regular file, so the check
  // has to look at both kinds and below the top level.
  for (const char* member : {"Contents", "Contents/MacOS", "Contents/Info.plist"}) {
    SCOPED_TRACE(member);
    restore_old();
    Replacement r = opened();
    const std::string path = work(r, "candidate.app") + "/" + member;
    const mode_t before = mode_of(path) & 07777;
    // Adds write permission for group and others and keeps the other bits: 0755 becomes 0777, and
    // 0644 becomes 0666. The earlier value is saved so that the candidate can be compared with the
    // release after the refusal.
    ASSERT_EQ(::chmod(path.c_str(), before | 0022), 0);
    EXPECT_EQ(outcome(r.install(*package_, cancel_)), text(Code::MODE_MISMATCH));
    EXPECT_EQ(r.pending(), false);
    EXPECT_EQ(snapshot(bundle_), old_tree_);
    // With the mode put back, the candidate must equal the release again. This shows that the
    // refused install changed nothing else in it.
    ASSERT_EQ(::chmod(path.c_str(), before), 0);
    EXPECT_EQ(snapshot(work(r, "candidate.app")), new_tree_);
    // The refused candidate is still in the work directory, and the next round could not stage a
    // new one over it.
    fs::remove_all(work(r, "candidate.app"));
  }
}

// A power cut must never find the new bundle swapped in with its private mode and the old one deleted:
// the mode change is forced to stable storage before the journal that starts the swap appears.
TEST_F(SwapTest, PermissionChangeIsDurableBeforeTheJournal) {
  Replacement r = opened();
  ASSERT_EQ(::chmod(work(r, "candidate.app").c_str(), 0700), 0);
  ts::FailingCall calls;  // records only
  ASSERT_EQ(outcome(r.install(*package_, cancel_)), "ok");
  const auto& seen = calls.seen();
  // Finds the first recorded call of this kind whose path ends in `suffix`. A missing call is
  // reported as a failure and gives the length of the list, an index past the last call, so the
  // comparisons below still have a number to work with.
  auto first = [&](platform::Call call, std::string_view suffix) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].call == call && std::string_view(seen[i].path).ends_with(suffix)) return i;
    }
    ADD_FAILURE() << "no such call on " << suffix;
    return seen.size();
  };
  const std::size_t changed = first(platform::Call::CHANGE_MODE, "/candidate.app");
  const std::size_t synced = first(platform::Call::FULL_SYNC, "/candidate.app");
  // Opening the temporary file is the first step of writing the journal, so a synchronisation
  // before it is also before the moment the journal gets its own name.
  const std::size_t journal = first(platform::Call::OPEN, "/replace.pending.tmp");
  EXPECT_LT(changed, synced);
  EXPECT_LT(synced, journal);
}

TEST_F(SwapTest, PermissionChangeThatFailsLeavesEverythingInPlace) {
  struct Row {
    platform::Call call;
    Code code;
  };
  // A failed mode change is reported as a write failure, and a failed synchronisation as a sync
  // failure. Both happen before the journal exists, so nothing is pending afterwards and the
  // staged candidate is still there for another attempt.
  for (const Row& row : {Row{platform::Call::CHANGE_MODE, Code::WRITE_FAILED},
                         Row{platform::Call::FULL_SYNC, Code::SYNC_FAILED}}) {
    SCOPED_TRACE(text(row.code));
    restore_old();
    Replacement r = opened();
    ASSERT_EQ(::chmod(work(r, "candidate.app").c_str(), 0700), 0);
    {
      // The first of its kind in the install is the candidate's: nothing before it changes a mode or syncs.
      ts::FailingCall failing(ts::FailingCall::Rule{row.call, "", 1, EIO});
      EXPECT_EQ(outcome(r.install(*package_, cancel_)), text(row.code));
      EXPECT_TRUE(failing.fired());
    }
    EXPECT_EQ(r.pending(), false);
    EXPECT_EQ(snapshot(bundle_), old_tree_);
    EXPECT_EQ(snapshot(work(r, "candidate.app")), new_tree_);
    fs::remove_all(work(r, "candidate.app"));
  }
}

TEST_F(SwapTest, InstallRefusesBaseNotListed) {
  // The package itself is valid; it lists 0.9.0, and the installed release is 1.0.0. The snapshot
  // covers the folder with the work directory, so neither a journal nor a destination record may
  // appear.
  auto other = make_package({"0.9.0"});
  ASSERT_TRUE(other.has_value());
  Replacement r = opened();
  const Tree before = snapshot(apps_);
  EXPECT_EQ(outcome(r.install(*other, cancel_)), text(Code::BASE_UNSUPPORTED));
  EXPECT_EQ(snapshot(apps_), before);
}

TEST_F(SwapTest, InstallProceedsOverLoneReplaceComplete) {
  Replacement r = opened();
  // "replace.complete" without "previous.app" is what remains when the old bundle is already gone
  // but its journal is not. There is nothing left to lose, so it does not block the next install.
  ts::write_file(work(r, "replace.complete"), kLine);
  ASSERT_EQ(outcome(r.install(*package_, cancel_)), "ok");
  EXPECT_EQ(snapshot(bundle_), new_tree_);
}

// A temporary journal left by a crash is cleared; the journal still appears under its own name only.
TEST_F(SwapTest, InstallClearsStaleTemporaryJournal) {
  Replacement r = opened();
  // Content that is not a journal, so the check of "replace.pending" below would show it if the
  // leftover were reused instead of written anew.
  ts::write_file(work(r, "replace.pending.tmp"), "half");
  ASSERT_EQ(outcome(r.install(*package_, cancel_)), "ok");
  EXPECT_FALSE(ts::exists(work(r, "replace.pending.tmp")));
  EXPECT_EQ(ts::read_file(work(r, "replace.pending")), kLine);
}

TEST_F(SwapTest, DestinationRecordQuotesTheBundleName) {
  // A quotation mark, a reverse solidus and a tab in the name; all valid UTF-8.
  const std::string name = "Orvandelle \"Beta\"\\\t\xc3\xa9.app";
  const std::string bundle = apps_ + "/" + name;
  fs::rename(bundle_, bundle);
  auto r = Replacement::open(bundle);
  ASSERT_TRUE(r) << outcome(r);
  stage(*r);
  ASSERT_EQ(outcome(r->install(*package_, cancel_)), "ok");
  // The quotation marks, the backslash and the tab are escaped as JSON requires, while the two
  // bytes of the accented letter stay as they are. Reading the record back must give the same
  // bytes, since the name of the work directory is a hash over the path that contains them.
  EXPECT_EQ(ts::read_file(work(*r, "destination.json")), "\"Orvandelle \\\"Beta\\\"\\\\\\t\xc3\xa9.app\"");
  // The record leads back to the same bundle.
  EXPECT_EQ(outcome(updates::macos::recovery_destination(apps_)), "ok");
  EXPECT_EQ(*updates::macos::recovery_destination(apps_), r->destination());
}

TEST_F(SwapTest, APipePlantedAsTheDestinationRecordFailsInsteadOfHanging) {
  Replacement r = opened();
  // Opening a pipe for writing normally blocks until a reader appears, and none ever does here.
  // The test therefore also fails by hanging, if the record is opened in a way that waits.
  ASSERT_EQ(::mkfifo(work(r, "destination.json").c_str(), 0600), 0);
  EXPECT_EQ(outcome(r.install(*package_, cancel_)), "UPDATE_JOURNAL_FAILED");
  EXPECT_FALSE(ts::exists(work(r, "replace.pending")));
  EXPECT_EQ(snapshot(bundle_), old_tree_);
}

TEST_F(SwapTest, InstallRefusesNameThatIsNotUtf8) {
  // Four ways to break UTF-8: a byte that never occurs in it, an overlong form of the slash, an
  // encoded surrogate, and a three-byte sequence cut after two. `open` accepts these names.
  // `install` refuses them because the destination record is JSON text, and it does so before
  // writing a record or a journal.
  for (const std::string name : {"Orv\xff.app", "Orv\xc0\xaf.app", "Orv\xed\xa0\x80.app", "Orv\xe2\x82.app"}) {
    SCOPED_TRACE(name);
    const std::string bundle = apps_ + "/" + name;
    fs::rename(bundle_, bundle);
    {
      auto r = Replacement::open(bundle);
      ASSERT_TRUE(r) << outcome(r);
      stage(*r);
      EXPECT_EQ(outcome(r->install(*package_, cancel_)), text(Code::APP_PATH_INVALID));
      EXPECT_EQ(r->pending(), false);
      EXPECT_FALSE(ts::exists(work(*r, "destination.json")));
      fs::remove_all(work(*r, "candidate.app"));
    }
    fs::rename(bundle, bundle_);
  }
}

// ---- confirm_started, finish_completed, prepare_next, cleanup_completed -----------------------------

TEST_F(SwapTest, ConfirmMakesTheSwapFinal) {
  Replacement r = installed();
  ASSERT_EQ(outcome(r.confirm_started()), "ok");
  EXPECT_EQ(snapshot(bundle_), new_tree_);
  for (const char* gone : {"previous.app", "replace.complete", "replace.pending"}) {
    EXPECT_FALSE(ts::exists(work(r, gone))) << gone;
  }
  // With the old bundle gone there is no swap left to confirm, so a second call is an error and
  // not a repeated success. Callers must not treat confirmation as repeatable.
  EXPECT_EQ(outcome(r.confirm_started()), text(Code::CONFIRMATION_INVALID));
}

TEST_F(SwapTest, ConfirmWithoutPreviousLeavesTheJournal) {
  Replacement r = opened();
  // A journal without "previous.app" means that the old bundle was never moved aside, so there is
  // no installed update to confirm and the journal must stay for recovery. The second half has the
  // reverse, "previous.app" without a journal, which gives a different code and keeps the bundle.
  ts::write_file(work(r, "replace.pending"), kLine);
  EXPECT_EQ(outcome(r.confirm_started()), text(Code::CONFIRMATION_INVALID));
  EXPECT_EQ(ts::read_file(work(r, "replace.pending")), kLine);

  make_dir(work(r, "previous.app"));
  fs::remove(work(r, "replace.pending"));
  EXPECT_EQ(outcome(r.confirm_started()), text(Code::CONFIRMATION_FAILED));
  EXPECT_TRUE(ts::exists(work(r, "previous.app")));
}

TEST_F(MacosTest, FinishCompletedChecksTheJournalBeforeDeleting) {
  const std::string dir = tmp_ / "work";
  const std::string outside = tmp_ / "outside";
  struct Row {
    std::string name;
    std::function<void()> build;
    std::string code;
    // Whether "previous.app" and "replace.complete" still exist after the call. Both are true in
    // every row that returns an error, so a refusal deletes neither.
    bool previous_after;
    bool complete_after;
  };
  auto previous_tree = [&] { ts::write_file(dir + "/previous.app/Contents/file", "old"); };
  auto complete = [&](const std::string& bytes) { ts::write_file(dir + "/replace.complete", bytes); };
  // `finish_completed` works on a plain directory here, without a lock or real bundles. Without
  // "replace.complete" it succeeds and deletes nothing, and a dangling link under that name is
  // treated the same way. A file of 32 or 34 bytes is read and refused as an invalid journal,
  // while 200 bytes, a link or a directory are refused with REQUEST_INVALID.
  const std::vector<Row> rows = {
      {"no replace.complete", previous_tree, "ok", true, false},
      {"dangling replace.complete link",
       [&] {
         previous_tree();
         make_link(dir + "/nothing", dir + "/replace.complete");
       },
       "ok", true, true},
      {"journal line",
       [&] {
         previous_tree();
         complete(kLine);
       },
       "ok", false, false},
      {"journal line, no previous.app", [&] { complete(kLine); }, "ok", false, false},
      {"carriage return added",
       [&] {
         previous_tree();
         complete(kLine + "\r");
       },
       text(Code::RECOVERY_INVALID), true, true},
      {"line feed missing",
       [&] {
         previous_tree();
         complete(kLine.substr(0, 32));
       },
       text(Code::RECOVERY_INVALID), true, true},
      {"200 bytes",
       [&] {
         previous_tree();
         complete(std::string(200, 'a'));
       },
       text(Code::REQUEST_INVALID), true, true},
      {"replace.complete is a link to a journal",
       [&] {
         previous_tree();
         ts::write_file(outside + "/journal", kLine);
         make_link(outside + "/journal", dir + "/replace.complete");
       },
       text(Code::REQUEST_INVALID), true, true},
      {"replace.complete is a directory",
       [&] {
         previous_tree();
         make_dir(dir + "/replace.complete");
       },
       text(Code::REQUEST_INVALID), true, true},
      {"previous.app is a link to a directory",
       [&] {
         ts::write_file(outside + "/Contents/file", "keep");
         make_link(outside, dir + "/previous.app");
         complete(kLine);
       },
       text(Code::PATH_LINK), true, true},
      {"previous.app is a file",
       [&] {
         ts::write_file(dir + "/previous.app", "x");
         complete(kLine);
       },
       text(Code::PATH_LINK), true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::remove_all(outside);
    make_dir(dir);
    row.build();
    // In most rows "outside" does not exist and this is an empty tree; the comparison then shows
    // that nothing was created there either.
    const Tree outside_before = snapshot(outside);
    EXPECT_EQ(outcome(updates::macos::finish_completed(dir)), row.code);
    EXPECT_EQ(ts::exists(dir + "/previous.app"), row.previous_after);
    EXPECT_EQ(ts::exists(dir + "/replace.complete"), row.complete_after);
    EXPECT_EQ(snapshot(outside), outside_before);
  }
}

// Deleting the old bundle never follows a link out of it.
TEST_F(MacosTest, RecursiveRemovalDoesNotFollowLinks) {
  const std::string dir = tmp_ / "work";
  const std::string outside = tmp_ / "outside";
  ts::write_file(outside + "/data/file", "keep");
  ts::write_file(outside + "/single", "keep");
  // A read-only file several levels down, so the removal has to descend and must cope with a file
  // that cannot be opened for writing.
  ts::write_file(dir + "/previous.app/Contents/a/b/c/deep", "old", 0444);
  make_link(outside + "/data", dir + "/previous.app/Contents/to-dir");
  make_link(outside + "/single", dir + "/previous.app/Contents/a/to-file");
  // From "Contents/a/b" three steps up lead to "previous.app" itself. A removal that followed this
  // link would enter the same tree again and again.
  make_link("../../..", dir + "/previous.app/Contents/a/b/up");
  ::mkfifo((dir + "/previous.app/Contents/fifo").c_str(), 0600);
  ts::write_file(dir + "/replace.complete", kLine);

  const Tree outside_before = snapshot(outside);
  ASSERT_EQ(outcome(updates::macos::finish_completed(dir)), "ok");
  EXPECT_FALSE(ts::exists(dir + "/previous.app"));
  EXPECT_FALSE(ts::exists(dir + "/replace.complete"));
  EXPECT_EQ(snapshot(outside), outside_before);
}

TEST_F(SwapTest, PrepareNextFreesAConfirmedSwapOfThisProduct) {
  Replacement r = opened();
  // Version 0.9.0 is not among the bases of the package, yet the call succeeds: the old bundle
  // that is about to be deleted is tied to the product, and its version need not be one the new
  // update applies to.
  ts::BundleSpec earlier = old_spec();
  earlier.version = "0.9.0";
  ts::build_bundle(work(r, "previous.app"), earlier, key_);
  ts::write_file(work(r, "replace.complete"), kLine);
  ASSERT_EQ(outcome(r.prepare_next(*package_)), "ok");
  EXPECT_FALSE(ts::exists(work(r, "previous.app")));
  EXPECT_FALSE(ts::exists(work(r, "replace.complete")));
  // Freeing the previous swap concerns the work directory only; the bundle in use must stay as it
  // was.
  EXPECT_EQ(snapshot(bundle_), old_tree_);
}

// Fails every removal of a file named "stuck.txt", as a damaged disk or a locked file would.
class StuckFile : public platform::Observer {
 public:
  // Matching on the end of the path makes the file stuck wherever its bundle has been renamed to,
  // so the failure follows it under a discarded name.
  std::optional<int> before(const platform::CallInfo& call) override {
    if (call.call == platform::Call::REMOVE_FILE && call.path.ends_with("stuck.txt")) return EIO;
    return std::nullopt;
  }
};

TEST_F(SwapTest, ALeftoverThatCannotBeRemovedNeverFailsALaterConfirmedSwap) {
  Replacement r = opened();
  // An old bundle whose removal was interrupted earlier and that cannot be removed now.
  ts::write_file(work(r, "previous.removing/Contents/stuck.txt"), "old");
  ts::BundleSpec earlier = old_spec();
  earlier.version = "0.9.0";
  ts::build_bundle(work(r, "previous.app"), earlier, key_);
  ts::write_file(work(r, "replace.complete"), kLine);

  StuckFile observer;
  platform::set_observer(&observer);
  const auto prepared = r.prepare_next(*package_);
  platform::set_observer(nullptr);
  ASSERT_EQ(outcome(prepared), "ok");
  EXPECT_FALSE(ts::exists(work(r, "previous.app")));
  EXPECT_FALSE(ts::exists(work(r, "replace.complete")));
  EXPECT_TRUE(ts::exists(work(r, "previous.removing/Contents/stuck.txt")));  // left for a later sweep
  // The bundle discarded in this run contains no stuck file, so it is removed completely and
  // leaves no second leftover beside the first.
  EXPECT_FALSE(ts::exists(work(r, "previous.removing-1")));
  EXPECT_EQ(snapshot(bundle_), old_tree_);

  // Once it can be removed, the next run sweeps it.
  ASSERT_EQ(outcome(r.prepare_next(*package_)), "ok");
  EXPECT_FALSE(ts::exists(work(r, "previous.removing")));
}

TEST_F(SwapTest, PrepareNextRefusesWithoutCertaintyAndKeepsPrevious) {
  struct Row {
    std::string name;
    std::function<void(const Replacement&)> build;
    std::string code;
  };
  // Without a specification the old bundle is a copy of the pristine release, which passes
  // verification. Rows that use it are therefore refused because of the journal and not because of
  // the bundle.
  auto previous = [&](const Replacement& r, const std::optional<ts::BundleSpec>& spec) {
    if (spec) ts::build_bundle(work(r, "previous.app"), *spec, key_);
    else copy_tree(pristine_, work(r, "previous.app"));
  };
  // Deleting "previous.app" cannot be undone, so each of these states must keep it. A pending
  // journal wins even when a valid "replace.complete" stands beside it. A damaged or linked
  // journal counts as no confirmation. The last three rows have a good journal and fail on the
  // bundle, with the code that names the reason.
  const std::vector<Row> rows = {
      {"pending", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), kLine);
         ts::write_file(work(r, "replace.complete"), kLine);
         previous(r, std::nullopt);
       },
       text(Code::RECOVERY_REQUIRED)},
      {"no replace.complete", [&](const Replacement& r) { previous(r, std::nullopt); }, text(Code::RECOVERY_REQUIRED)},
      {"replace.complete of 34 bytes", [&](const Replacement& r) {
         previous(r, std::nullopt);
         ts::write_file(work(r, "replace.complete"), kLine + "\r");
       },
       text(Code::RECOVERY_REQUIRED)},
      {"replace.complete is a link", [&](const Replacement& r) {
         previous(r, std::nullopt);
         ts::write_file(tmp_ / "journal", kLine);
         make_link(tmp_ / "journal", work(r, "replace.complete"));
       },
       text(Code::RECOVERY_REQUIRED)},
      {"previous.app of another product", [&](const Replacement& r) {
         ts::BundleSpec other = old_spec();
         other.product_id = kOtherProduct;
         previous(r, other);
         ts::write_file(work(r, "replace.complete"), kLine);
       },
       text(Code::RECOVERY_INVALID)},
      {"previous.app refused by assessment", [&](const Replacement& r) {
         ts::BundleSpec refused = old_spec();
         refused.refused_by_assessment = true;
         previous(r, refused);
         ts::write_file(work(r, "replace.complete"), kLine);
       },
       text(Code::APPLE_VERIFICATION_FAILED)},
      {"previous.app is a link to a bundle", [&](const Replacement& r) {
         copy_tree(pristine_, tmp_ / "linked.app");
         make_link(tmp_ / "linked.app", work(r, "previous.app"));
         ts::write_file(work(r, "replace.complete"), kLine);
       },
       text(Code::PATH_LINK)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      Replacement r = opened();
      row.build(r);
      const Tree before = snapshot(tmp_.path());
      EXPECT_EQ(outcome(r.prepare_next(*package_)), row.code);
      EXPECT_EQ(snapshot(tmp_.path()), before);
      // Deletes the work directory with the staged candidate, so the next row opens and stages
      // from nothing. The destination needs no reset, since none of the rows changes it.
      fs::remove_all(r.directory());
    }
    fs::remove_all(tmp_ / "linked.app");
    fs::remove_all(tmp_ / "journal");
  }
}

TEST_F(SwapTest, PrepareNextWithoutPreviousDoesNothing) {
  Replacement r = opened();
  // Even unreadable journal content is no error here. With no "previous.app" there is nothing to
  // delete, so the journal's content decides nothing.
  ts::write_file(work(r, "replace.complete"), "not a journal");
  const Tree before = snapshot(apps_);
  EXPECT_EQ(outcome(r.prepare_next(*package_)), "ok");
  EXPECT_EQ(snapshot(apps_), before);
}

TEST_F(SwapTest, CleanupCompletedFinishesAConfirmedSwap) {
  Replacement r = installed();
  // While the swap is pending, the old bundle is the one thing recovery can return to, so cleanup
  // refuses. Only the rename of the journal below marks it as no longer needed.
  ASSERT_EQ(outcome(r.cleanup_completed(*package_)), text(Code::RECOVERY_REQUIRED));
  fs::rename(work(r, "replace.pending"), work(r, "replace.complete"));  // Confirmed, as after a crash
  ASSERT_EQ(outcome(r.cleanup_completed(*package_)), "ok");
  EXPECT_FALSE(ts::exists(work(r, "previous.app")));
  EXPECT_FALSE(ts::exists(work(r, "replace.complete")));
  EXPECT_EQ(snapshot(bundle_), new_tree_);
}

// ---- recover ---------------------------------------------------------------------------------------

TEST_F(SwapTest, RecoverJournaledDropsTheJournalOnly) {
  Replacement r = opened();
  // A journal without "previous.app" is the state of a run that stopped before the first rename.
  // The old bundle never left its place, so recovery has only the journal to remove, and the
  // candidate and the record may stay.
  ts::write_file(work(r, "replace.pending"), kLine);
  ts::write_file(work(r, "destination.json"), "\"Orvandelle.app\"");
  const Tree candidate = snapshot(work(r, "candidate.app"));
  ASSERT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(bundle_), old_tree_);
  EXPECT_EQ(r.pending(), false);
  EXPECT_EQ(snapshot(work(r, "candidate.app")), candidate);
  EXPECT_TRUE(ts::exists(work(r, "destination.json")));
  EXPECT_TRUE(names_in(r.directory(), kUnconfirmedPattern).empty());
}

TEST_F(SwapTest, RecoverMovedAsidePutsPreviousBack) {
  Replacement r = opened();
  ts::write_file(work(r, "replace.pending"), kLine);
  // The state between the two renames: nothing stands at the destination. Recovery moves the old
  // bundle back, and since no new release was in place, none is set aside.
  fs::rename(bundle_, work(r, "previous.app"));
  ASSERT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(bundle_), old_tree_);
  EXPECT_FALSE(ts::exists(work(r, "previous.app")));
  EXPECT_EQ(r.pending(), false);
  EXPECT_TRUE(names_in(r.directory(), kUnconfirmedPattern).empty());
}

TEST_F(SwapTest, RecoverInstalledUnconfirmedKeepsTheNewReleaseAside) {
  Replacement r = installed();
  // Here both places are taken, so the new release has to leave the destination before the old one
  // can return. It is moved under a fresh "unconfirmed-" name and kept whole.
  ASSERT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(bundle_), old_tree_);
  const auto aside = names_in(r.directory(), kUnconfirmedPattern);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(snapshot(work(r, aside[0])), new_tree_);
  EXPECT_FALSE(ts::exists(work(r, "previous.app")));
  EXPECT_EQ(r.pending(), false);

  // Idempotent: a second recovery finds nothing pending and changes nothing.
  const Tree after = snapshot(apps_);
  ASSERT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(apps_), after);
}

// Every start that was never confirmed leaves the whole new bundle aside. Once a later update starts,
// all but the most recent of them go; nothing else in the work directory is touched.
TEST_F(SwapTest, SupersededUnconfirmedBundlesGoOnceALaterUpdateIsConfirmed) {
  std::vector<std::string> aside;  // in the order recovery moved them aside
  for (int start = 0; start < 2; ++start) {
    Replacement r = installed();
    ASSERT_EQ(outcome(r.recover(*package_)), "ok");
    // The directory order says nothing about age, so the new name is found by what the earlier
    // round had not seen. After the first round `aside` has one name, after the second two, the
    // later one last.
    for (const std::string& name : names_in(r.directory(), kUnconfirmedPattern)) {
      if (std::find(aside.begin(), aside.end(), name) == aside.end()) aside.push_back(name);
    }
  }
  ASSERT_EQ(aside.size(), 2u);  // rolling back alone deletes nothing
  const std::string work_dir = apps_ + "/" + updates::macos::work_directory_name(real(apps_) + "/Orvandelle.app");
  // Which bundle is the most recent is decided by status change time. The two renames may have
  // fallen into one tick of a coarse clock, so the order is forced here to match the order of the
  // list.
  make_newer(work_dir + "/" + aside[1], work_dir + "/" + aside[0]);

  // Entries that only look like bundles aside, and others of the work directory.
  ts::write_file(work_dir + "/unconfirmed-file.app", "a file, not a bundle");
  make_dir(work_dir + "/unconfirmed-notes");
  ts::write_file(work_dir + "/unconfirmed-notes/n.txt", "x");
  make_dir(tmp_ / "elsewhere.app");
  ts::write_file(tmp_ / "elsewhere.app/keep.txt", "x");
  make_link(tmp_ / "elsewhere.app", work_dir + "/unconfirmed-link.app");
  const Tree elsewhere = snapshot(tmp_ / "elsewhere.app");
  // The work directory without the two bundles set aside and the lock. The prefix test drops each
  // bundle together with everything below it. What is left must be the same before and after the
  // later update, even though the update writes some of these files again in between.
  auto others = [&] {
    Tree tree = snapshot(work_dir);
    std::erase_if(tree, [&](const auto& entry) {
      return entry.first.starts_with(aside[0]) || entry.first.starts_with(aside[1]) || entry.first == "lock";
    });
    return tree;
  };
  const Tree before = others();

  {
    Replacement r = installed();
    ASSERT_EQ(outcome(r.confirm_started()), "ok");
  }
  EXPECT_EQ(snapshot(bundle_), new_tree_);
  EXPECT_FALSE(ts::exists(work_dir + "/" + aside[0]));
  EXPECT_EQ(snapshot(work_dir + "/" + aside[1]), new_tree_);
  EXPECT_EQ(names_in(work_dir, kUnconfirmedPattern), std::vector<std::string>{aside[1]});
  // Neither the old bundle nor a discarded name such as "previous.removing" may remain, so the
  // superseded bundle was really deleted and not just renamed.
  EXPECT_TRUE(names_in(work_dir, "previous\\..*").empty());
  EXPECT_EQ(others(), before);
  EXPECT_EQ(snapshot(tmp_ / "elsewhere.app"), elsewhere);
}

// Fails the synchronisation that follows the first rename of a bundle that recovery had moved aside.
class SweepSyncFails : public platform::Observer {
 public:
  // Works in two steps: the rename arms it, and the next full synchronisation fails and disarms
  // it. Syncs before that rename pass, so confirmation gets through its own work first and the
  // fault hits the sweep alone.
  std::optional<int> before(const platform::CallInfo& call) override {
    if (call.call == platform::Call::RENAME && call.path.find("/unconfirmed-") != std::string_view::npos) {
      armed_ = true;
    } else if (armed_ && call.call == platform::Call::FULL_SYNC) {
      armed_ = false;
      fired_ = true;
      return EIO;
    }
    return std::nullopt;
  }
  bool fired_ = false;

 private:
  bool armed_ = false;
};

TEST_F(SwapTest, UnconfirmedBundleThatCannotBeRemovedNeverFailsTheUpdate) {
  // Fixed names of the right form, so each bundle can be addressed in the failure rules. The order
  // of the names plays no part; `make_newer` sets which one counts as the more recent.
  const std::string older = "unconfirmed-00000000-0000-4000-8000-000000000001.app";
  const std::string newer = "unconfirmed-00000000-0000-4000-8000-000000000002.app";
  enum class Fault { RENAME, REMOVE, SYNC };
  // The faults hit successive steps of removing the superseded bundle: giving it a discarded name,
  // making that rename durable, and deleting its files. The swap is already confirmed by then, so
  // each must still end in "ok".
  for (const Fault fault : {Fault::RENAME, Fault::REMOVE, Fault::SYNC}) {
    SCOPED_TRACE(static_cast<int>(fault));
    restore_old();
    Replacement r = opened();
    ts::write_file(work(r, older + "/Contents/stuck.txt"), "old");
    ts::write_file(work(r, newer + "/Contents/kept.txt"), "new");
    make_newer(work(r, newer), work(r, older));
    ASSERT_EQ(outcome(r.install(*package_, cancel_)), "ok");
    if (fault == Fault::SYNC) {
      SweepSyncFails observer;
      platform::set_observer(&observer);
      const auto confirmed = r.confirm_started();
      platform::set_observer(nullptr);
      EXPECT_EQ(outcome(confirmed), "ok");
      EXPECT_TRUE(observer.fired_);
    } else {
      // The rename fails by the bundle's own name. The removal fails by the name of the file
      // inside, because at that point the bundle no longer has its original name.
      ts::FailingCall failing(fault == Fault::RENAME ? ts::FailingCall::Rule{platform::Call::RENAME, older, 1, EIO}
                                                     : ts::FailingCall::Rule{platform::Call::REMOVE_FILE, "stuck.txt", 1, EIO});
      EXPECT_EQ(outcome(r.confirm_started()), "ok");
      EXPECT_TRUE(failing.fired());
    }
    EXPECT_EQ(snapshot(bundle_), new_tree_);
    EXPECT_EQ(r.pending(), false);
    EXPECT_FALSE(ts::exists(work(r, "previous.app")));
    EXPECT_FALSE(ts::exists(work(r, "replace.complete")));
    EXPECT_EQ(ts::read_file(work(r, newer + "/Contents/kept.txt")), "new");

    // What is left of the older bundle: under its own name when it could not even be renamed (the next
    // confirmed update tries again), else under a discarded name, which the next run sweeps.
    const auto discarded = names_in(r.directory(), "previous\\.removing.*");
    if (fault == Fault::RENAME) {
      EXPECT_TRUE(ts::exists(work(r, older + "/Contents/stuck.txt")));
      EXPECT_TRUE(discarded.empty());
    } else {
      EXPECT_FALSE(ts::exists(work(r, older)));
      EXPECT_EQ(discarded.size(), 1u);
    }
    // A discarded name is swept by the next run even though no "previous.app" exists. A bundle
    // that kept its "unconfirmed-" name is not part of that sweep, which is why the test deletes
    // both itself before the next round.
    ASSERT_EQ(outcome(r.prepare_next(*package_)), "ok");
    EXPECT_TRUE(names_in(r.directory(), "previous\\.removing.*").empty());
    fs::remove_all(work(r, older));
    fs::remove_all(work(r, newer));
  }
}

TEST_F(SwapTest, RecoverLeavesConfirmedStatesAlone) {
  Replacement r = installed();
  // The rename of the journal is the step that confirms a swap. Once it is done, recovery must not
  // bring the old release back, whether or not the old bundle has been deleted.
  fs::rename(work(r, "replace.pending"), work(r, "replace.complete"));
  const Tree confirmed = snapshot(apps_);
  ASSERT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(apps_), confirmed);

  fs::remove_all(work(r, "previous.app"));  // Confirmed, old deleted
  const Tree old_deleted = snapshot(apps_);
  ASSERT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(apps_), old_deleted);
  EXPECT_EQ(snapshot(bundle_), new_tree_);
}

TEST_F(SwapTest, RecoverRefusesAndChangesNothing) {
  struct Row {
    std::string name;
    std::function<void(const Replacement&)> build;
    Code code;
    // Selects the package that lists 0.9.0 alone. The state on disk is then one that recovery
    // could resolve with the right package, so the refusal comes from the base check.
    bool old_package_only = false;  // use a package whose bases do not include 1.0.0
  };
  // A journal of 200 bytes gives RECOVERY_INVALID here, unlike in `finish_completed`. For the
  // states with a valid journal, a link at the destination or under "previous.app" is refused
  // rather than followed, and a destination missing without "previous.app" leaves nothing to
  // restore.
  const std::vector<Row> rows = {
      {"journal without line feed", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), kLine.substr(0, 32));
       },
       Code::RECOVERY_INVALID},
      {"journal of 200 bytes", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), std::string(200, 'x'));
       },
       Code::RECOVERY_INVALID},
      {"journal is a link", [&](const Replacement& r) {
         ts::write_file(tmp_ / "journal", kLine);
         make_link(tmp_ / "journal", work(r, "replace.pending"));
       },
       Code::RECOVERY_INVALID},
      {"Journaled, base not listed", [&](const Replacement& r) { ts::write_file(work(r, "replace.pending"), kLine); },
       Code::BASE_UNSUPPORTED, true},
      {"Moved aside, base not listed", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), kLine);
         fs::rename(bundle_, work(r, "previous.app"));
       },
       Code::BASE_UNSUPPORTED, true},
      {"Journaled, destination missing", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), kLine);
         fs::rename(bundle_, tmp_ / "moved.app");
       },
       Code::DIRECTORY_UNAVAILABLE},
      {"Journaled, destination is a link", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), kLine);
         fs::rename(bundle_, tmp_ / "moved.app");
         make_link(tmp_ / "moved.app", bundle_);
       },
       Code::PATH_LINK},
      {"previous.app is a link", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), kLine);
         fs::rename(bundle_, tmp_ / "moved.app");
         make_link(tmp_ / "moved.app", work(r, "previous.app"));
       },
       Code::PATH_LINK},
      {"destination is a link while previous.app waits", [&](const Replacement& r) {
         ts::write_file(work(r, "replace.pending"), kLine);
         fs::rename(bundle_, work(r, "previous.app"));
         // The link leads to a complete, intact new release, so following it would look like an
         // ordinary installed state. It must still be refused, with "previous.app" left where it
         // waits.
         copy_tree(release_, tmp_ / "moved.app");
         make_link(tmp_ / "moved.app", bundle_);
       },
       Code::PATH_LINK},
  };
  auto narrow = make_package({"0.9.0"});
  ASSERT_TRUE(narrow.has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      Replacement r = opened();
      row.build(r);
      const Tree before = snapshot(tmp_.path());
      EXPECT_EQ(outcome(r.recover(row.old_package_only ? *narrow : *package_)), text(row.code));
      EXPECT_EQ(snapshot(tmp_.path()), before);
      fs::remove_all(r.directory());
    }
    fs::remove_all(tmp_ / "journal");
    fs::remove_all(tmp_ / "moved.app");
    restore_old();
  }
}

TEST_F(SwapTest, RecoverWithoutJournalIgnoresOtherLeftovers) {
  Replacement r = opened();
  // An empty "previous.app" and a meaningless "replace.complete" would fail the checks of other
  // operations. Recovery is driven by "replace.pending" alone, so without that file they are
  // neither read nor removed.
  make_dir(work(r, "previous.app"));
  ts::write_file(work(r, "replace.complete"), "anything");
  const Tree before = snapshot(apps_);
  ASSERT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(apps_), before);
}

// ---- Presence that cannot be told ------------------------------------------------------------------

// Only "not found" means absent. At every point where the presence of the journal, the old bundle or the
// destination decides what happens, a status that cannot be read fails with the operation's own code and
// changes nothing: recovery never reports success without resolving, and install never swaps.
TEST_F(SwapTest, AStatusThatCannotBeReadIsNeverTakenForAbsent) {
  using Operation = std::function<Result<void>(Replacement&)>;
  // Wrapping each operation gives them one signature, so a row can name its operation beside the
  // state it starts from.
  const Operation recover = [&](Replacement& r) { return r.recover(*package_); };
  const Operation prepare_next = [&](Replacement& r) { return r.prepare_next(*package_); };
  const Operation cleanup_completed = [&](Replacement& r) { return r.cleanup_completed(*package_); };
  const Operation install = [&](Replacement& r) { return r.install(*package_, cancel_); };
  const Operation confirm = [&](Replacement& r) { return r.confirm_started(); };
  enum class State { CLEAN, INSTALLED_UNCONFIRMED, CONFIRMED };
  struct Row {
    std::string name;
    State state;
    Operation operation;
    std::string path_suffix;  // of the status that fails
    // Which matching status call fails, counted from 1. `install` looks at the journal twice, once
    // before it frees an earlier swap and once right before its own, so occurrence 2 lets the
    // first look succeed and breaks the second.
    int occurrence;
    Code code;
  };
  // The suffix "Applications/Orvandelle.app" includes the folder so that it picks the destination
  // and not the release or the pristine copy, which have the same bundle name. The expected code
  // depends on the operation and on what was being looked at, never on the error number.
  const std::vector<Row> rows = {
      {"recover, the journal", State::INSTALLED_UNCONFIRMED, recover, "/replace.pending", 1, Code::RECOVERY_FAILED},
      {"recover, previous.app", State::INSTALLED_UNCONFIRMED, recover, "/previous.app", 1, Code::RECOVERY_FAILED},
      {"recover, the destination", State::INSTALLED_UNCONFIRMED, recover, "Applications/Orvandelle.app", 1,
       Code::RECOVERY_FAILED},
      {"prepare_next, the journal", State::CLEAN, prepare_next, "/replace.pending", 1, Code::RECOVERY_REQUIRED},
      {"prepare_next, previous.app", State::CONFIRMED, prepare_next, "/previous.app", 1, Code::CLEANUP_FAILED},
      {"cleanup_completed, the journal", State::CONFIRMED, cleanup_completed, "/replace.pending", 1,
       Code::RECOVERY_REQUIRED},
      {"install, the journal before freeing", State::CLEAN, install, "/replace.pending", 1, Code::RECOVERY_REQUIRED},
      {"install, the journal before the swap", State::CLEAN, install, "/replace.pending", 2, Code::RECOVERY_REQUIRED},
      {"install, previous.app before the swap", State::CLEAN, install, "/previous.app", 2, Code::RECOVERY_REQUIRED},
      {"confirm_started, previous.app", State::INSTALLED_UNCONFIRMED, confirm, "/previous.app", 1,
       Code::CONFIRMATION_FAILED},
  };
  for (const auto& row : rows) {
    // An input error, a refused permission and a loop of links. None of them says that the entry
    // is absent, so all three must give the same result.
    for (const int error : {EIO, EACCES, ELOOP}) {
      SCOPED_TRACE(row.name + ": " + std::strerror(error));
      {
        Replacement r = row.state == State::CLEAN ? opened() : installed();
        if (row.state == State::CONFIRMED) fs::rename(work(r, "replace.pending"), work(r, "replace.complete"));
        const Tree before = snapshot(tmp_.path());
        {
          // The rule is in a block of its own so that the injection has ended before the tree is
          // compared. `fired()` guards against a row that passes because its status call never
          // happened.
          ts::FailingCall failing(ts::FailingCall::Rule{platform::Call::STATUS, row.path_suffix, row.occurrence, error});
          EXPECT_EQ(outcome(row.operation(r)), text(row.code));
          EXPECT_TRUE(failing.fired());
        }
        EXPECT_EQ(snapshot(tmp_.path()), before);
      }
      // The installed states have changed the destination and filled the work directory, so the
      // whole folder is rebuilt for each combination of row and error.
      fs::remove_all(apps_);
      make_dir(apps_);
      restore_old();
    }
  }
}

// The same failure as the answer "not found" is no failure at all: recovery finds nothing to do.
TEST_F(SwapTest, AJournalReportedMissingIsNothingToRecover) {
  Replacement r = installed();
  const Tree before = snapshot(tmp_.path());
  // The journal is still on disk; only the answer is changed. The call returns "ok" and leaves the
  // installed release and "previous.app" untouched, which shows that recovery relies on this one
  // status to decide whether there is anything to do.
  ts::FailingCall failing(ts::FailingCall::Rule{platform::Call::STATUS, "/replace.pending", 1, ENOENT});
  EXPECT_EQ(outcome(r.recover(*package_)), "ok");
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

// ---- recovery_destination --------------------------------------------------------------------------

class RecoveryDestinationTest : public MacosTest {
 protected:
  // A pending work directory for `name` in the folder, with `record` as its destination record.
  std::string pending_for(const std::string& name, const std::string& record, bool journal = true) {
    // The directory gets the name that belongs to `name`, whatever `record` says, so a test can
    // make the two disagree. No bundle is created, and `record` is written as raw text, so it need
    // not be valid JSON.
    const std::string dir = real(apps_) + "/" + updates::macos::work_directory_name(real(apps_) + "/" + name);
    make_dir(dir);
    ts::write_file(dir + "/destination.json", record);
    if (journal) ts::write_file(dir + "/replace.pending", kLine);
    return dir;
  }
};

TEST_F(RecoveryDestinationTest, FindsTheOnePendingSwap) {
  // The four characters that JSON allows as white space may surround the string. The table of
  // invalid records has a form feed in the same place, which is refused.
  pending_for("Orvandelle.app", " \t\r\n\"Orvandelle.app\"\n");
  EXPECT_FALSE(ts::exists(bundle_));  // whether or not the bundle exists
  auto found = updates::macos::recovery_destination(apps_);
  ASSERT_TRUE(found) << outcome(found);
  EXPECT_EQ(*found, real(apps_) + "/Orvandelle.app");

  const std::string link = tmp_ / "link-to-apps";
  make_link(apps_, link);
  // The answer is in terms of the resolved folder even when the question came through a link,
  // which is what lets the returned path lead to the same work directory again.
  EXPECT_EQ(updates::macos::recovery_destination(link).value_or(""), real(apps_) + "/Orvandelle.app");
  // Opening the returned path reaches the same journal.
  auto r = Replacement::open(*found);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->pending(), true);
}

// A journal that cannot be looked at counts as pending, as it does for discovery: the record decides,
// so a bundle moved aside by a half-done swap stays in view. Only "not found" skips the directory.
TEST_F(RecoveryDestinationTest, AJournalThatCannotBeLookedAtCountsAsPending) {
  // No journal exists on disk, so each result comes from the injected answer alone. The rule
  // applies to every status call on that name, because the number of looks should not matter to
  // the outcome.
  pending_for("Orvandelle.app", "\"Orvandelle.app\"", /*journal=*/false);
  const struct {
    int error;
    std::string expected;
  } rows[] = {
      {ENOENT, text(Code::RECOVERY_NOT_FOUND)},
      {EIO, "ok"},
      {EACCES, "ok"},
      {ELOOP, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::strerror(row.error));
    ts::FailingCall failing(ts::FailingCall::Rule{platform::Call::STATUS, "/replace.pending", ts::FailingCall::kEvery,
                                                  row.error});
    auto found = updates::macos::recovery_destination(apps_);
    EXPECT_EQ(outcome(found), row.expected);
    if (found) {
      EXPECT_EQ(*found, real(apps_) + "/Orvandelle.app");
    }
  }
}

TEST_F(RecoveryDestinationTest, RefusesInvalidRecords) {
  struct Row {
    std::string name;
    std::string record;
    Code code;
  };
  const std::vector<Row> rows = {
      {"a slash", "\"Sub/Orvandelle.app\"", Code::RECOVERY_INVALID},
      {"a trailing slash", "\"Orvandelle.app/\"", Code::RECOVERY_INVALID},
      {"dot dot", "\"..\"", Code::RECOVERY_INVALID},
      {"empty", "\"\"", Code::RECOVERY_INVALID},
      {"no extension", "\"Orvandelle\"", Code::RECOVERY_INVALID},
      {"only an extension", "\".app\"", Code::RECOVERY_INVALID},
      {"upper-case extension", "\"Orvandelle.APP\"", Code::RECOVERY_INVALID},
      {"absolute", "\"/Applications/Orvandelle.app\"", Code::RECOVERY_INVALID},
      {"embedded NUL", "\"Orv\\u0000.app\"", Code::RECOVERY_INVALID},
      {"another bundle's name", "\"Other.app\"", Code::RECOVERY_INVALID},
      {"an object", "{\"name\":\"Orvandelle.app\"}", Code::RECOVERY_INVALID},
      {"two strings", "\"Orvandelle.app\" \"Orvandelle.app\"", Code::RECOVERY_INVALID},
      {"unterminated", "\"Orvandelle.app", Code::RECOVERY_INVALID},
      {"form feed around", "\f\"Orvandelle.app\"", Code::RECOVERY_INVALID},
      {"invalid UTF-8", "\"Orv\xff.app\"", Code::RECOVERY_INVALID},
      {"too long", "\"" + std::string(4095, 'a') + "\"", Code::REQUEST_INVALID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from an empty folder, so exactly one pending work directory is present and its record
    // decides the result.
    fs::remove_all(apps_);
    make_dir(apps_);
    pending_for("Orvandelle.app", row.record);
    EXPECT_EQ(outcome(updates::macos::recovery_destination(apps_)), text(row.code));
  }
}

TEST_F(RecoveryDestinationTest, WeighsEveryEntryOfTheFolder) {
  // Ignored: no journal (even with an invalid record), a link named like a work directory, a file.
  pending_for("Ignored.app", "not json", /*journal=*/false);
  const std::string elsewhere = tmp_ / "elsewhere";
  make_dir(elsewhere);
  ts::write_file(elsewhere + "/replace.pending", kLine);
  ts::write_file(elsewhere + "/destination.json", "\"Linked.app\"");
  // The link has the right name, and its target holds both a journal and a fitting record. It is
  // ignored for being a link and for no other reason.
  make_link(elsewhere, real(apps_) + "/" + updates::macos::work_directory_name(real(apps_) + "/Linked.app"));
  ts::write_file(apps_ + "/.orvandelle-update-file", "x");
  EXPECT_EQ(outcome(updates::macos::recovery_destination(apps_)), text(Code::RECOVERY_NOT_FOUND));

  // A pending work directory whose record cannot be read.
  const std::string unreadable = pending_for("Broken.app", "");
  // With a journal but no record, the search fails instead of passing over the directory;
  // otherwise an unfinished swap would be reported as nothing to recover.
  fs::remove(unreadable + "/destination.json");
  EXPECT_EQ(outcome(updates::macos::recovery_destination(apps_)), text(Code::REQUEST_INVALID));
  fs::remove_all(unreadable);

  pending_for("Orvandelle.app", "\"Orvandelle.app\"");
  EXPECT_EQ(updates::macos::recovery_destination(apps_).value_or(""), real(apps_) + "/Orvandelle.app");
  // Two pending swaps are each valid, and nothing says which one is meant, so the search refuses
  // to choose. The ignored entries from the start of the test are still in the folder and do not
  // count.
  pending_for("Second.app", "\"Second.app\"");
  EXPECT_EQ(outcome(updates::macos::recovery_destination(apps_)), text(Code::RECOVERY_AMBIGUOUS));

  EXPECT_EQ(outcome(updates::macos::recovery_destination(tmp_ / "missing")), text(Code::APP_PATH_INVALID));
  EXPECT_EQ(outcome(updates::macos::recovery_destination(apps_ + "/.orvandelle-update-file")),
            text(Code::APP_PATH_INVALID));
  // The length 6 keeps the NUL in the path. Cut at the NUL it would name "/tmp", a folder that
  // normally exists, so the refusal has to come from the NUL itself.
  EXPECT_EQ(outcome(updates::macos::recovery_destination(std::string("/tmp\0x", 6))), text(Code::APP_PATH_INVALID));
}

TEST_F(SwapTest, RecoveryDestinationFindsAnInterruptedSwap) {
  Replacement r = opened();
  ts::write_file(work(r, "replace.pending"), kLine);
  ts::write_file(work(r, "destination.json"), "\"Orvandelle.app\"");
  // The destination is empty at this point, so the search can rely only on the work directory and
  // its record to name the bundle.
  fs::rename(bundle_, work(r, "previous.app"));  // stopped between the two renames
  EXPECT_EQ(updates::macos::recovery_destination(apps_).value_or(""), r.destination());
}

// ---- Crash and fault behaviour under strace ----------------------------------------------------------
//
// The tests below run this test program again under strace, as a driver that opens the bundle named in
// the environment and performs one operation, and read the system calls it made or inject failures
// into them.

const char* env(const char* name) {
  // A variable that is not set reads as an empty string, so callers need no null check. The driver
  // takes an empty action as the sign that it should not run.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(MacosDriver, Run) {
  // In an ordinary run of the test program this variable is missing and the test is skipped.
  // `drive` sets it in the child's environment together with the paths of the bundle and the
  // envelope.
  const std::string action = env("ORVANDELLE_MACOS_DRIVER");
  if (action.empty()) GTEST_SKIP() << "runs only as the driver of the strace tests";
  auto package = VerifiedPackage::standalone(ts::read_file(env("ORVANDELLE_MACOS_ENVELOPE")), "darwin-arm64");
  ASSERT_TRUE(package) << outcome(package);
  auto r = Replacement::open(env("ORVANDELLE_MACOS_BUNDLE"));
  ASSERT_TRUE(r) << outcome(r);
  const updates::staging::CancelFlag cancel{false};
  Result<void> result;
  if (action == "install") result = r->install(*package, cancel);
  if (action == "confirm") result = r->confirm_started();
  if (action == "prepare") result = r->prepare_next(*package);
  if (action == "recover") result = r->recover(*package);
  // The leading newline puts the marker at the start of a line whatever the test framework printed
  // before it. `drive` searches for exactly this text and reads up to the next newline.
  std::printf("\ncode:%s\n", outcome(result).c_str());
  std::fflush(stdout);
}

class StraceTest : public SwapTest {
 protected:
  void SetUp() override {
    // The skip leaves this function before the base fixture builds its bundles, so without strace
    // no time is spent on them.
    if (!ts::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    SwapTest::SetUp();
    envelope_ = tmp_ / "update.json";
    // The driver is another process and cannot use `package_`, so the same update is written to a
    // file that it verifies for itself.
    ts::write_file(envelope_, ts::make_envelope(release_, {"1.0.0"}, key_, bundle_));
  }

  // Runs the driver for `action` under strace with `strace_args`; returns the driver's code.
  std::string drive(const std::string& action, std::vector<std::string> strace_args,
                    const std::string& envelope = {}) {
    char self[4096] = {};
    // `readlink` does not terminate its result. The buffer starts as zeros and one byte is held
    // back, so the path always ends in a NUL.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    // The order on the command line is strace's own options first, then the program to run, then
    // that program's arguments. The filter keeps the child to the driver alone, so the strace
    // tests do not start themselves again.
    strace_args.insert(strace_args.begin(), "-qq");
    strace_args.push_back(self);
    strace_args.push_back("--gtest_filter=MacosDriver.Run");
    ts::RunOptions options;
    options.set_environment = {{"ORVANDELLE_MACOS_DRIVER", action},
                               {"ORVANDELLE_MACOS_BUNDLE", bundle_},
                               {"ORVANDELLE_MACOS_ENVELOPE", envelope.empty() ? envelope_ : envelope}};
    const auto result = ts::run("/usr/bin/strace", strace_args, options);
    const auto at = result.out.find("\ncode:");
    EXPECT_NE(at, std::string::npos) << result.out << result.err;
    if (at == std::string::npos) return "";
    // The marker is 6 characters long with its newline. If it starts at 100, the code starts at
    // 106; with "ok" the next newline is at 108, and 108 - 100 - 6 gives the length 2.
    return result.out.substr(at + 6, result.out.find('\n', at + 6) - at - 6);
  }

  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ts::read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Index of the first line at or after `from` containing every one of `parts`; -1 when none does.
  static long find(const std::vector<std::string>& trace, std::initializer_list<std::string_view> parts,
                   long from = 0) {
    // The result can be passed as `from` of another search, but -1 must not be, as it would index
    // before the first line. The tests therefore assert that a position was found before they
    // search on from it.
    for (long i = from; i < static_cast<long>(trace.size()); ++i) {
      bool all = true;
      for (auto part : parts) all = all && trace[i].find(part) != std::string::npos;
      if (all) return i;
    }
    return -1;
  }

  std::string envelope_;
};

// The journal appears by a hard link of a temporary file whose content was forced to disk first, and
// the work directory is synchronised after it: "replace.pending" is never seen half written.
TEST_F(StraceTest, JournalAppearsWholeByLink) {
  std::string directory;
  {
    auto r = Replacement::open(bundle_);
    ASSERT_TRUE(r);
    stage(*r);
    directory = r->directory();
  }  // the driver takes the lock
  const std::string trace = tmp_ / "trace";
  // With "-y" strace prints the path behind each descriptor in angle brackets, so a
  // synchronisation can be tied to the file or directory it concerns.
  ASSERT_EQ(drive("install", {"-y", "-o", trace, "-e", "trace=openat,write,fsync,linkat,link,rename,renameat,renameat2"}),
            "ok");
  const auto t = lines(trace);
  // The closing bracket or quotation mark in the search text ends the name, so "replace.pending"
  // followed by a quote does not match the temporary file.
  const long temp_sync = find(t, {"fsync(", "replace.pending.tmp>"});
  const long linked = find(t, {"link", "replace.pending.tmp\"", "replace.pending\"", "= 0"});
  ASSERT_GE(temp_sync, 0);
  ASSERT_GE(linked, 0);
  // A synchronisation or rename that is missing gives -1, and the chain of comparisons below then
  // fails, because `linked` is at least 0. No separate check for these two is needed.
  const long dir_sync = find(t, {"fsync(", directory + ">"}, linked);
  const long first_rename = find(t, {"rename", "previous.app\"", "= 0"});
  EXPECT_LT(temp_sync, linked);
  EXPECT_LT(linked, dir_sync);
  EXPECT_LT(dir_sync, first_rename);
  // The journal's own name is never opened for writing.
  EXPECT_EQ(find(t, {"openat(", "replace.pending\""}), -1);
}

// The old bundle leaves "previous.app" in one rename that is synchronised before its journal goes, so a
// power cut cannot keep the journal's removal and lose the bundle's. Both ways out of the Confirmed state.
TEST_F(StraceTest, SynchronisesBetweenTheTwoRemovals) {
  // The next update, 1.2.0, applies to the release now installed.
  ts::BundleSpec next = new_spec();
  next.version = "1.2.0";
  next.release_id = "00000000-0000-4000-8000-000000000012";
  ts::build_bundle(tmp_ / "next/Orvandelle.app", next, key_);
  const std::string next_envelope = tmp_ / "next.json";
  // The envelope lists 1.1.0 because, for "prepare", that is the version at the destination when
  // the driver runs. The confirm round uses the fixture's own envelope.
  ts::write_file(next_envelope, ts::make_envelope(tmp_ / "next/Orvandelle.app", {"1.1.0"}, key_));
  for (const std::string action : {"confirm", "prepare"}) {
    SCOPED_TRACE(action);
    std::string directory;
    {
      Replacement r = installed();
      directory = r.directory();
      // "confirm" starts from an unconfirmed swap and renames the journal itself. "prepare" needs
      // a swap that is already confirmed, so the journal is renamed here. The block ends
      // afterwards to free the lock for the driver.
      if (action == "prepare") fs::rename(work(r, "replace.pending"), work(r, "replace.complete"));
    }
    const std::string trace = tmp_ / ("trace-" + action);
    ASSERT_EQ(drive(action, {"-y", "-o", trace, "-e", "trace=fsync,rename,rmdir,unlink,unlinkat"},
                    action == "prepare" ? next_envelope : std::string()),
              "ok");
    const auto t = lines(trace);
    // "previous.app" leaves under its own name in one rename before it is taken apart.
    const long removed_previous = find(t, {"rename(", directory + "/previous.app\"", "= 0"});
    const long removed_journal = find(t, {"unlink", directory + "/replace.complete\"", "= 0"});
    ASSERT_GE(removed_previous, 0);
    ASSERT_GE(removed_journal, 0);
    // The search starts at the rename, so an earlier synchronisation of the same directory cannot
    // stand in for the one required between the two removals.
    const long synced = find(t, {"fsync(", directory + ">"}, removed_previous);
    EXPECT_LT(synced, removed_journal);
    EXPECT_GT(synced, removed_previous);
    EXPECT_FALSE(ts::exists(directory + "/previous.app"));
    EXPECT_FALSE(ts::exists(directory + "/replace.complete"));
    EXPECT_EQ(snapshot(bundle_), new_tree_);

    // Back to the old release for the next round.
    fs::remove_all(directory);
    restore_old();
  }
}

TEST_F(StraceTest, InjectedFailuresLeaveARecoverableState) {
  struct Row {
    std::string name;
    std::string call;
    std::string when;
    std::string code;
    bool pending_after;
  };
  // The driver's first full synchronisation is the destination record's, the second the temporary
  // journal's; its first rename moves the old bundle aside, the second moves the candidate in.
  const std::vector<Row> rows = {
      {"link of the journal fails", "linkat", "1", text(Code::JOURNAL_FAILED), false},
      {"syncing the destination record fails", "fsync", "1", text(Code::JOURNAL_FAILED), false},
      {"syncing the temporary journal fails", "fsync", "2", text(Code::JOURNAL_FAILED), false},
      {"syncing the work directory after the journal fails", "fsync", "3", text(Code::SYNC_FAILED), true},
      {"moving the old bundle aside fails", "rename", "1", text(Code::REPLACE_FAILED), true},
      {"moving the candidate in fails", "rename", "2", text(Code::REPLACE_FAILED), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string directory;
    {
      auto r = Replacement::open(bundle_);
      ASSERT_TRUE(r);
      stage(*r);
      directory = r->directory();
    }
    // Traces one kind of system call and makes its n-th occurrence fail with EIO. With "when=2" on
    // `rename`, the first rename, which moves the old bundle aside, works, and the second, which
    // moves the candidate in, fails.
    EXPECT_EQ(drive("install", {"-o", "/dev/null", "-e", "trace=" + row.call, "-e",
                                "inject=" + row.call + ":error=EIO:when=" + row.when}),
              row.code);
    // This holds in every row, also when the second rename fails: the old bundle has then been
    // moved back, and the journal is gone too, which is why that row expects nothing pending. A
    // failure of the first rename leaves the journal for recovery.
    EXPECT_EQ(snapshot(bundle_), old_tree_);
    EXPECT_EQ(ts::exists(directory + "/replace.pending"), row.pending_after);
    EXPECT_FALSE(ts::exists(directory + "/replace.pending.tmp"));
    EXPECT_FALSE(ts::exists(directory + "/previous.app"));
    // The candidate survives each failure complete, so the same staged release could be installed
    // after recovery.
    EXPECT_EQ(snapshot(directory + "/candidate.app"), new_tree_);
    // Whatever remains, recovery brings the work directory back to Clean with the old release.
    EXPECT_EQ(drive("recover", {"-o", "/dev/null", "-e", "trace=fsync"}), "ok");
    EXPECT_FALSE(ts::exists(directory + "/replace.pending"));
    EXPECT_EQ(snapshot(bundle_), old_tree_);
    // The candidate is still in the work directory, so the directory is deleted before the next
    // row stages its own.
    fs::remove_all(directory);
  }
}

}  // namespace
