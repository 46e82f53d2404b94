// Installation discovery on real signed bundles in private folders: the sources and their order, the
// rules that qualify a bundle, the choice between candidates, and the selection token.
#include "updates/discovery/installation.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/seam.h"
#include "support/bundles.h"
#include "support/failing_call.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/discovery/choose.h"
#include "updates/macos/work_directory.h"
#include "updates/macos/journal.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace discovery = updates::discovery;
using discovery::Candidate;
using discovery::Installation;
using updates::Code;
using updates::Result;

// The target passed to discovery in these tests unless a row asks for another. Bundles built by
// the fixture are expected to carry a release for it.
constexpr std::string_view kTarget = "darwin-arm64";
constexpr const char* kOtherProduct = "11111111-2222-4333-8444-555555555555";

// Folds a result into one string, so a single comparison covers both outcomes and a failed check
// prints the actual code. Compare it with "OK" or with text(Code), which spells a code for the
// expected side.
template <typename T>
std::string code_of(const Result<T>& result) {
  return result ? "OK" : std::string(result.error().text());
}
std::string text(Code code) { return std::string(updates::code_text(code)); }

// Resolves links in a path that must already exist. Discovery reports canonical paths, so an
// expected path built from an unresolved temporary folder could differ from the one found. A
// failure is recorded but does not stop the test.
std::string real(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  EXPECT_FALSE(ec) << path;
  return resolved.string();
}

// The assertion returns from this helper alone: a failed link marks the test as failed while the
// calling test body carries on.
void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Sets an environment variable for the length of a test and puts the old value back.
class ScopedEnvironment {
 public:
  // The name is kept as a pointer, so it must outlive the object; the callers pass string
  // literals. A value of nullopt removes the variable for the scope, which is different from
  // setting it to an empty string.
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the variable changes, because the pointer from getenv may not
    // survive setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that was unset before is unset again rather than left empty. Nested scopes on one
  // name unwind correctly because destruction runs in reverse order.
  ~ScopedEnvironment() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The stand-in application of a bundle, started the way a user starts it (no start confirmation asked)
// and kept running by its bundle's "hang" behaviour until the test ends.
class RunningApp {
 public:
  explicit RunningApp(const std::string& bundle) {
    // The executable sits three levels below the bundle, the layout from which discovery works
    // back to the bundle path. The readiness variable is removed so that a value inherited from
    // the test's own environment does not reach the application.
    auto child = platform::spawn({.program = bundle + "/Contents/MacOS/Orvandelle",
                                  .unset_environment = {"ORVANDELLE_LAUNCH_READY_FILE"}});
    EXPECT_TRUE(child.has_value()) << bundle;
    // After a failed spawn pid_ stays -1, which the destructor relies on.
    if (child) pid_ = child->pid();
  }
  ~RunningApp() {
    // This guard must come before kill: a pid of -1 would signal every process the user may
    // signal, and 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie stays behind under that pid, and retries when a signal
    // interrupts the wait. A local RunningApp is gone before the fixture removes its temporary
    // folder.
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A copy would kill and wait for the same pid twice, and by the second time the number could
  // belong to another process.
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  [[nodiscard]] platform::ProcessId pid() const { return pid_; }

 private:
  platform::ProcessId pid_ = -1;
};

// A private world: a system Applications folder, a home with its own Applications folder, and the
// Spotlight stand-in indexing the roots listed in its roots file.
class Discovery : public ::testing::Test {
 protected:
  // Creates the system folder and the home, but not the home's Applications folder. Tests rely on
  // that gap: one checks that a missing folder adds nothing, another puts a link in its place.
  void SetUp() override {
    fs::create_directories(apps_);
    fs::create_directories(home_);
    ts::write_file(roots_file_, "");
  }

  // Builds a signed, sealed bundle whose application keeps running once started.
  void bundle(const std::string& path, ts::BundleSpec spec = {}) {
    // Overrides whatever behaviour the caller's spec carries; without it a started application
    // could exit before the process table is read.
    spec.behaviour = "hang";
    ts::build_bundle(path, spec, key_);
  }

  // A signed bundle whose release file names another target, in the place this target reads it.
  void other_target(const std::string& path) {
    // Builds a complete bundle first and then replaces its release. The product identifier below
    // is the right one, so the target is what makes the bundle fail to qualify.
    bundle(path);
    pack::ReleaseOptions release;
    release.releaseId = "00000000-0000-4000-8000-000000000010";
    release.version = "1.0.0";
    release.target = "win32-x64";
    release.productId = std::string(updates::build::kProductId);
    release.requirement = "identifier \"com.tolmir.orvandelle\"";
    auto written = pack::write_release(path, release, key_);
    ASSERT_TRUE(written) << written.error();
  }

  // Replaces the whole list, one root to a line, so a second call does not add to the first.
  void index_roots(const std::vector<std::string>& roots) {
    std::string lines;
    for (const auto& root : roots) lines += root + "\n";
    ts::write_file(roots_file_, lines);
  }

  // The test's sources: both folders, the Spotlight stand-in, and a process table reduced to the
  // applications this test started (other tests on the machine run their own).
  discovery::Sources sources(const std::vector<const RunningApp*>& running = {}) const {
    // The pids are collected here and the set is copied into the lambda, which therefore stays
    // usable after this function returns. With no applications given, the set is empty and the
    // running class yields nothing.
    std::set<platform::ProcessId> ours;
    for (const RunningApp* app : running) ours.insert(app->pid());
    return {.folders = {apps_, home_apps_},
            .spotlight = ts::bin_dir() + "/orvandelle-mdfind",
            .processes = [ours] {
              // The real table is read on each call and then filtered, so the paths discovery sees
              // are those the system reports for the started applications.
              auto table = platform::process_table();
              std::erase_if(table, [&](const platform::ProcessInfo& p) { return !ours.contains(p.pid); });
              return table;
            }};
  }

  Result<Installation> find(const discovery::Sources& given) const { return discovery::find(kTarget, given); }
  Result<Installation> find() const { return find(sources()); }

  // Declaration order matters from here on: the paths below are computed from dir_, home_apps_
  // from home_, and roots_ from roots_file_. Destruction runs backwards, so the environment is
  // restored before the folder object goes.
  ts::TempDir dir_;
  // Built on the resolved temporary folder, so tests can compare found paths with these strings
  // directly.
  const std::string apps_ = real(dir_.path()) + "/Applications";
  const std::string home_ = real(dir_.path()) + "/home";
  const std::string home_apps_ = home_ + "/Applications";
  const std::string roots_file_ = dir_ / "mdfind-roots";
  ScopedEnvironment roots_{"ORVANDELLE_MDFIND_ROOTS", roots_file_};
  pack::SecretKey key_ = ts::demo_key();
};

// ---- The selection token --------------------------------------------------------------------------

TEST(SelectionToken, IsCompactJsonWithMinimalEscapes) {
  const Installation plain{"/Applications/Orvandelle.app", "1.0.0", false};
  const std::string token = plain.selection("1.1.0");
  EXPECT_EQ(token, R"(["/Applications/Orvandelle.app","1.0.0","1.1.0",false])");
  // Pins the length as well: 28 bytes of path, 5 for each version, 5 for false, and 11 of
  // brackets, quotes and commas make 54, leaving no room for white space.
  EXPECT_EQ(token.size(), 54u);

  struct Row {
    const char* name;
    Installation installation;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"pending", {"/A/O.app", "1.0.0", true}, R"(["/A/O.app","1.0.0","1.1.0",true])"},
      {"quote and backslash", {"/A/\"x\\y\".app", "1.0.0", false}, R"(["/A/\"x\\y\".app","1.0.0","1.1.0",false])"},
      {"short escapes", {std::string("/A/\b\t\n\f\r.app"), "1.0.0", false},
       R"(["/A/\b\t\n\f\r.app","1.0.0","1.1.0",false])"},
      {"other control bytes", {std::string("/A/\x01\x1f\x7f.app"), "1.0.0", false},
       "[\"/A/\\u0001\\u001f\x7f.app\",\"1.0.0\",\"1.1.0\",false]"},
      {"slash and non-ASCII unchanged", {"/Programme/Orvandelle \xc3\xa9t\xc3\xa9.app", "1.0.0-beta.2", false},
       "[\"/Programme/Orvandelle \xc3\xa9t\xc3\xa9.app\",\"1.0.0-beta.2\",\"1.1.0\",false]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.installation.selection("1.1.0"), row.expected);
  }
}

// ---- Gathering ------------------------------------------------------------------------------------

// Folder entries are inspected by the same bundle-name rule the replacement applies to its destination.
TEST(BundleEntry, OnlyTheExactAppExtensionAfterANonLeadingDot) {
  // The dot of the extension may not be the first character: ".app" fails because nothing precedes
  // it, while "..app" passes because its extension starts at the second dot. Case and trailing
  // characters count, so "x.App" and "x.app " both fail.
  const std::vector<std::pair<const char*, bool>> rows = {
      {"Orvandelle.app", true}, {"a.b.app", true},    {"..app", true},     {".app", false},
      {"x.APP", false},         {"x.App", false},     {"..", false},       {"app", false},
      {"x.app.zip", false},     {"x.app ", false},    {"x.", false},       {"xapp", false},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(updates::macos::is_bundle_name(name), expected);
  }
}

TEST_F(Discovery, GathersRunningThenEachFolderWithItsRecoveryDestinationThenSpotlight) {
  // Folder entries: the names decide, not the entry types.
  fs::create_directories(apps_ + "/Orvandelle.app");
  // These two are real directories, so it is their names that keep them out of the result, while
  // Notes.app below is a plain file and still gets in. Whether a candidate is a usable bundle is
  // decided later, by inspect_bundle.
  fs::create_directories(apps_ + "/.app");
  fs::create_directories(apps_ + "/x.APP");
  ts::write_file(apps_ + "/Notes.app", "a file, still a candidate\n");
  ts::write_file(apps_ + "/readme.txt", "");
  // An interrupted swap whose bundle is missing from the folder.
  const std::string missing = apps_ + "/Missing.app";
  // The work directory's name is derived from the full path of the bundle it serves. The
  // destination file holds the bare bundle name as a JSON string, and discovery joins it to the
  // folder, giving the path of a bundle that is not on disk.
  const std::string work = apps_ + "/" + updates::macos::work_directory_name(missing);
  ts::write_file(work + "/replace.pending", updates::macos::kJournalLine);
  ts::write_file(work + "/destination.json", "\"Missing.app\"");
  // The home folder does not exist: its listing and its recovery destination add nothing.

  // A Spotlight tool with empty pieces and no final NUL.
  const std::string tool = dir_ / "spotlight";
  // The explicit length of 24 is needed because a plain literal would end at its first NUL: 2
  // NULs, 10 bytes of path, 2 NULs, 10 bytes of path. The last path has no terminator and must
  // still be gathered.
  ts::write_file(dir_ / "spotlight-output", std::string("\0\0/s/One.app\0\0/s/Two.app", 24));
  ts::write_file(tool, "#!/bin/sh\nexec cat '" + (dir_ / "spotlight-output") + "'\n", 0755);

  discovery::Sources given = sources();
  given.spotlight = tool;
  // Replaces the table with fixed paths that need not exist, since gathering works on the text
  // alone. The file name must be exactly Orvandelle, and the bundle is its third parent:
  // /x/y/Orvandelle goes to /x/y, then /x, then /. That odd root candidate is left for inspection
  // to reject.
  given.processes = [] {
    return std::vector<platform::ProcessInfo>{
        {1, "/Applications/Orvandelle.app/Contents/MacOS/Orvandelle"},
        {2, ""},                                          // executable path unreadable
        {3, "/Applications/Orvandelle.app/Contents/MacOS/orvandelle"},  // case matters
        {4, "/Applications/Other.app/Contents/MacOS/Orvandelle-helper"},
        {5, "/a/Orvandelle"},                              // runs out after two parents
        {6, "/x/y/Orvandelle"},                            // three parents reach the root
        {7, "/Users/u/X.app/Resources/Bin/Orvandelle"},    // the inner names are not checked
    };
  };

  const std::vector<Candidate> gathered = discovery::gather(given);
  std::map<std::uint8_t, std::vector<std::string>> by_class;
  std::vector<std::uint8_t> classes;
  for (const Candidate& c : gathered) {
    by_class[c.priority].push_back(c.path);
    classes.push_back(c.priority);
  }
  // A lower number is a better class, so an ascending list proves the sources were visited from
  // best to worst.
  EXPECT_TRUE(std::ranges::is_sorted(classes)) << "sources are gathered in class order";
  EXPECT_EQ(by_class[discovery::kRunningProcess],
            (std::vector<std::string>{"/Applications/Orvandelle.app", "/", "/Users/u/X.app"}));

  std::vector<std::string> folder = by_class[discovery::kApplicationsFolder];
  // Two matching folder entries and one recovery destination. The size must be asserted first,
  // because back and pop_back need a non-empty vector.
  ASSERT_EQ(folder.size(), 3u);
  EXPECT_EQ(folder.back(), missing) << "the recovery destination follows the folder's listing";
  folder.pop_back();
  // Directory listings come in no fixed order, so the listed part is sorted before comparing. The
  // recovery destination was taken off first because its position is itself under test.
  std::ranges::sort(folder);
  EXPECT_EQ(folder, (std::vector<std::string>{apps_ + "/Notes.app", apps_ + "/Orvandelle.app"}));

  EXPECT_EQ(by_class[discovery::kSpotlightIndex], (std::vector<std::string>{"/s/One.app", "/s/Two.app"}));
}

TEST_F(Discovery, BuildSourcesSearchHomeApplicationsOnlyWhenHomeIsSet) {
  {
    // HOME is read when build_sources is called, so it has to be set before that call. The block
    // restores it before the second case removes it.
    ScopedEnvironment home("HOME", home_);
    const discovery::Sources built = discovery::build_sources();
    EXPECT_EQ(built.folders, (std::vector<std::string>{std::string(updates::build::kApplicationsDir), home_apps_}));
    EXPECT_EQ(built.spotlight, updates::build::kMdfind);
    // Calling an empty function object would throw, so its presence is asserted before use.
    ASSERT_TRUE(built.processes);
    const auto table = built.processes();
    // The test's own process is the one entry certain to be running, which shows that the default
    // source reads a live table.
    EXPECT_TRUE(std::ranges::any_of(table, [](const auto& p) { return p.pid == ::getpid(); }));
  }
  {
    ScopedEnvironment home("HOME", std::nullopt);
    EXPECT_EQ(discovery::build_sources().folders, (std::vector<std::string>{std::string(updates::build::kApplicationsDir)}));
  }
}

// ---- Qualifying one bundle ------------------------------------------------------------------------

TEST_F(Discovery, InspectBundleRejectsByTheFirstBrokenRule) {
  const std::string good = apps_ + "/Orvandelle.app";
  bundle(good);
  bundle(home_ + "/.Trash/Orvandelle.app");
  bundle(dir_ / "caf\xe9/Orvandelle.app");  // a Latin-1 folder name: not UTF-8
  other_target(apps_ + "/Other-target.app");
  ts::BundleSpec other_product;
  other_product.product_id = kOtherProduct;
  bundle(apps_ + "/Other-product.app", other_product);
  ts::BundleSpec bad_version;
  bad_version.version = "1.0";
  bundle(apps_ + "/Bad-version.app", bad_version);
  fs::create_directories(apps_ + "/Empty.app");
  make_link(good, apps_ + "/Linked.app");
  // Opening a pipe for reading blocks until a writer appears, and none ever does here, so an
  // inspection that opened this entry would hang the test instead of returning a code.
  ASSERT_EQ(::mkfifo((apps_ + "/Fifo.app").c_str(), 0600), 0);
  make_link(apps_, dir_ / "apps-link");
  // The link's own name says nothing of the trash, so the row that goes through it passes only if
  // the rule looks at the resolved folder.
  make_link(home_ + "/.Trash", dir_ / "trash-link");

  // The rows are filled by position, so the order of these fields matters. path_found is given
  // just for accepted rows and is the canonical path, whatever spelling was asked for.
  struct Row {
    std::string name;
    std::string path;
    std::string target = std::string(kTarget);
    std::string expected;  // a code, or "OK" with the canonical path below
    std::string path_found = "";
  };
  const std::string app_path_invalid = text(Code::APP_PATH_INVALID);
  const std::string unavailable = text(Code::DIRECTORY_UNAVAILABLE);
  // A link in the folder part is resolved and accepted, while a link as the last component gives
  // PATH_LINK. The volume rule compares a whole component: //Volumes//Image is caught despite its
  // doubled slashes, but /VolumesX is not, and fails later because that folder is absent. Asking
  // for another target gives RELEASE_UNAVAILABLE, whereas a release in the expected place that
  // names another target gives a mismatch.
  const std::vector<Row> rows = {
      {"qualified", good, std::string(kTarget), "OK", good},
      {"trailing separator", good + "/", std::string(kTarget), "OK", good},
      {"through a linked folder", dir_ / "apps-link/Orvandelle.app", std::string(kTarget), "OK", good},
      {"empty", "", std::string(kTarget), app_path_invalid},
      {"relative", "Applications/Orvandelle.app", std::string(kTarget), app_path_invalid},
      {"on a mounted volume", "/Volumes/Orvandelle/Orvandelle.app", std::string(kTarget), app_path_invalid},
      {"volume written oddly", "//Volumes//Image/Orvandelle.app", std::string(kTarget), app_path_invalid},
      {"VolumesX is no volume", "/VolumesX/Orvandelle.app", std::string(kTarget), unavailable},
      {"in the trash", home_ + "/.Trash/Orvandelle.app", std::string(kTarget), app_path_invalid},
      {"in the trash through a link", dir_ / "trash-link/Orvandelle.app", std::string(kTarget), app_path_invalid},
      {"the root", "/", std::string(kTarget), unavailable},
      {"missing parent", dir_ / "missing/Orvandelle.app", std::string(kTarget), unavailable},
      {"NUL in the parent", apps_ + std::string("/a\0b/Orvandelle.app", 19), std::string(kTarget), unavailable},
      {"last component ..", apps_ + "/..", std::string(kTarget), app_path_invalid},
      {"last component .", apps_ + "/.", std::string(kTarget), app_path_invalid},
      {"not UTF-8", dir_ / "caf\xe9/Orvandelle.app", std::string(kTarget), app_path_invalid},
      {"linked bundle", apps_ + "/Linked.app", std::string(kTarget), text(Code::PATH_LINK)},
      {"named pipe", apps_ + "/Fifo.app", std::string(kTarget), text(Code::BUNDLE_INVALID)},
      {"no release file", apps_ + "/Empty.app", std::string(kTarget), text(Code::RELEASE_UNAVAILABLE)},
      {"missing bundle", apps_ + "/Nothing.app", std::string(kTarget), text(Code::RELEASE_UNAVAILABLE)},
      {"another target asked", good, "win32-x64", text(Code::RELEASE_UNAVAILABLE)},
      {"a release for another target", apps_ + "/Other-target.app", std::string(kTarget),
       text(Code::RELEASE_IDENTITY_MISMATCH)},
      {"another product", apps_ + "/Other-product.app", std::string(kTarget), text(Code::RELEASE_IDENTITY_MISMATCH)},
      {"not a version", apps_ + "/Bad-version.app", std::string(kTarget), text(Code::INVALID_VERSION)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto found = discovery::inspect_bundle(row.path, row.target);
    // Asserting the exact code checks the order of the rules too, since a bundle that breaks
    // several is reported by the first.
    ASSERT_EQ(code_of(found), row.expected);
    if (found) {
      EXPECT_EQ(found->path, row.path_found);
      EXPECT_EQ(found->version, "1.0.0");
      EXPECT_FALSE(found->pending);
    }
  }
}

// ---- Choosing ------------------------------------------------------------------------------------

TEST(Choose, BestClassWinsWorseClassesAreNotInspectedAndTwoBundlesAreAmbiguous) {
  // Paths that qualify, with the canonical path each gives; any other path is rejected.
  const std::map<std::string, std::string> qualifying = {
      {"/Applications/Orvandelle.app", "/Applications/Orvandelle.app"},
      {"/Applications//Orvandelle.app/", "/Applications//Orvandelle.app/"},
      {"/link/Orvandelle.app", "/Applications/Orvandelle.app"},
      {"/Users/u/Applications/Orvandelle.app", "/Users/u/Applications/Orvandelle.app"},
      {"/Spotlight/Orvandelle.app", "/Spotlight/Orvandelle.app"},
  };
  // The inspected list matters as much as the result: it shows which paths were asked about, in
  // which order, and where the search stopped.
  struct Row {
    const char* name;
    std::vector<Candidate> candidates;
    std::string expected;  // a code, or the path found
    std::vector<std::string> inspected;
  };
  const std::string ambiguous = text(Code::INSTALLATION_AMBIGUOUS);
  const std::string not_found = text(Code::INSTALLATION_NOT_FOUND);
  // Choice goes class by class, and a class is inspected in full before a decision. No qualifying
  // bundle there moves on to the next class, one distinct bundle ends the search, and two end it
  // as ambiguous. In the two-routes row the third path keeps its doubled and trailing slashes yet
  // counts as the same bundle, so the comparison is not one of raw text; the first spelling is
  // returned.
  const std::vector<Row> rows = {
      {"nothing gathered", {}, not_found, {}},
      {"nothing qualifies", {{0, "/gone.app"}, {2, "/x.app"}}, not_found, {"/gone.app", "/x.app"}},
      {"running copy wins, the rest is never inspected",
       {{1, "/Users/u/Applications/Orvandelle.app"}, {0, "/Applications/Orvandelle.app"}, {2, "/Spotlight/Orvandelle.app"}},
       "/Applications/Orvandelle.app",
       {"/Applications/Orvandelle.app"}},
      {"a rejected better class falls through to the next",
       {{2, "/Spotlight/Orvandelle.app"}, {0, "/gone.app"}, {1, "/Users/u/Applications/Orvandelle.app"}},
       "/Users/u/Applications/Orvandelle.app",
       {"/gone.app", "/Users/u/Applications/Orvandelle.app"}},
      {"two running bundles", {{0, "/Applications/Orvandelle.app"}, {0, "/Users/u/Applications/Orvandelle.app"}},
       ambiguous, {"/Applications/Orvandelle.app", "/Users/u/Applications/Orvandelle.app"}},
      {"one bundle by two routes",
       {{1, "/Applications/Orvandelle.app"}, {1, "/link/Orvandelle.app"}, {1, "/Applications//Orvandelle.app/"}},
       "/Applications/Orvandelle.app",
       {"/Applications/Orvandelle.app", "/link/Orvandelle.app", "/Applications//Orvandelle.app/"}},
      {"two folder copies, Spotlight's third never asked",
       {{2, "/Spotlight/Orvandelle.app"}, {1, "/Applications/Orvandelle.app"}, {1, "/Users/u/Applications/Orvandelle.app"}},
       ambiguous,
       {"/Applications/Orvandelle.app", "/Users/u/Applications/Orvandelle.app"}},
      {"ties keep gathering order",
       {{2, "/Spotlight/Orvandelle.app"}, {2, "/gone.app"}, {2, "/Applications/Orvandelle.app"}},
       ambiguous,
       {"/Spotlight/Orvandelle.app", "/gone.app", "/Applications/Orvandelle.app"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> inspected;
    // Stands in for inspect_bundle without touching the disk. The path is recorded before the
    // lookup, so rejected candidates show up in the list as well.
    auto qualify = [&](const std::string& path) -> Result<Installation> {
      inspected.push_back(path);
      auto it = qualifying.find(path);
      if (it == qualifying.end()) return updates::fail(Code::RELEASE_UNAVAILABLE);
      return Installation{it->second, "1.0.0", false};
    };
    auto found = discovery::choose(row.candidates, qualify);
    EXPECT_EQ(found ? found->path : code_of(found), row.expected);
    EXPECT_EQ(inspected, row.inspected);
  }
}

// ---- Finding on disk ------------------------------------------------------------------------------

TEST_F(Discovery, RunningCopyWinsOverFoldersAndTwoRunningBundlesAreAmbiguous) {
  const std::string system_copy = apps_ + "/Orvandelle.app";
  const std::string home_copy = home_apps_ + "/Orvandelle.app";
  bundle(system_copy);
  // The home copy is the older one, so when it wins below it is because it runs, not because of
  // its version.
  bundle(home_copy, {.version = "0.9.0"});

  EXPECT_EQ(code_of(find()), text(Code::INSTALLATION_AMBIGUOUS)) << "neither runs: two folder copies";

  RunningApp home_app(home_copy);
  // With one application running, the running class holds a single qualifying bundle, and the two
  // folder copies that were ambiguous a moment ago are no longer consulted.
  auto found = find(sources({&home_app}));
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->path, home_copy);
  EXPECT_EQ(found->version, "0.9.0");

  RunningApp system_app(system_copy);
  EXPECT_EQ(code_of(find(sources({&home_app, &system_app}))), text(Code::INSTALLATION_AMBIGUOUS));

  // Two instances of one bundle are one installation.
  RunningApp second_home_app(home_copy);
  // Both processes lead back to the same bundle path, so two candidates collapse into one
  // installation instead of counting as ambiguous. The other running application is left out of
  // this table.
  found = find(sources({&home_app, &second_home_app}));
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->path, home_copy);
}

TEST_F(Discovery, HomeApplicationsLinkedToTheSystemFolderIsOneInstallation) {
  bundle(apps_ + "/Orvandelle.app");
  // Works because SetUp leaves this path free. Both folder listings now yield the same bundle
  // under different spellings, and they must merge once the paths are resolved.
  make_link(apps_, home_apps_);
  index_roots({dir_.path()});
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->path, apps_ + "/Orvandelle.app");
  EXPECT_EQ(found->version, "1.0.0");
  EXPECT_FALSE(found->pending);
}

// Only "not found" means no swap is pending. A journal that cannot be looked at counts as pending: the
// bundle is offered for recovery, never for an install over a swap that may be half done.
TEST_F(Discovery, AJournalThatCannotBeLookedAtCountsAsPending) {
  bundle(apps_ + "/Orvandelle.app");
  const struct {
    int error;
    bool pending;
  } rows[] = {{ENOENT, false}, {EIO, true}, {EACCES, true}, {ELOOP, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::strerror(row.error));
    // No journal exists on disk here; the rule makes each status call on the journal path fail
    // with the row's error, so the error alone decides the outcome. The object lives for one
    // iteration, so one row's rule does not reach the next.
    ts::FailingCall failing(
        ts::FailingCall::Rule{platform::Call::STATUS, "/replace.pending", ts::FailingCall::kEvery, row.error});
    auto found = find();
    ASSERT_EQ(code_of(found), "OK");
    EXPECT_EQ(found->path, apps_ + "/Orvandelle.app");
    EXPECT_EQ(found->version, "1.0.0");
    EXPECT_EQ(found->pending, row.pending);
    // Without this check the ENOENT row would also pass if discovery never looked for the journal.
    EXPECT_TRUE(failing.fired());
  }
}

TEST_F(Discovery, SpotlightAnswersOnlyWhenBothFoldersHaveNothing) {
  const std::string elsewhere = dir_ / "Elsewhere";
  bundle(elsewhere + "/Orvandelle.app");
  index_roots({elsewhere});
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  // Compared with the resolved path because the root was indexed under the temporary folder's
  // unresolved name, while the result is canonical.
  EXPECT_EQ(found->path, real(elsewhere) + "/Orvandelle.app");

  // The index still lists the bundle found above. The two folder copies settle the answer as
  // ambiguous before Spotlight's class is reached, so a third copy cannot break the tie.
  bundle(apps_ + "/Orvandelle.app");
  bundle(home_apps_ + "/Orvandelle.app");
  EXPECT_EQ(code_of(find()), text(Code::INSTALLATION_AMBIGUOUS)) << "even though Spotlight knows a third";
}

TEST_F(Discovery, TrashAndMountedVolumesAreNeverReturned) {
  const std::string trashed = home_ + "/.Trash/Orvandelle.app";
  bundle(trashed);
  index_roots({home_});
  ASSERT_NE(ts::run(ts::bin_dir() + "/orvandelle-mdfind", {"-0", std::string(discovery::kSpotlightQuery)})
                .out.find(trashed),
            std::string::npos)
      << "Spotlight reports the trashed bundle";
  EXPECT_EQ(code_of(find()), text(Code::INSTALLATION_NOT_FOUND));

  // A tool that knows only a bundle on a mounted volume.
  const std::string tool = dir_ / "spotlight";
  // The doubled backslash leaves \000 for the shell's printf, which writes it as the NUL that ends
  // the path.
  ts::write_file(tool, "#!/bin/sh\nprintf '/Volumes/Orvandelle/Orvandelle.app\\000'\n", 0755);
  discovery::Sources given = sources();
  given.spotlight = tool;
  EXPECT_EQ(code_of(find(given)), text(Code::INSTALLATION_NOT_FOUND));
}

TEST_F(Discovery, BundlesOfAnotherTargetOrProductAreSkipped) {
  // Both system folder entries fail inspection, one on its target and one on its product. They
  // must drop out quietly: neither counts towards ambiguity, and neither stops the home copy in
  // the same class from being found.
  other_target(apps_ + "/Orvandelle.app");
  ts::BundleSpec other_product;
  other_product.product_id = kOtherProduct;
  bundle(apps_ + "/Orvandelle Copy.app", other_product);
  bundle(home_apps_ + "/Orvandelle.app");
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->path, home_apps_ + "/Orvandelle.app");
}

TEST_F(Discovery, PlantedLinksAndPipesAreNotFollowed) {
  const std::string elsewhere = dir_ / "Elsewhere";
  bundle(elsewhere + "/Orvandelle.app");
  make_link(elsewhere + "/Orvandelle.app", apps_ + "/Linked.app");
  // The target is relative, so the link points to itself and following it could never reach a
  // bundle.
  make_link("Loop.app", apps_ + "/Loop.app");
  make_link(dir_ / "nothing", apps_ + "/Dangling.app");
  ASSERT_EQ(::mkfifo((apps_ + "/Fifo.app").c_str(), 0600), 0);
  // A folder entry that is a pipe inside an otherwise empty bundle directory.
  fs::create_directories(apps_ + "/Piped.app/Contents/Resources");
  // Here the bundle directory is genuine and its release file is the pipe, so the protection
  // against blocking has to hold for the file inside as well as for the folder entry.
  ASSERT_EQ(::mkfifo((apps_ + "/Piped.app/Contents/Resources/release-integrity.json").c_str(), 0600), 0);
  // Linked.app leads to a bundle that would qualify at its own path, so finding nothing shows that
  // the link itself was refused.
  EXPECT_EQ(code_of(find()), text(Code::INSTALLATION_NOT_FOUND));

  // The planted entries stay in place, which shows that they do not keep a good neighbour from
  // being found either.
  bundle(apps_ + "/Orvandelle.app");
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->path, apps_ + "/Orvandelle.app");
}

// An interrupted swap: the journal and the old release in "previous.app" in the bundle's work directory.
class PendingSwap : public Discovery {
 protected:
  void SetUp() override {
    // Must run first, since it creates the Applications folder that holds the work directory.
    Discovery::SetUp();
    destination_ = apps_ + "/Orvandelle.app";
    work_ = apps_ + "/" + updates::macos::work_directory_name(destination_);
    // Leaves the destination itself absent. Tests that need a bundle there build one, choosing a
    // version that differs from this 1.0.0 so the result tells which of the two was read.
    bundle(work_ + "/previous.app", {.version = "1.0.0"});
    ts::write_file(work_ + "/replace.pending", updates::macos::kJournalLine);
    ts::write_file(work_ + "/destination.json", "\"Orvandelle.app\"");
  }
  std::string destination_;
  std::string work_;
};

TEST_F(PendingSwap, MissingBundleIsFoundThroughTheRecoveryDestination) {
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  // The reported path is where the bundle belongs, although nothing is there yet, while the
  // version comes from previous.app in the work directory.
  EXPECT_EQ(found->path, destination_);
  EXPECT_EQ(found->version, "1.0.0");
  EXPECT_TRUE(found->pending);
  EXPECT_EQ(found->selection("1.1.0"), "[\"" + destination_ + "\",\"1.0.0\",\"1.1.0\",true]");
}

TEST_F(PendingSwap, UnconfirmedNewReleaseCountsAsTheOldOneUntilTheSwapIsResolved) {
  // Puts the new release in place while the journal still says pending, the state after a swap
  // that has not been confirmed.
  bundle(destination_, {.version = "1.1.0"});
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->version, "1.0.0") << "the release that a rollback keeps";
  EXPECT_TRUE(found->pending);
  const std::string token = found->selection("1.1.0");
  // Resolving the token again reaches the same answer, 1.0.0 and pending, so it is accepted
  // although the bundle on disk is already 1.1.0.
  EXPECT_EQ(code_of(discovery::selected(token, kTarget, "1.1.0")), "OK");

  // The swap is confirmed meanwhile: the token the user saw no longer describes the bundle.
  fs::rename(work_ + "/replace.pending", work_ + "/replace.complete");
  EXPECT_EQ(code_of(discovery::selected(token, kTarget, "1.1.0")), text(Code::SELECTION_CHANGED));
  found = find();
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->version, "1.1.0");
  EXPECT_FALSE(found->pending);
}

TEST_F(PendingSwap, BrokenPreviousReleaseFallsBackToTheBundle) {
  // With no old release to read, the version is taken from the bundle at the destination. The
  // journal is still there, so the result stays pending and the bundle is still offered for
  // recovery.
  fs::remove_all(work_ + "/previous.app");
  bundle(destination_, {.version = "0.9.0"});
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  EXPECT_EQ(found->version, "0.9.0");
  EXPECT_TRUE(found->pending);
}

// ---- The Spotlight tool's output ------------------------------------------------------------------

TEST_F(Discovery, SpotlightOutputIsUsedOnlyWhenWholeSmallEnoughAndTheToolSucceeded) {
  // Lies outside both Applications folders, so the tool's output is the one way to find it, and a
  // result of "not found" means the output was discarded.
  const std::string spotlit = real(dir_.path()) + "/Indexed/Orvandelle.app";
  bundle(spotlit);
  const std::string output = dir_ / "spotlight-output";
  const std::string tool = dir_ / "spotlight";
  const std::string query(discovery::kSpotlightQuery);
  // A fake tool that insists on the exact argument vector and ends as the row asks.
  auto write_tool = [&](const std::string& ending) {
    // Any deviation from the two expected arguments makes the script exit with 2, which counts as
    // a failed tool, so the accepted rows also prove how the tool is called. The output is printed
    // before the ending runs.
    ts::write_file(tool,
                   "#!/bin/sh\n"
                   "[ \"$#\" = 2 ] && [ \"$1\" = -0 ] && [ \"$2\" = \"" + query + "\" ] || exit 2\n"
                   "cat '" + output + "'\n" + ending + "\n",
                   0755);
  };
  // The bundle's path, its NUL, and NULs (empty pieces) up to `size` bytes.
  auto write_output = [&](std::size_t size) {
    // The real path comes first, so keeping the start of an oversized or failed output would still
    // find the bundle. The rejected rows therefore show that such output is dropped as a whole.
    // The sizes used are far longer than the path, so resize pads it and does not cut it.
    std::string bytes = spotlit + std::string(1, '\0');
    bytes.resize(size, '\0');
    ts::write_file(output, bytes);
  };

  struct Row {
    const char* name;
    std::size_t size;
    std::string ending;
    bool found;
  };
  const std::size_t limit = discovery::kMaxSpotlightOutput;
  ASSERT_EQ(limit, 1'048'576u);
  // The limit is inclusive: 1,048,576 bytes are accepted and 1,048,577 are not. The two failing
  // tools deliver a complete, small output, so their exit status or signal is what disqualifies
  // it.
  const std::vector<Row> rows = {
      {"small", 4096, "exit 0", true},
      {"exactly 1 MiB", limit, "exit 0", true},
      {"1 MiB and one byte", limit + 1, "exit 0", false},
      {"far too much", 8 * limit, "exit 0", false},
      {"failing tool", 4096, "exit 1", false},
      {"killed tool", 4096, "kill -9 $$", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_output(row.size);
    write_tool(row.ending);
    discovery::Sources given = sources();
    given.spotlight = tool;
    auto found = find(given);
    EXPECT_EQ(code_of(found), row.found ? "OK" : text(Code::INSTALLATION_NOT_FOUND));
    if (found) {
      EXPECT_EQ(found->path, spotlit);
    }
  }

  // A tool that cannot be started counts as one with no results, so the search ends in "not found"
  // rather than in an error of its own.
  discovery::Sources missing_tool = sources();
  missing_tool.spotlight = dir_ / "no-such-tool";
  EXPECT_EQ(code_of(find(missing_tool)), text(Code::INSTALLATION_NOT_FOUND));
}

// ---- Re-resolving a token -------------------------------------------------------------------------

TEST_F(Discovery, SelectedAcceptsOnlyTheExactTokenOfAStillQualifyingBundle) {
  const std::string installed = apps_ + "/Orvandelle.app";
  bundle(installed);
  make_link(apps_, dir_ / "apps-link");
  auto found = find();
  ASSERT_EQ(code_of(found), "OK");
  const std::string token = found->selection("1.1.0");
  ASSERT_EQ(token, "[\"" + installed + "\",\"1.0.0\",\"1.1.0\",false]");

  // Inserts the path without escaping it, which gives a well-formed token as long as the temporary
  // path holds no quotes, backslashes or control bytes.
  auto with_path = [](const std::string& path) { return "[\"" + path + "\",\"1.0.0\",\"1.1.0\",false]"; };
  std::string escaped_slashes = token;
  // After the insertion the slash has moved to at + 1, so the search resumes at at + 2; starting
  // one earlier would find the same slash for ever. The result is the same JSON value as the
  // token, written differently.
  for (std::size_t at = escaped_slashes.find('/'); at != std::string::npos; at = escaped_slashes.find('/', at + 2)) {
    escaped_slashes.insert(at, "\\");
  }

  // A row that gives just a name and a token is expected to be refused, because accepted defaults
  // to false.
  struct Row {
    const char* name;
    std::string token;
    std::string target = std::string(kTarget);
    std::string target_version = "1.1.0";
    bool accepted = false;
  };
  // Equal meaning is not enough: added white space, escaped slashes and a linked route describe
  // the same bundle and are still refused. Stale values, a different offered version and malformed
  // JSON end the same way.
  const std::vector<Row> rows = {
      {"the token itself", token, std::string(kTarget), "1.1.0", true},
      {"a space after a comma", "[\"" + installed + "\", \"1.0.0\",\"1.1.0\",false]"},
      {"white space around it", " " + token + "\n"},
      {"stale installed version", "[\"" + installed + "\",\"0.9.0\",\"1.1.0\",false]"},
      {"another update on offer", token, std::string(kTarget), "1.2.0"},
      {"pending flipped", "[\"" + installed + "\",\"1.0.0\",\"1.1.0\",true]"},
      {"escaped slashes", escaped_slashes},
      {"the same bundle through a link", with_path(dir_ / "apps-link/Orvandelle.app")},
      {"bundle gone", with_path(apps_ + "/Gone.app")},
      {"another target", token, "win32-x64"},
      {"three values", "[\"" + installed + "\",\"1.0.0\",\"1.1.0\"]"},
      {"five values", "[\"" + installed + "\",\"1.0.0\",\"1.1.0\",false,false]"},
      {"pending as text", "[\"" + installed + "\",\"1.0.0\",\"1.1.0\",\"false\"]"},
      {"version as number", "[\"" + installed + "\",1,\"1.1.0\",false]"},
      {"nested array", "[[\"" + installed + "\"],\"1.0.0\",\"1.1.0\",false]"},
      {"an object", "{\"path\":\"" + installed + "\"}"},
      {"trailing text", token + "x"},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto again = discovery::selected(row.token, row.target, row.target_version);
    // All refusals share one code, so a missing bundle or a wrong target does not surface the code
    // that inspection would give it.
    ASSERT_EQ(code_of(again), row.accepted ? "OK" : text(Code::SELECTION_CHANGED));
    if (again) {
      EXPECT_EQ(again->path, installed);
      // An accepted token must come out unchanged when the resolved installation writes it again,
      // so it can be resolved repeatedly while nothing changes.
      EXPECT_EQ(again->selection(row.target_version), row.token);
    }
  }
}

}  // namespace
