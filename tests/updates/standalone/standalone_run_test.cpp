// The standalone run on sandboxed installations of the release the updater carries: the demo release's
// 1.0.0 bundle copied into a private Applications folder, TMPDIR a private folder. Most cases drive
// `standalone::run` in this process with discovery reduced to that folder (no process table, no
// Spotlight) and a clock that stands still unless the test moves it; two go through the built updater's
// worker mode, the way the window starts it.
#include "updates/standalone/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/seam.h"
#include "platform/system.h"
#include "support/bundles.h"
#include "support/failing_call.h"
#include "support/outcomes.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/helper/worker_protocol.h"
#include "updates/macos/journal.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"
#include "updates/standalone/embedded.h"
#include "updates/storage/lock.h"
#include "updates/verification/candidate.h"
#include "updates/verification/installed.h"

namespace updates::standalone {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::exists;
using ts::FailsWith;
using ts::read_file;
using ts::Succeeds;

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

#ifdef ORVANDELLE_DEMO_RELEASE_DIR
const std::string kDemo = ORVANDELLE_DEMO_RELEASE_DIR;
#else
const std::string kDemo;
#endif

const std::string kTarget(build::kTarget);
const std::string kNew(build::kDemoVersion);  // the release the updater carries
const std::string kOld = "1.0.0";             // the one release it applies to

// ---- Expected lines ----------------------------------------------------------------------------------

const std::string kVerifying = R"({"state":"verifying"})";
const std::string kInstalling = R"({"state":"installing"})";
const std::string kComplete = R"({"state":"complete"})";
const std::string kRecovered = R"({"state":"recovered"})";
const std::string kCleaned = R"({"state":"cleaned"})";

std::string found(const std::string& state, const std::string& current, const std::string& token) {
  return R"({"currentVersion":")" + current + R"(","selection":)" + nlohmann::json(token).dump() +
         R"(,"state":")" + state + R"(","targetVersion":")" + kNew + R"("})";
}
std::string verifying(const std::string& current) {
  return R"({"currentVersion":")" + current + R"(","state":"verifying","targetVersion":")" + kNew + R"("})";
}
std::string preparing(std::uint64_t bytes, std::uint64_t total) {
  return R"({"bytes":)" + std::to_string(bytes) + R"(,"state":"preparing","totalBytes":)" + std::to_string(total) +
         "}";
}
std::string failed(Code code) { return R"({"code":")" + ts::text(code) + R"(","state":"failed"})"; }

// ---- Files -------------------------------------------------------------------------------------------

std::string real(const std::string& path) { return fs::canonical(path).string(); }

Names entries(const std::string& directory) {
  Names names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

Names entries_starting(const std::string& directory, std::string_view prefix) {
  Names names = entries(directory);
  std::erase_if(names, [&](const std::string& name) { return !name.starts_with(prefix); });
  return names;
}

Lines split_lines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void copy_bundle(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
}

// The version a bundle's release file states; "" without one.
std::string release_version(const std::string& bundle) {
  const std::string path = bundle + "/Contents/Resources/release-integrity.json";
  if (!exists(path)) return "";
  const auto release = nlohmann::json::parse(read_file(path), nullptr, false);
  return release.is_object() && release.contains("version") ? release["version"].get<std::string>() : "";
}

// The release the updater carries, verified the way the run verifies it.
const package::VerifiedPackage& demo_package() {
  static const auto package = package::VerifiedPackage::standalone(read_file(kDemo + "/update.json"), kTarget);
  EXPECT_TRUE(package.has_value());
  return *package;
}

// What the "preparing" lines count up to: every file's size, reused files included, read from the
// description the release tool wrote beside the envelope.
std::uint64_t demo_total() {
  const auto description = nlohmann::json::parse(read_file(kDemo + "/description.json"));
  std::uint64_t total = 0;
  for (const auto& entry : description.at("files")) {
    if (entry.at("kind") == "file") total += entry.at("size").get<std::uint64_t>();
  }
  return total;
}

// ---- The sandbox -------------------------------------------------------------------------------------

// A clock that stands still unless the test moves it, so the progress lines a run prints are exact. A
// sleep (only the wait for the relaunched application sleeps) gives the application that much real
// time and moves the clock by as much.
struct Clock {
  std::chrono::steady_clock::time_point now{};

  platform::Waiting waiting() {
    return {.now = [this] { return now; },
            .sleep =
                [this](std::chrono::milliseconds duration) {
                  std::this_thread::sleep_for(duration);
                  now += duration;
                }};
  }
};

// Sets environment variables for one test and puts the old values back.
class Environment {
 public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// SANDBOX/Applications is the only folder discovery searches; the installed bundle, when a test makes
// one, is SANDBOX/Applications/Orvandelle.app. Every process started from the sandbox is killed when
// the test ends, and no outcome may leave an update data directory in TMPDIR.
class StandaloneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDemo.empty()) GTEST_SKIP() << "this build embeds a release of its own";
    fs::create_directories(apps_);
    fs::create_directories(tmp_);
    environment_.set("TMPDIR", tmp_);
    environment_.set("ORVANDELLE_DEMO_LOG", log_);
    installed_ = real(apps_) + "/Orvandelle.app";
    work_ = real(apps_) + "/" + macos::work_directory_name(installed_);
  }

  void TearDown() override {
    kill_sandbox_processes();
    // Whatever the outcome, the update data directory went with the run.
    EXPECT_EQ(entries_starting(tmp_, std::string(kDataDirectoryPrefix)), Names{});
  }

  // Kills every process running from the sandbox, and reaps this process's ended children.
  void kill_sandbox_processes() const {
    const std::string root = real(dir_.path()) + "/";
    for (const auto& process : platform::process_table()) {
      if (!process.executable.starts_with(root)) continue;
      ::kill(static_cast<pid_t>(process.pid), SIGKILL);
      int status = 0;
      (void)::waitpid(static_cast<pid_t>(process.pid), &status, 0);
    }
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  // Installs a release of the demo as the sandbox's installation.
  void install_demo(const std::string& version) const { copy_bundle(kDemo + "/" + version + "/Orvandelle.app", installed_); }

  // A signed test bundle of this product instead (another version, another behaviour).
  void install_test_bundle(const ts::BundleSpec& spec) const { ts::build_bundle(installed_, spec, ts::demo_key()); }

  // The selection token of the sandbox's installation.
  std::string token(const std::string& version, bool pending) const {
    return R"([")" + installed_ + R"(",")" + version + R"(",")" + kNew + (pending ? R"(",true])" : R"(",false])");
  }

  void make_work_directory() const {
    if (!exists(work_)) {
      ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0) << work_;
    }
  }

  // An interrupted swap: the new release staged and swapped in under the journal, and never confirmed.
  // The destination holds the unconfirmed 1.1.0, "previous.app" the old release, "replace.pending" says so.
  void interrupt_swap() const {
    auto replacement = macos::Replacement::open(installed_);
    ASSERT_THAT(replacement, Succeeds());
    copy_bundle(kDemo + "/" + kNew + "/Orvandelle.app", replacement->directory() + "/candidate.app");
    const staging::CancelFlag never{false};
    ASSERT_THAT(replacement->install(demo_package(), never), Succeeds());
    ASSERT_EQ(release_version(installed_), kNew);
    ASSERT_EQ(release_version(work_ + "/previous.app"), kOld);
  }

  // What a finished, confirmed swap leaves when the run that made it ended before tidying up.
  void leave_confirmed_swap() const {
    make_work_directory();
    copy_bundle(kDemo + "/" + kOld + "/Orvandelle.app", work_ + "/previous.app");
    ts::write_file(work_ + "/replace.complete", macos::kJournalLine, 0600);
  }

  discovery::Sources sources() const { return {.folders = {apps_}, .spotlight = "", .processes = nullptr}; }

  // Runs one intent and returns the lines a worker would print for it, the failed line included.
  Lines run(const std::string& action, const std::optional<std::string>& selection) {
    Lines lines;
    const Surroundings surroundings{.sources = sources(), .waiting = clock_.waiting()};
    const Emit emit = [&](const Projection& projection) {
      lines.push_back(projection.text());
      if (on_line_) on_line_(projection);
    };
    const auto result = standalone::run(Intent{action, selection}, emit, surroundings);
    if (!result) lines.push_back(Projection::failed(result.error().text()).text());
    return lines;
  }

  // The stand-in application's log, one entry per line.
  Lines log() const { return exists(log_) ? split_lines(read_file(log_)) : Lines{}; }

  ts::TempDir dir_;
  const std::string apps_ = dir_ / "Applications";
  const std::string tmp_ = dir_ / "tmp";
  const std::string log_ = dir_ / "demo.log";
  std::string installed_;
  std::string work_;
  Clock clock_;
  std::function<void(const Projection&)> on_line_;
  Environment environment_;
};

// ---- inspect -----------------------------------------------------------------------------------------

TEST_F(StandaloneRun, InspectReportsBothVersionsAndTheTokenWhateverSelectionItCarries) {
  install_demo(kOld);
  const std::string expected = found("ready", kOld, token(kOld, false));
  const std::optional<std::string> selections[] = {std::nullopt, token(kOld, false), token(kOld, true), "",
                                                   "not a token", R"(["/elsewhere/Orvandelle.app","1.0.0","1.1.0",false])"};
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.value_or("null"));
    EXPECT_EQ(run("inspect", selection), Lines{expected});
  }
  // Looking changes nothing: not even the work directory is made.
  EXPECT_FALSE(exists(work_));
  EXPECT_THAT(verification::verify_installed(installed_, kTarget), Succeeds());
}

TEST_F(StandaloneRun, InspectReportsRecoveryWhileAReplacementIsPending) {
  install_demo(kOld);
  interrupt_swap();
  // The installed version is the old release's, read from "previous.app": that is what recovery restores.
  EXPECT_EQ(run("inspect", std::nullopt), Lines{found("recovery", kOld, token(kOld, true))});
  EXPECT_TRUE(exists(work_ + "/replace.pending"));
  EXPECT_EQ(release_version(installed_), kNew);
}

TEST_F(StandaloneRun, DiscoveryFailuresArePassedOn) {
  struct Row {
    const char* name;
    std::vector<std::string> copies;  // names of 1.0.0 copies in the Applications folder
    Code code;
  };
  const Row rows[] = {
      {"no installation", {}, Code::INSTALLATION_NOT_FOUND},
      {"two installations", {"Orvandelle.app", "Orvandelle Copy.app"}, Code::INSTALLATION_AMBIGUOUS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : row.copies) copy_bundle(kDemo + "/" + kOld + "/Orvandelle.app", apps_ + "/" + name);
    EXPECT_EQ(run("inspect", std::nullopt), Lines{failed(row.code)});
    for (const std::string& name : row.copies) fs::remove_all(apps_ + "/" + name);
  }
}

// The installed version must be one the release applies to, for every action and also while a
// replacement is pending; an installation at the target version with a pending replacement is no
// exception, since the target is never one of its own bases.
TEST_F(StandaloneRun, AnInstallationOutsideTheReleasesBasesIsRefused) {
  struct Row {
    const char* name;
    std::string version;
    bool pending;
  };
  const Row rows[] = {
      {"older release", "0.9.0", false},
      {"older release, replacement pending", "0.9.0", true},
      {"newer release", "2.0.0", false},
      {"target release, replacement pending", kNew, true},
  };
  for (const Row& row : rows) {
    ts::BundleSpec spec;
    spec.version = row.version;
    install_test_bundle(spec);
    if (row.pending) {
      // Journaled, nothing moved yet: the version is read from the bundle in place.
      make_work_directory();
      ts::write_file(work_ + "/replace.pending", macos::kJournalLine, 0600);
    }
    for (const char* action : {"inspect", "install", "recover"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + action);
      EXPECT_EQ(run(action, token(row.version, row.pending)), Lines{failed(Code::BASE_UNSUPPORTED)});
    }
    EXPECT_EQ(release_version(installed_), row.version);
    fs::remove_all(installed_);
    fs::remove_all(work_);
  }
}

// ---- install -----------------------------------------------------------------------------------------

TEST_F(StandaloneRun, InstallBuildsProvesAndSwapsInTheReleaseWhichConfirmsItsStart) {
  install_demo(kOld);
  const std::uint64_t total = demo_total();
  // The clock stands still while the candidate is built: only the first line and the one that reaches
  // the total are printed.
  EXPECT_EQ(run("install", token(kOld, false)),
            (Lines{kVerifying, preparing(0, total), preparing(total, total), kVerifying, kInstalling, kComplete}));

  // Exactly the announced release is in place, and it is what it says it is.
  const staging::CancelFlag never{false};
  EXPECT_THAT(verification::verify_release(installed_, demo_package().description, never), Succeeds());
  EXPECT_EQ(release_version(installed_), kNew);
  // It was started and confirmed its start through the ready file.
  const Lines started = log();
  ASSERT_EQ(started.size(), 2u) << read_file(log_);
  EXPECT_THAT(started[0], testing::StartsWith("Orvandelle " + kNew + " started (pid "));
  EXPECT_THAT(started[0], testing::EndsWith(", behaviour confirm)"));
  EXPECT_EQ(started[1], "Orvandelle " + kNew + " confirmed its start");
  // Clean: no candidate, no old bundle, no journal beside the locks; the launch directory is gone too.
  EXPECT_EQ(entries(work_), (Names{"destination.json", "lock", "standalone.lock"}));
  EXPECT_EQ(entries(apps_), (Names{fs::path(work_).filename().string(), "Orvandelle.app"}));
  EXPECT_EQ(entries(tmp_), Names{});

  // The next look finds the release installed and nothing left to do.
  EXPECT_EQ(run("inspect", std::nullopt), (Lines{verifying(kNew), kCleaned}));
}

// Swaps another bundle in at the installation's path the moment the run opens the bundle's replacement:
// after discovery read the installed version, before the installed bundle is verified.
class SwapInOnOpen final : public platform::Observer {
 public:
  SwapInOnOpen(std::string work, std::string installed, std::string other)
      : work_(std::move(work)), installed_(std::move(installed)), other_(std::move(other)) {
    platform::set_observer(this);
  }
  ~SwapInOnOpen() override { platform::set_observer(nullptr); }
  SwapInOnOpen(const SwapInOnOpen&) = delete;
  SwapInOnOpen& operator=(const SwapInOnOpen&) = delete;

  std::optional<int> before(const platform::CallInfo& call) override {
    if (!swapped && call.call == platform::Call::MAKE_DIRECTORY && call.path == work_) {
      swapped = true;
      fs::rename(installed_, installed_ + ".aside");
      fs::rename(other_, installed_);
    }
    return std::nullopt;
  }
  bool swapped = false;

 private:
  std::string work_, installed_, other_;
};

// The installed bundle's own release file, not the version discovery read earlier, decides whether the
// package applies: an intact release of a version outside the package's bases that took the bundle's
// place meanwhile is refused before anything is prepared or built.
TEST_F(StandaloneRun, ABundleThatChangedSinceDiscoveryIsRefusedBeforePreparing) {
  install_test_bundle({});
  ASSERT_EQ(release_version(installed_), kOld);
  const std::string older = real(dir_.path()) + "/older/Orvandelle.app";
  ts::BundleSpec spec;
  spec.version = "0.9.0";
  ts::build_bundle(older, spec, ts::demo_key());

  SwapInOnOpen swap(work_, installed_, older);
  EXPECT_EQ(run("install", token(kOld, false)), (Lines{kVerifying, failed(Code::BASE_UNSUPPORTED)}));
  EXPECT_TRUE(swap.swapped);
  EXPECT_EQ(release_version(installed_), "0.9.0");
  EXPECT_FALSE(exists(work_ + "/candidate.app"));
}

// The candidate is built private; installed, it must open for everyone who could open the old bundle.
TEST_F(StandaloneRun, TheInstalledBundleKeepsThePermissionsOfTheOneItReplaced) {
  for (const mode_t mode : {0755, 0750}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    fs::remove_all(installed_);
    install_demo(kOld);
    ASSERT_EQ(::chmod(installed_.c_str(), mode), 0);
    const mode_t saved_mask = ::umask(077);
    const Lines lines = run("install", token(kOld, false));
    ::umask(saved_mask);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kComplete);
    EXPECT_EQ(release_version(installed_), kNew);
    struct stat st {};
    ASSERT_EQ(::lstat(installed_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    kill_sandbox_processes();
  }
}

// Whatever the mask of the process that installs, no other account, not even one of the owner's group,
// may add a file to the installed application or replace its main executable: every directory ends at
// 0755 (a mask of 000 once left them 0777, one of 002 0775), and under 077 others can still open it.
TEST_F(StandaloneRun, NoOtherAccountCanWriteIntoTheInstalledBundleWhateverTheMask) {
  // The other account must be able to reach the bundle, or the attempt below proves nothing.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(apps_.c_str(), 0755), 0);
  for (const mode_t mask : {0, 02, 022, 077}) {
    SCOPED_TRACE(::testing::Message() << "mask " << std::oct << mask);
    fs::remove_all(installed_);
    install_demo(kOld);
    ASSERT_EQ(::chmod(installed_.c_str(), 0755), 0);
    const mode_t saved_mask = ::umask(mask);
    const Lines lines = run("install", token(kOld, false));
    ::umask(saved_mask);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kComplete);
    EXPECT_EQ(release_version(installed_), kNew);
    for (const auto& entry : fs::recursive_directory_iterator(installed_)) {
      if (entry.is_directory() && !entry.is_symlink()) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
      }
    }
    kill_sandbox_processes();
    const ts::OtherAccount other = ts::try_as_another_account(installed_, installed_ + "/Contents/MacOS/Orvandelle");
    if (!other.skipped.empty()) GTEST_SKIP() << other.skipped;
    EXPECT_TRUE(other.reached) << "the other account cannot even open the bundle";
    EXPECT_EQ(other.succeeded, std::vector<std::string>{});
  }
}

TEST_F(StandaloneRun, AnInstallationThatIsNotIntactIsNotTouched) {
  install_demo(kOld);
  // One byte of a file the release file lists, its size unchanged.
  const std::string asar = installed_ + "/Contents/Resources/app.asar";
  std::string bytes = read_file(asar);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 1;
  ts::write_file(asar, bytes);
  EXPECT_EQ(run("install", token(kOld, false)), (Lines{kVerifying, failed(Code::BASE_UNSUPPORTED)}));
  // Refused before the work directory was prepared or anything was built.
  EXPECT_EQ(entries(work_), Names{"lock"});
  EXPECT_EQ(read_file(asar), bytes);
}

TEST_F(StandaloneRun, InstallOrRecoverWithoutASelectionFailsBeforeAnyLookUp) {
  install_demo(kOld);
  for (const char* action : {"install", "recover"}) {
    SCOPED_TRACE(action);
    ts::FailingCall calls;  // records only
    EXPECT_EQ(run(action, std::nullopt), Lines{failed(Code::SELECTION_CHANGED)});
    for (const auto& call : calls.seen()) {
      EXPECT_FALSE(call.path.starts_with(apps_) || call.path.starts_with(real(apps_))) << call.path;
    }
  }
}

TEST_F(StandaloneRun, AStaleSelectionIsRefused) {
  install_demo(kOld);
  const std::string current = token(kOld, false);
  const std::string tokens[] = {
      token("0.9.0", false),                                         // the installed version changed
      token(kOld, true),                                             // a replacement started meanwhile
      R"([")" + installed_ + R"(","1.0.0","1.2.0",false])",          // another release was on offer
      R"([")" + real(apps_) + R"(/Other.app","1.0.0",")" + kNew + R"(",false])",  // another bundle
      R"([")" + installed_ + R"(", "1.0.0",")" + kNew + R"(",false])",          // not the exact text
      current.substr(0, current.size() - 1),                          // not JSON
      "",
  };
  for (const char* action : {"install", "recover"}) {
    for (const std::string& selection : tokens) {
      SCOPED_TRACE(std::string(action) + " " + selection);
      EXPECT_EQ(run(action, selection), Lines{failed(Code::SELECTION_CHANGED)});
    }
  }
  EXPECT_FALSE(exists(work_));
}

TEST_F(StandaloneRun, InstallWhileAReplacementIsPendingAsksForRecovery) {
  install_demo(kOld);
  interrupt_swap();
  EXPECT_EQ(run("install", token(kOld, true)), Lines{failed(Code::RECOVERY_REQUIRED)});
  // Nothing was touched: the swap is still pending with both releases where it left them.
  EXPECT_TRUE(exists(work_ + "/replace.pending"));
  EXPECT_EQ(release_version(installed_), kNew);
  EXPECT_EQ(release_version(work_ + "/previous.app"), kOld);
  EXPECT_FALSE(exists(work_ + "/candidate.app"));
}

// A journal that cannot be looked at is never taken for "no swap pending": the installation is offered
// for recovery only, an install is refused, recovery fails with its own code, and nothing moves.
TEST_F(StandaloneRun, AJournalThatCannotBeLookedAtIsNeverTakenForAbsent) {
  install_demo(kOld);
  interrupt_swap();
  for (const int error : {EIO, EACCES, ELOOP}) {
    SCOPED_TRACE(std::strerror(error));
    ts::FailingCall failing(
        ts::FailingCall::Rule{platform::Call::STATUS, "/replace.pending", ts::FailingCall::kEvery, error});
    EXPECT_EQ(run("inspect", std::nullopt), Lines{found("recovery", kOld, token(kOld, true))});
    EXPECT_EQ(run("install", token(kOld, true)), Lines{failed(Code::RECOVERY_REQUIRED)});
    EXPECT_EQ(run("recover", token(kOld, true)), (Lines{kVerifying, failed(Code::RECOVERY_FAILED)}));
    EXPECT_TRUE(exists(work_ + "/replace.pending"));
    EXPECT_EQ(release_version(installed_), kNew);
    EXPECT_EQ(release_version(work_ + "/previous.app"), kOld);
    EXPECT_FALSE(exists(work_ + "/candidate.app"));
  }
}

TEST_F(StandaloneRun, ALeftoverCandidateDirectoryIsRemovedFirst) {
  install_demo(kOld);
  make_work_directory();
  // A half-built candidate of an earlier attempt, with a read-only directory deep inside.
  ts::write_file(work_ + "/candidate.app/Contents/Info.plist", "half");
  ts::write_file(work_ + "/candidate.app/Contents/Resources/deep/stale.bin", std::string(4096, 'x'));
  ASSERT_EQ(::chmod((work_ + "/candidate.app/Contents/Resources/deep").c_str(), 0500), 0);
  const std::uint64_t total = demo_total();
  EXPECT_EQ(run("install", token(kOld, false)),
            (Lines{kVerifying, preparing(0, total), preparing(total, total), kVerifying, kInstalling, kComplete}));
  EXPECT_EQ(release_version(installed_), kNew);
  EXPECT_FALSE(exists(work_ + "/candidate.app"));
}

// Whatever is at the candidate path and is not a real directory is neither followed nor removed.
TEST_F(StandaloneRun, ACandidatePathThatIsNoDirectoryFailsAndNothingIsFollowed) {
  install_demo(kOld);
  make_work_directory();
  const std::string candidate = work_ + "/candidate.app";
  const std::string elsewhere = dir_ / "elsewhere";
  ts::write_file(elsewhere + "/directory/keep.txt", "keep");
  ts::write_file(elsewhere + "/file", "keep");

  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  const Row rows[] = {
      {"link to a directory", [&] { ASSERT_EQ(::symlink((elsewhere + "/directory").c_str(), candidate.c_str()), 0); }},
      {"link to a file", [&] { ASSERT_EQ(::symlink((elsewhere + "/file").c_str(), candidate.c_str()), 0); }},
      {"relative link to the bundle", [&] { ASSERT_EQ(::symlink("../Orvandelle.app", candidate.c_str()), 0); }},
      {"regular file", [&] { ts::write_file(candidate, "keep"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.plant();
    EXPECT_EQ(run("install", token(kOld, false)), (Lines{kVerifying, failed(Code::STAGING_INVALID)}));
    EXPECT_TRUE(exists(candidate));
    EXPECT_EQ(entries(elsewhere), (Names{"directory", "file"}));
    EXPECT_EQ(entries(elsewhere + "/directory"), Names{"keep.txt"});
    EXPECT_EQ(read_file(elsewhere + "/file"), "keep");
    EXPECT_THAT(verification::verify_installed(installed_, kTarget), Succeeds());
    fs::remove(candidate);
  }
}

// A dangling link counts as nothing there; creating the candidate then refuses the existing name and
// makes nothing where the link points.
TEST_F(StandaloneRun, ADanglingLinkAtTheCandidatePathIsNotFollowed) {
  install_demo(kOld);
  make_work_directory();
  const std::string candidate = work_ + "/candidate.app";
  const std::string target = dir_ / "planted.app";
  ASSERT_EQ(::symlink(target.c_str(), candidate.c_str()), 0);
  EXPECT_EQ(run("install", token(kOld, false)),
            (Lines{kVerifying, preparing(0, demo_total()), failed(Code::STAGING_CREATE_FAILED)}));
  EXPECT_TRUE(exists(candidate));
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(release_version(installed_), kOld);
}

TEST_F(StandaloneRun, InstallFailsWhileTheApplicationRuns) {
  // An intact 1.0.0 whose application keeps running once started, started the way a user starts it.
  ts::BundleSpec spec;
  spec.behaviour = "hang";
  install_test_bundle(spec);
  auto running = platform::spawn({.program = installed_ + "/Contents/MacOS/Orvandelle",
                                  .unset_environment = {"ORVANDELLE_LAUNCH_READY_FILE"}});
  ASSERT_TRUE(running);
  EXPECT_EQ(run("install", token(kOld, false)), Lines{failed(Code::APPLICATION_RUNNING)});
  // Refused before anything was opened.
  EXPECT_FALSE(exists(work_));
  EXPECT_EQ(release_version(installed_), kOld);
}

TEST_F(StandaloneRun, ARunBesideAnotherHoldingALockFailsAtOnce) {
  struct Row {
    const char* name;
    std::string lock;  // held by the test
    std::string installed;
    std::string action;
    Lines expected;
  };
  const Row rows[] = {
      {"install", "standalone.lock", kOld, "install", {kVerifying, failed(Code::ALREADY_RUNNING)}},
      {"cleanup", "standalone.lock", kNew, "inspect", {verifying(kNew), failed(Code::ALREADY_RUNNING)}},
      // Another updater in the middle of this bundle's replacement.
      {"install beside a replacement", "lock", kOld, "install", {kVerifying, failed(Code::ALREADY_RUNNING)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install_demo(row.installed);
    make_work_directory();
    {
      auto held = storage::lock(work_ + "/" + row.lock);
      ASSERT_THAT(held, Succeeds());
      EXPECT_EQ(run(row.action, token(row.installed, false)), row.expected);
    }
    EXPECT_EQ(release_version(installed_), row.installed);
    EXPECT_FALSE(exists(work_ + "/candidate.app"));
    fs::remove_all(installed_);
    fs::remove_all(work_);
  }
}

// ---- recover -----------------------------------------------------------------------------------------

TEST_F(StandaloneRun, RecoverWithoutAPendingReplacementFindsNothing) {
  install_demo(kOld);
  EXPECT_EQ(run("recover", token(kOld, false)), Lines{failed(Code::RECOVERY_NOT_FOUND)});
  EXPECT_FALSE(exists(work_));
}

TEST_F(StandaloneRun, RecoverPutsTheOldReleaseBack) {
  install_demo(kOld);
  interrupt_swap();
  const Lines inspected = run("inspect", std::nullopt);
  ASSERT_EQ(inspected, Lines{found("recovery", kOld, token(kOld, true))});

  EXPECT_EQ(run("recover", token(kOld, true)), (Lines{kVerifying, kRecovered}));
  EXPECT_EQ(release_version(installed_), kOld);
  EXPECT_THAT(verification::verify_installed(installed_, kTarget), Succeeds());
  EXPECT_FALSE(exists(work_ + "/replace.pending"));
  EXPECT_FALSE(exists(work_ + "/previous.app"));
  // Nothing was started: recovery leaves the application to the user.
  EXPECT_EQ(log(), Lines{});

  // The installation is an ordinary 1.0.0 again.
  EXPECT_EQ(run("inspect", std::nullopt), Lines{found("ready", kOld, token(kOld, false))});
}

// ---- Already at the target version -------------------------------------------------------------------

TEST_F(StandaloneRun, AnInstallationAtTheTargetVersionIsCleanedForEveryAction) {
  install_demo(kNew);
  struct Row {
    std::string action;
    std::optional<std::string> selection;
  };
  const Row rows[] = {
      {"inspect", std::nullopt},
      {"inspect", "ignored"},
      {"install", token(kNew, false)},
      {"recover", token(kNew, false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    leave_confirmed_swap();
    EXPECT_EQ(run(row.action, row.selection), (Lines{verifying(kNew), kCleaned}));
    EXPECT_EQ(entries(work_), (Names{"lock", "standalone.lock"}));
    EXPECT_EQ(release_version(installed_), kNew);
  }
  EXPECT_EQ(log(), Lines{});
}

// ---- Refused intents ---------------------------------------------------------------------------------

TEST_F(StandaloneRun, OnlyTheThreeActionsStartARun) {
  install_demo(kOld);
  const std::string actions[] = {"", "Inspect", "inspect ", "update", "recover\n", std::string("install\0", 8)};
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    EXPECT_EQ(run(action, token(kOld, false)), Lines{failed(Code::REQUEST_INVALID)});
    EXPECT_EQ(entries(tmp_), Names{});
  }
  EXPECT_EQ(entries(apps_), Names{"Orvandelle.app"});
}

// ---- Progress ----------------------------------------------------------------------------------------

TEST_F(StandaloneRun, ProgressLinesArePacedByTheRunsClock) {
  install_demo(kOld);
  const std::uint64_t total = demo_total();
  // Printing a line takes a full interval: the first report after the first line is due at once, and
  // every later one would be too if the interval were measured from before the line was printed.
  on_line_ = [this](const Projection& projection) {
    if (projection.state == "preparing") clock_.now += 100ms;
  };
  const Lines lines = run("install", token(kOld, false));
  ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
  const auto second = nlohmann::json::parse(lines[2]);
  const std::uint64_t first_report = second.at("bytes").get<std::uint64_t>();
  EXPECT_GT(first_report, 0u);
  EXPECT_LT(first_report, total);
  EXPECT_EQ(lines, (Lines{kVerifying, preparing(0, total), preparing(first_report, total), preparing(total, total),
                          kVerifying, kInstalling, kComplete}));
}

// ---- Through the updater's worker mode ---------------------------------------------------------------

// The built updater, started as the window starts it: one intent line in, projection lines out. HOME
// is the sandbox's, so the home Applications folder is where the installation is. These runs see the
// real process table; no other test's application may run meanwhile (their ctest resource lock).
class UpdaterWorker : public StandaloneRun {
 protected:
  void SetUp() override {
    if (kDemo.empty()) GTEST_SKIP() << "this build embeds a release of its own";
    fs::create_directories(home_apps_);
    fs::create_directories(tmp_);
    installed_ = real(home_apps_) + "/Orvandelle.app";
    work_ = real(home_apps_) + "/" + macos::work_directory_name(installed_);
  }

  ts::ProcessResult worker(const std::string& intent) const {
    return ts::run(ts::bin_dir() + "/orvandelle-update", {"--standalone-worker"},
                   {.input = intent + "\n",
                    .set_environment = {{"HOME", home_}, {"TMPDIR", tmp_}, {"ORVANDELLE_DEMO_LOG", log_}},
                    .unset_environment = {"ORVANDELLE_MDFIND_ROOTS", "ORVANDELLE_LAUNCH_READY_FILE"}});
  }

  static std::string intent(const std::string& action, const std::optional<std::string>& selection) {
    return nlohmann::json{{"action", action}, {"selection", selection ? nlohmann::json(*selection) : nlohmann::json()}}
        .dump();
  }

  const std::string home_ = dir_ / "home";
  const std::string home_apps_ = home_ + "/Applications";
};

TEST_F(UpdaterWorker, InspectsThenInstalls) {
  install_demo(kOld);
  const auto inspected = worker(intent("inspect", std::nullopt));
  EXPECT_EQ(inspected.status, 0);
  EXPECT_EQ(inspected.err, "");
  ASSERT_EQ(inspected.out, found("ready", kOld, token(kOld, false)) + "\n");

  const auto installed = worker(intent("install", token(kOld, false)));
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.err, "");
  ASSERT_EQ(installed.out.back(), '\n');
  const Lines lines = split_lines(installed.out);
  ASSERT_GE(lines.size(), 5u) << installed.out;
  // verifying, then "preparing" from 0 up to the total (how many in between depends on the real clock),
  // then verifying, installing, complete.
  const std::uint64_t total = demo_total();
  EXPECT_EQ(lines.front(), kVerifying);
  EXPECT_EQ(lines[1], preparing(0, total));
  const Lines tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (Lines{preparing(total, total), kVerifying, kInstalling, kComplete}));
  std::uint64_t previous = 0;
  for (std::size_t i = 1; i + 3 < lines.size(); ++i) {
    const auto line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line.at("state"), "preparing") << lines[i];
    EXPECT_EQ(line.at("totalBytes"), total);
    EXPECT_GE(line.at("bytes").get<std::uint64_t>(), previous);
    previous = line.at("bytes").get<std::uint64_t>();
  }

  EXPECT_EQ(release_version(installed_), kNew);
  EXPECT_EQ(log().back(), "Orvandelle " + kNew + " confirmed its start");
  EXPECT_EQ(entries(tmp_), Names{});
}

// A run that was killed leaves its update data directory (the whole archive) with its run lock free;
// the next run removes it. A directory whose run lock is held belongs to a run still alive and stays.
// (tests/updates/standalone/embedded_test.cpp holds real runs stopped and kills them.)
TEST_F(UpdaterWorker, ARunRemovesWhatKilledRunsLeftAndNothingOfLiveOnes) {
  install_demo(kOld);
  const std::string prefix = tmp_ + "/" + std::string(kDataDirectoryPrefix);
  const std::string killed = prefix + "00000000-0000-4000-8000-00000000000a";
  const std::string live = prefix + "00000000-0000-4000-8000-00000000000b";
  for (const std::string& directory : {killed, live}) {
    ts::write_file(directory + "/run.lock", "held\n", 0600);
    ts::write_file(directory + "/update.zip", "the archive");
  }
  const int held = ::open((live + "/run.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const auto inspected = worker(intent("inspect", std::nullopt));
  EXPECT_EQ(inspected.status, 0) << inspected.out;
  EXPECT_FALSE(exists(killed));
  EXPECT_EQ(read_file(live + "/update.zip"), "the archive");

  ::close(held);
  fs::remove_all(live);
}

TEST_F(UpdaterWorker, ARefusedIntentEndsWithTheFailedLine) {
  install_demo(kOld);
  make_work_directory();
  struct Row {
    const char* name;
    std::string intent;
    std::string out;
    bool hold_lock = false;
  };
  const Row rows[] = {
      {"unknown action", intent("update", std::nullopt), failed(Code::REQUEST_INVALID) + "\n"},
      {"install without a selection", intent("install", std::nullopt), failed(Code::SELECTION_CHANGED) + "\n"},
      {"recover with nothing pending", intent("recover", token(kOld, false)),
       failed(Code::RECOVERY_NOT_FOUND) + "\n"},
      {"another run installing", intent("install", token(kOld, false)),
       kVerifying + "\n" + failed(Code::ALREADY_RUNNING) + "\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<platform::UniqueFd> held;
    if (row.hold_lock) {
      auto lock = storage::lock(work_ + "/standalone.lock");
      ASSERT_THAT(lock, Succeeds());
      held = std::move(*lock);
    }
    const auto result = worker(row.intent);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(release_version(installed_), kOld);
}

TEST_F(UpdaterWorker, AnUpdaterInsideTheBundleRefusesToReplaceIt) {
  install_demo(kOld);
  // The updater itself is then a process running from the bundle: the refusal comes first.
  const std::string inside = installed_ + "/Contents/Resources/orvandelle-update";
  std::error_code ec;
  fs::copy_file(ts::bin_dir() + "/orvandelle-update", inside, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto result = ts::run(inside, {"--standalone-worker"},
                              {.input = intent("install", token(kOld, false)) + "\n",
                               .set_environment = {{"HOME", home_}, {"TMPDIR", tmp_}},
                               .unset_environment = {"ORVANDELLE_MDFIND_ROOTS"}});
  EXPECT_EQ(result.out, failed(Code::STAGING_INSIDE_APP) + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(work_));
}

}  // namespace
}  // namespace updates::standalone
