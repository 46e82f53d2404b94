// Helper mode end to end: sandboxed installations of signed test bundles whose main executable is the
// stand-in application, updated by `helper::run` in this process (where the clock must be driven) or by
// the built updater as a separate process (the normal path).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/system.h"
#include "support/failing_call.h"
#include "support/outcomes.h"
#include "support/bundles.h"
#include "support/support.h"
#include "updates/helper/application.h"
#include "updates/helper/request.h"
#include "updates/helper/run.h"
#include "updates/macos/journal.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/package/verified_package.h"

namespace updates::helper {
namespace {

using testing_support::FailsWith;
using testing_support::outcome;
using testing_support::text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BundleSpec;
using testing_support::exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kComplete = R"({"code":null,"status":"complete"})";

std::string outcome(const Result<Launch>& r) {
  if (!r) return std::string(r.error().text());
  return *r == Launch::CONFIRMED ? "confirmed" : "not confirmed";
}

std::string resolved(const std::string& path) { return fs::canonical(path).string(); }

// The version in a bundle's release file; "" when there is none.
std::string release_version(const std::string& bundle) {
  const std::string path = bundle + "/Contents/Resources/release-integrity.json";
  if (!exists(path)) return "";
  auto release = nlohmann::json::parse(read_file(path), nullptr, false);
  return release.is_object() && release.contains("version") ? release["version"].get<std::string>() : "";
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> entries_starting(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> names;
  for (auto& name : entries(directory))
    if (name.starts_with(prefix)) names.push_back(name);
  return names;
}

// Whether a child of this process (every application a run starts is one) still runs: a look that
// neither waits nor reaps finds it not yet ended. An ended child stays unreaped for the run to see.
bool child_still_runs(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The process identifier at the start of `text`, once something else follows it: until then it may
// still be being written.
std::optional<pid_t> leading_pid(std::string_view text) {
  const auto digits = text.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(text.substr(0, digits))));
}

// A process identifier that names no process: a child that has ended and was reaped.
pid_t gone_pid() {
  auto child = platform::spawn({.program = "/bin/true"});
  EXPECT_TRUE(child);
  if (!child) return 1;
  (void)child->wait();
  return child->pid();
}

// A clock that moves only when the code under test sleeps. `pause` is real time given to the
// processes the run started before each step; `hold` keeps the clock still (up to 30 s of real time)
// while it returns true, so an application gets to write its record before any deadline can pass.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds slept{0};
  std::chrono::milliseconds pause{0};
  std::function<bool()> hold;
  std::function<void()> on_first_sleep;

  platform::Waiting waiting() {
    return platform::Waiting{
        .now = [this] { return now; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              if (on_first_sleep) std::exchange(on_first_sleep, nullptr)();
              const auto give_up = std::chrono::steady_clock::now() + 60s;
              while (hold && hold() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
              if (pause > 0ms) std::this_thread::sleep_for(pause);
              now += d;
              slept += d;
            },
    };
  }
};

// One sandboxed installation: SANDBOX/Applications/Orvandelle.app at 1.0.0, TMPDIR and the stand-in
// application's log inside the sandbox. Every process started from the sandbox is killed at the end:
// the updater never stops an application, so the test cleans up after the ones it left running.
class HelperRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save_environment({"TMPDIR", "ORVANDELLE_DEMO_LOG", "ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "HOME"});
    // A failed run writes its diagnostic line under HOME: the sandbox's, never the user's.
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "Applications");
    fs::create_directories(dir_ / "request");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ::setenv("ORVANDELLE_DEMO_LOG", log_.c_str(), 1);
    key_ = testing_support::demo_key();
    testing_support::build_bundle(installed_, old_spec_, key_);
    destination_ = resolved(dir_ / "Applications") + "/Orvandelle.app";
    work_ = resolved(dir_ / "Applications") + "/" + macos::work_directory_name(destination_);
  }

  void TearDown() override {
    kill_sandbox_processes();
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Kills every process that runs from the sandbox and waits until it is gone (reaped, when it was
  // this process's child).
  void kill_sandbox_processes() const {
    const std::string root = resolved(dir_.path()) + "/";
    for (const auto& process : platform::process_table()) {
      if (!process.executable.starts_with(root)) continue;
      ::kill(process.pid, SIGKILL);
      int status = 0;
      (void)::waitpid(process.pid, &status, 0);
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (platform::process_exists(process.pid) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(2ms);
      }
    }
  }

  void save_environment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }

  // Builds release 1.1.0 as this bundle's staged "candidate.app", the way the application does it.
  std::string stage(const std::string& behaviour = "confirm") {
    if (!exists(work_)) {
      EXPECT_EQ(::mkdir(work_.c_str(), 0700), 0);
    }
    const std::string candidate = work_ + "/candidate.app";
    testing_support::build_bundle(candidate, new_spec(behaviour), key_);
    write_manifest(candidate);
    return candidate;
  }

  BundleSpec new_spec(const std::string& behaviour) const {
    BundleSpec spec;
    spec.version = "1.1.0";
    spec.release_id = "00000000-0000-4000-8000-000000000011";
    spec.behaviour = behaviour;
    spec.extra_files = {{"Contents/Resources/notes.txt", "new in 1.1.0\n"}};
    return spec;
  }

  void write_manifest(const std::string& new_bundle) {
    write_file(manifest_, testing_support::make_envelope(new_bundle, {"1.0.0"}, key_));
  }

  std::string request_text(const std::string& candidate, pid_t parent, const std::string& version = "1.1.0") const {
    return nlohmann::json{{"destination", installed_},    {"candidate", candidate}, {"manifest", manifest_},
                          {"currentVersion", "1.0.0"}, {"version", version},     {"parentPid", parent}}
        .dump();
  }

  std::string write_request(const std::string& candidate, pid_t parent) {
    write_file(request_, request_text(candidate, parent));
    return request_;
  }

  // Runs the built updater on the request; `parent` (if any) plays the application and is ended once
  // "accepted.json" appears. Returns the exit status.
  int run_updater(std::optional<platform::Child> parent = std::nullopt) {
    auto updater = platform::spawn({.program = testing_support::bin_dir() + "/orvandelle-update", .arguments = {request_}});
    EXPECT_TRUE(updater);
    if (!updater) return -2;
    if (parent) {
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!exists(dir_ / "request/accepted.json") && std::chrono::steady_clock::now() < give_up) {
        auto ended = updater->try_wait();
        if (!ended || ended->has_value()) break;
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(exists(dir_ / "request/accepted.json"));
      ::kill(parent->pid(), SIGKILL);
      (void)parent->wait();
    }
    auto status = updater->wait();
    EXPECT_TRUE(status);
    return status ? *status : -2;
  }

  std::string result() const { return exists(dir_ / "request/result.json") ? read_file(dir_ / "request/result.json") : ""; }

  // Waits (real time, at most a minute: only a hang takes that long) until the stand-in application's log holds `line`.
  bool logged(const std::string& line) const {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    do {
      if (exists(log_) && ("\n" + read_file(log_)).find("\n" + line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
  }

  // Whether some launch directory already holds a ready record.
  std::function<bool()> no_record_yet() const {
    return [tmp = dir_ / "tmp"] {
      for (const auto& name : entries_starting(tmp, "orvandelle-launch-"))
        if (exists(tmp + "/" + name + "/window-ready.json")) return false;
      return true;
    };
  }

  TempDir dir_;
  pack::SecretKey key_;
  // The old release keeps running once started, like an application the user works in.
  const BundleSpec old_spec_ = [] {
    BundleSpec spec;
    spec.behaviour = "hang";
    return spec;
  }();
  const std::string installed_ = dir_ / "Applications/Orvandelle.app";
  const std::string manifest_ = dir_ / "update.json";
  const std::string request_ = dir_ / "request/request.json";
  const std::string log_ = dir_ / "demo.log";
  std::string destination_;
  std::string work_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- The normal path -------------------------------------------------------------------------------

TEST_F(HelperRunTest, UpdatesRelaunchesAndConfirms) {
  const std::string candidate = stage();
  // The running application: the old release itself, started from the bundle; it keeps running while
  // the updater checks the request and quits once it is accepted.
  auto parent = platform::spawn({.program = installed_ + "/Contents/MacOS/Orvandelle"});
  ASSERT_TRUE(parent);
  write_request(candidate, parent->pid());

  EXPECT_EQ(run_updater(std::move(*parent)), 0);
  EXPECT_EQ(result(), kComplete);
  EXPECT_EQ(read_file(dir_ / "request/accepted.json"), "ready\n");
  EXPECT_EQ(release_version(installed_), "1.1.0");
  EXPECT_EQ(read_file(installed_ + "/Contents/Resources/notes.txt"), "new in 1.1.0\n");
  // Clean: no candidate, no old bundle, no journal; the launch directory is gone.
  EXPECT_EQ(entries(work_), (std::vector<std::string>{"destination.json", "lock"}));
  EXPECT_EQ(entries(dir_ / "tmp"), std::vector<std::string>{});
  EXPECT_TRUE(logged("Orvandelle 1.1.0 confirmed its start"));
}


// The application may stage its candidate privately; installed, the bundle must still open for everyone
// who could open the old one, whatever the updater's file-creation mask.
TEST_F(HelperRunTest, TheInstalledBundleKeepsThePermissionsOfTheOneItReplaced) {
  const std::string candidate = stage();
  ASSERT_EQ(::chmod(candidate.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(installed_.c_str(), 0750), 0);
  write_request(candidate, gone_pid());
  const mode_t saved_mask = ::umask(077);
  const int status = run_updater();
  ::umask(saved_mask);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(result(), kComplete);
  EXPECT_EQ(release_version(installed_), "1.1.0");
  struct stat st {};
  ASSERT_EQ(::lstat(installed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The application may stage its candidate under any mask, 000 included: installed, every directory is
// 0755 and every file 0755 or 0644 as the release says, so no other account, not even one of the
// owner's group, can add a file to the application or replace its main executable.
TEST_F(HelperRunTest, NoOtherAccountCanWriteIntoTheInstalledBundle) {
  const std::string candidate = stage();
  // Staged as an application under the mask 000 would: everything writable by everyone.
  for (const auto& entry : fs::recursive_directory_iterator(candidate)) {
    if (entry.is_symlink()) continue;
    const bool executable = (fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() || executable ? 0777 : 0666), 0) << entry.path();
  }
  // The other account must be able to reach the bundle, or the attempt below proves nothing.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "Applications").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(installed_.c_str(), 0755), 0);
  write_request(candidate, gone_pid());
  const mode_t saved_mask = ::umask(0);
  const int status = run_updater();
  ::umask(saved_mask);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(result(), kComplete);
  EXPECT_EQ(release_version(installed_), "1.1.0");
  for (const auto& entry : fs::recursive_directory_iterator(installed_)) {
    if (entry.is_symlink()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const unsigned mode = st.st_mode & 07777;
    if (entry.is_directory()) {
      EXPECT_EQ(mode, 0755u) << entry.path();
    } else {
      // Which of the two the release gives a file, the updater's proof of the execute bits checked.
      EXPECT_TRUE(mode == 0755u || mode == 0644u) << entry.path() << " " << std::oct << mode;
    }
  }
  EXPECT_EQ(fs::status(installed_ + "/Contents/MacOS/Orvandelle").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(installed_ + "/Contents/Info.plist").permissions(), static_cast<fs::perms>(0644));
  kill_sandbox_processes();
  const testing_support::OtherAccount other =
      testing_support::try_as_another_account(installed_, installed_ + "/Contents/MacOS/Orvandelle");
  if (!other.skipped.empty()) GTEST_SKIP() << other.skipped;
  EXPECT_TRUE(other.reached) << "the other account cannot even open the bundle";
  EXPECT_EQ(other.succeeded, std::vector<std::string>{});
}

// ---- Failed and unconfirmed starts -----------------------------------------------------------------

TEST_F(HelperRunTest, ANewReleaseThatExitsIsRolledBackAndTheOldOneRestarted) {
  write_request(stage("exit"), gone_pid());
  FakeClock clock;
  // Still until the new release has ended, however slowly it starts: its exit, not the deadline, ends the wait.
  clock.hold = [this] {
    const std::string_view prefix = "\nOrvandelle 1.1.0 started (pid ";
    const std::string log = exists(log_) ? "\n" + read_file(log_) : "";
    const auto at = log.find(prefix);
    const auto pid = at == std::string::npos ? std::nullopt : leading_pid(std::string_view(log).substr(at + prefix.size()));
    return !pid || child_still_runs(*pid);
  };
  EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::RESTART_FAILED));

  EXPECT_EQ(release_version(installed_), "1.0.0");
  const auto aside = entries_starting(work_, "unconfirmed-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(release_version(work_ + "/" + aside[0]), "1.1.0");
  EXPECT_FALSE(exists(work_ + "/replace.pending"));
  EXPECT_FALSE(exists(work_ + "/previous.app"));
  EXPECT_TRUE(logged("Orvandelle 1.1.0 started (pid "));
  // Restarted without the handshake: only the release that ran before.
  EXPECT_TRUE(logged("Orvandelle 1.0.0 started"));
  EXPECT_NE(read_file(log_).find("behaviour hang, no start confirmation asked)"), std::string::npos);
}

// A start that did not confirm keeps its launch folder (the application may still write there) for as
// long as its bundle is kept, first pending, then moved aside by recovery; it goes with that bundle.
TEST_F(HelperRunTest, ALaunchFolderThatDidNotConfirmGoesWithItsBundle) {
  const std::string tmp = dir_ / "tmp";
  auto failed_start = [&] {
    fs::remove(log_);
    write_request(stage("exit"), gone_pid());
    FakeClock clock;
    // Still until the new release has ended: its exit, not the deadline, ends the wait.
    clock.hold = [this] {
      const std::string_view prefix = "\nOrvandelle 1.1.0 started (pid ";
      const std::string log = exists(log_) ? "\n" + read_file(log_) : "";
      const auto at = log.find(prefix);
      const auto pid =
          at == std::string::npos ? std::nullopt : leading_pid(std::string_view(log).substr(at + prefix.size()));
      return !pid || child_still_runs(*pid);
    };
    EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::RESTART_FAILED));
    kill_sandbox_processes();
  };
  failed_start();
  const auto first = entries_starting(tmp, "orvandelle-launch-");
  ASSERT_EQ(first.size(), 1u);
  reclaim_launch_folders();
  EXPECT_EQ(entries_starting(tmp, "orvandelle-launch-"), first);

  failed_start();
  ASSERT_EQ(entries_starting(work_, "unconfirmed-").size(), 2u);
  reclaim_launch_folders();
  ASSERT_EQ(entries_starting(tmp, "orvandelle-launch-").size(), 2u);

  // A confirmed update keeps only the most recent bundle aside, and with it only its launch folder; its
  // own folder goes with it.
  write_request(stage(), gone_pid());
  EXPECT_EQ(run_updater(), 0);
  EXPECT_EQ(result(), kComplete);
  const auto aside = entries_starting(work_, "unconfirmed-");
  ASSERT_EQ(aside.size(), 1u);
  const auto kept = entries_starting(tmp, "orvandelle-launch-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept, first);
  EXPECT_EQ(entries(tmp), kept);

  // Once that bundle goes too, so does its folder.
  fs::remove_all(work_ + "/" + aside[0]);
  reclaim_launch_folders();
  EXPECT_EQ(entries(tmp), std::vector<std::string>{});
}

TEST_F(HelperRunTest, TheOldReleaseIsRestartedWithoutAnInheritedReadyFile) {
  // Whoever started the updater may have asked it to confirm a start of its own; the old release must
  // not believe it was asked, and must not keep that path for its whole life.
  save_environment({"ORVANDELLE_LAUNCH_READY_FILE"});
  ::setenv("ORVANDELLE_LAUNCH_READY_FILE", (dir_ / "inherited-ready.json").c_str(), 1);
  helper::Request request;
  request.destination = installed_;
  request.currentVersion = "1.0.0";
  launch_installed(request, "darwin-arm64");
  EXPECT_TRUE(logged("Orvandelle 1.0.0 started"));
  EXPECT_NE(read_file(log_).find(", no start confirmation asked)"), std::string::npos) << read_file(log_);
  EXPECT_FALSE(exists(dir_ / "inherited-ready.json"));
}

class UnconfirmedStart : public HelperRunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnconfirmedStart, StaysPendingUntilTheNextRunRollsBack) {
  const std::string behaviour = GetParam();
  write_request(stage(behaviour), gone_pid());
  FakeClock clock;
  clock.pause = 1ms;
  // The wrong record must be on disk before the deadline can pass, or the test would prove nothing.
  if (behaviour == "wrong-pid") clock.hold = no_record_yet();
  // The lock is held through the launch and the wait: no second updater may touch the bundle.
  std::string second_open;
  clock.on_first_sleep = [&] {
    auto second = macos::Replacement::open(installed_);
    second_open = second ? "ok" : std::string(second.error().text());
  };
  EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::RESTART_NOT_CONFIRMED));
  EXPECT_EQ(clock.slept, 120s);
  EXPECT_EQ(second_open, "UPDATE_ALREADY_RUNNING");

  // The new release keeps running and stays in place; the swap is pending with the old bundle kept.
  EXPECT_EQ(release_version(installed_), "1.1.0");
  EXPECT_TRUE(exists(work_ + "/replace.pending"));
  EXPECT_EQ(release_version(work_ + "/previous.app"), "1.0.0");
  EXPECT_THAT(ensure_stopped(installed_), FailsWith(Code::APPLICATION_RUNNING));
  // The launch directory stays, and only its owner can write into it.
  const auto launches = entries_starting(dir_ / "tmp", "orvandelle-launch-");
  ASSERT_EQ(launches.size(), 1u);
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "tmp/" + launches[0]).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // The next helper run refuses to touch the bundle while the new release runs...
  write_request(work_ + "/candidate.app", gone_pid());
  EXPECT_EQ(run_updater(), 1);
  EXPECT_EQ(result(), R"({"code":"UPDATE_APPLICATION_RUNNING","status":"failed"})");
  EXPECT_TRUE(exists(work_ + "/replace.pending"));

  // ...and once it has quit, rolls the pending swap back and restarts the old release.
  kill_sandbox_processes();
  EXPECT_EQ(run_updater(), 0);
  EXPECT_EQ(result(), kComplete);
  EXPECT_EQ(release_version(installed_), "1.0.0");
  EXPECT_FALSE(exists(work_ + "/replace.pending"));
  EXPECT_FALSE(exists(work_ + "/previous.app"));
  const auto aside = entries_starting(work_, "unconfirmed-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(release_version(work_ + "/" + aside[0]), "1.1.0");
  EXPECT_TRUE(logged("Orvandelle 1.0.0 started"));
}

INSTANTIATE_TEST_SUITE_P(Behaviours, UnconfirmedStart, ::testing::Values("hang", "wrong-pid"));

// ---- Refusals --------------------------------------------------------------------------------------

TEST_F(HelperRunTest, ACandidateOutsideTheWorkDirectoryIsRefusedBeforeAnythingChanges) {
  const std::string elsewhere = dir_ / "Downloads/candidate.app";
  testing_support::build_bundle(elsewhere, new_spec("confirm"), key_);
  write_manifest(elsewhere);
  write_request(elsewhere, gone_pid());
  FakeClock clock;
  EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::CANDIDATE_INVALID));
  // Accepted, and the parent that names no process ended the wait at once.
  EXPECT_EQ(read_file(dir_ / "request/accepted.json"), "ready\n");
  EXPECT_EQ(clock.slept, 0ms);
  EXPECT_EQ(release_version(installed_), "1.0.0");
  EXPECT_EQ(entries(work_), std::vector<std::string>{"lock"});
  EXPECT_EQ(release_version(elsewhere), "1.1.0");
}

// The application's writes need not have reached the disk; before the swap makes its candidate the
// installed bundle every file and directory of it is synchronised, and a failing synchronisation stops
// the update with the old release in place and running again.
TEST_F(HelperRunTest, TheStagedCandidateIsMadeDurableBeforeTheSwap) {
  const std::string candidate = resolved(stage());
  std::vector<std::string> bundle_files;
  for (const auto& entry : fs::recursive_directory_iterator(candidate)) {
    if (entry.is_regular_file() && !entry.is_symlink()) bundle_files.push_back(resolved(entry.path()));
  }
  ASSERT_FALSE(bundle_files.empty());
  {
    write_request(candidate, gone_pid());
    testing_support::FailingCall synced;  // records only
    FakeClock clock;
    clock.pause = 1ms;
    clock.hold = [this] { return !logged("Orvandelle 1.1.0 confirmed its start"); };
    EXPECT_EQ(outcome(run(request_, clock.waiting())), "ok");
    // Written out where they lay before the swap moved them, then one barrier for them all, before the
    // swap's first change; no full synchronisation per file or per directory.
    const auto& seen = synced.seen();
    std::ptrdiff_t barrier = -1;
    std::ptrdiff_t journal = -1;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].call == platform::Call::BARRIER) {
        EXPECT_EQ(barrier, -1) << "a second barrier";
        EXPECT_EQ(seen[i].path, candidate);
        barrier = static_cast<std::ptrdiff_t>(i);
      }
      if (journal == -1 && seen[i].call == platform::Call::OPEN &&
          seen[i].path.find("/replace.pending") != std::string::npos) {
        journal = static_cast<std::ptrdiff_t>(i);
      }
      if (seen[i].call == platform::Call::FULL_SYNC) {
        EXPECT_FALSE(seen[i].path.starts_with(candidate + "/")) << seen[i].path;
      }
    }
    ASSERT_GE(barrier, 0);
    EXPECT_LT(barrier, journal) << "the candidate is durable before the swap's journal";
    for (const auto& file : bundle_files) {
      SCOPED_TRACE(file);
      const auto written_out = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
        return s.call == platform::Call::WRITE_OUT && s.path == file;
      });
      ASSERT_NE(written_out, seen.end());
      EXPECT_LT(written_out - seen.begin(), barrier);
    }
  }
  EXPECT_EQ(release_version(installed_), "1.1.0");
}

class CandidateDurabilityTest : public HelperRunTest {
 protected:
  // The barrier, or the write-out of one of the candidate's files, failing: the candidate is not
  // swapped in and the old release runs again.
  void expect_not_swapped_in(platform::Call failing_call) {
    write_request(stage(), gone_pid());
    FakeClock clock;
    clock.pause = 1ms;
    {
      // The first of either in the run is the candidate's.
      testing_support::FailingCall failing(testing_support::FailingCall::Rule{failing_call, "", 1, EIO});
      EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::SYNC_FAILED));
      EXPECT_TRUE(failing.fired());
    }
    EXPECT_EQ(release_version(installed_), "1.0.0");
    EXPECT_EQ(release_version(work_ + "/candidate.app"), "1.1.0");
    EXPECT_FALSE(exists(work_ + "/replace.pending"));
    EXPECT_TRUE(logged("Orvandelle 1.0.0 started"));
  }
};

TEST_F(CandidateDurabilityTest, ACandidateThatCannotBeMadeDurableIsNotSwappedIn) {
  expect_not_swapped_in(platform::Call::BARRIER);
}

TEST_F(CandidateDurabilityTest, ACandidateFileThatCannotBeWrittenOutIsNotSwappedIn) {
  expect_not_swapped_in(platform::Call::WRITE_OUT);
}

TEST_F(HelperRunTest, AnApplicationThatNeverQuitsEndsTheWaitAfterTwoMinutes) {
  // This test process plays the application and never quits.
  write_request(stage(), ::getpid());
  FakeClock clock;
  EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::PARENT_STILL_RUNNING));
  EXPECT_EQ(clock.slept, 120s);
  EXPECT_EQ(read_file(dir_ / "request/accepted.json"), "ready\n");
  EXPECT_EQ(release_version(installed_), "1.0.0");
  EXPECT_EQ(entries(work_), (std::vector<std::string>{"candidate.app", "lock"}));
}

TEST_F(HelperRunTest, RefusedRequestsAreReportedInTheOutcomeRecord) {
  const std::string candidate = stage();
  const std::string valid = request_text(candidate, gone_pid());
  auto with = [&](const std::string& member, const std::string& value) {
    auto request = nlohmann::json::parse(valid);
    request[member] = nlohmann::json::parse(value);
    return request.dump();
  };
  struct Row {
    std::string name;
    std::string text;
    std::string code;
  };
  const Row rows[] = {
      {"seventh member", with("extra", "1"), "UPDATE_REQUEST_INVALID"},
      {"parentPid -1", with("parentPid", "-1"), "UPDATE_REQUEST_INVALID"},
      {"parentPid 1.5", with("parentPid", "1.5"), "UPDATE_REQUEST_INVALID"},
      {"parentPid 0", with("parentPid", "0"), "UPDATE_REQUEST_INVALID"},
      {"relative destination", with("destination", "\"Applications/Orvandelle.app\""), "UPDATE_REQUEST_INVALID"},
      {"32,769 bytes", valid + std::string(32'769 - valid.size(), ' '), "UPDATE_REQUEST_INVALID"},
      {"not a version", with("version", "\"1.1\""), "invalid version"},
      {"array form, not a version",
       nlohmann::json::array({installed_, candidate, manifest_, "1.0.0", "v1.1.0", 7}).dump(), "invalid version"},
      {"missing manifest", with("manifest", "\"" + dir_ / "missing.json" + "\""), "UPDATE_REQUEST_INVALID"},
      {"another version than the manifest's", with("version", "\"1.2.0\""), "UPDATE_IDENTITY_MISMATCH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(request_, row.text);
    EXPECT_EQ(run_updater(), 1);
    EXPECT_EQ(result(), R"({"code":")" + row.code + R"(","status":"failed"})");
    EXPECT_FALSE(exists(dir_ / "request/accepted.json"));
  }
  EXPECT_EQ(release_version(installed_), "1.0.0");
  EXPECT_EQ(entries(work_), std::vector<std::string>{"candidate.app"});
}

TEST_F(HelperRunTest, TheInstalledReleaseMustBeTheOneTheRequestNames) {
  // The manifest may be applied over 0.9.0 too, but what is installed is 1.0.0.
  const std::string candidate = stage();
  write_file(manifest_, testing_support::make_envelope(candidate, {"0.9.0", "1.0.0"}, key_));
  auto request = nlohmann::json::parse(request_text(candidate, gone_pid()));
  request["currentVersion"] = "0.9.0";
  write_file(request_, request.dump());
  FakeClock clock;
  EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::BASE_UNSUPPORTED));
  EXPECT_FALSE(exists(dir_ / "request/accepted.json"));
}

// Which release the update starts from depends on whether a swap is pending and "previous.app" holds
// the old bundle. When either cannot be looked at, the request is refused before the application is
// asked to quit: "could not tell" is never taken for "absent".
TEST_F(HelperRunTest, AStateThatCannotBeToldIsRefusedBeforeAcceptance) {
  struct Row {
    const char* name;
    bool journaled;           // "replace.pending" written, the bundle untouched
    const char* path_suffix;  // of the status that cannot be read
  };
  const Row rows[] = {
      {"the journal", false, "/replace.pending"},
      {"previous.app during a pending swap", true, "/previous.app"},
  };
  for (const Row& row : rows) {
    for (const int error : {EIO, EACCES, ELOOP}) {
      SCOPED_TRACE(std::string(row.name) + ": " + std::strerror(error));
      write_request(stage(), gone_pid());
      if (row.journaled) write_file(work_ + "/replace.pending", std::string(macos::kJournalLine));
      FakeClock clock;
      {
        testing_support::FailingCall failing(testing_support::FailingCall::Rule{
            platform::Call::STATUS, row.path_suffix, testing_support::FailingCall::kEvery, error});
        EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::RECOVERY_REQUIRED));
        EXPECT_TRUE(failing.fired());
      }
      EXPECT_FALSE(exists(dir_ / "request/accepted.json"));
      EXPECT_EQ(release_version(installed_), "1.0.0");
      EXPECT_EQ(exists(work_ + "/replace.pending"), row.journaled);
      fs::remove_all(work_);
    }
  }
}

TEST_F(HelperRunTest, AcceptedIsNeverWrittenThroughASymbolicLink) {
  write_request(stage(), gone_pid());
  write_file(dir_ / "victim.txt", "the user's file\n");
  ASSERT_EQ(::symlink((dir_ / "victim.txt").c_str(), (dir_ / "request/accepted.json").c_str()), 0);
  FakeClock clock;
  EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::HELPER_START_FAILED));
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "the user's file\n");
  EXPECT_EQ(release_version(installed_), "1.0.0");
  EXPECT_FALSE(exists(work_ + "/replace.pending"));
}

TEST_F(HelperRunTest, ASecondUpdaterOnTheSameBundleChangesNothing) {
  const std::string candidate = stage();
  write_request(candidate, gone_pid());
  auto first = macos::Replacement::open(installed_);
  ASSERT_TRUE(first);
  FakeClock clock;
  EXPECT_THAT(run(request_, clock.waiting()), FailsWith(Code::ALREADY_RUNNING));
  EXPECT_FALSE(exists(dir_ / "request/accepted.json"));
  EXPECT_EQ(release_version(installed_), "1.0.0");
  EXPECT_EQ(entries(work_), (std::vector<std::string>{"candidate.app", "lock"}));

  // The standalone flow's last stage refuses the same way.
  const auto package = package::VerifiedPackage::verify(read_file(manifest_), build::kProductId, build::kTarget,
                                                        "stable", "1.0.0", "1.1.0");
  ASSERT_TRUE(package);
  Request request{.destination = installed_, .candidate = candidate, .manifest = manifest_,
                  .currentVersion = "1.0.0", .version = "1.1.0", .parentPid = 0};
  EXPECT_THAT(install_and_launch(request, *package, clock.waiting()), FailsWith(Code::ALREADY_RUNNING));
  EXPECT_EQ(entries(work_), (std::vector<std::string>{"candidate.app", "lock"}));
}

// ---- Stopping and start confirmation on hand-made bundles ----------------------------------------

// Bundles that are only a main executable (a shell script) and copies of the sleep program, for the
// parts of the relaunch that do not look at releases.
class LaunchTest : public HelperRunTest {
 protected:
  // A bundle whose main executable runs `script` (with `$$` its own pid) under /bin/sh.
  std::string script_bundle(const std::string& name, const std::string& script) {
    const std::string bundle = dir_ / name;
    write_file(bundle + "/Contents/MacOS/Orvandelle", "#!/bin/sh\n" + script, 0755);
    copy_sleep(bundle + "/Contents/MacOS/sleeper");
    return bundle;
  }

  static void copy_sleep(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // Starts a copy of the sleep program at `path` and waits until the process table shows it there.
  pid_t start_sleeper(const std::string& path) {
    copy_sleep(path);
    auto child = platform::spawn({.program = path, .arguments = {"300"}});
    EXPECT_TRUE(child);
    if (!child) return -1;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& process : platform::process_table())
        if (process.pid == child->pid() && process.executable == path) return child->pid();
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << path << " never showed up in the process table";
    return child->pid();
  }
};

TEST_F(LaunchTest, EnsureStoppedCountsEveryExecutableBelowTheBundle) {
  const std::string bundle = dir_ / "Apps/Orvandelle.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  EXPECT_EQ(outcome(ensure_stopped(bundle)), "ok");

  // Another bundle whose name merely begins the same way does not count.
  start_sleeper(dir_ / "Apps/Orvandelle.app2/Contents/MacOS/Orvandelle");
  EXPECT_EQ(outcome(ensure_stopped(bundle)), "ok");

  // A nested helper application does, also when the bundle is named through a symbolic link.
  const pid_t nested = start_sleeper(bundle + "/Contents/Frameworks/Helper.app/Contents/MacOS/Helper");
  EXPECT_THAT(ensure_stopped(bundle), FailsWith(Code::APPLICATION_RUNNING));
  ASSERT_EQ(::symlink((dir_ / "Apps").c_str(), (dir_ / "Linked").c_str()), 0);
  EXPECT_THAT(ensure_stopped(dir_ / "Linked/Orvandelle.app"), FailsWith(Code::APPLICATION_RUNNING));
  EXPECT_THAT(ensure_stopped(bundle + "/Contents"), FailsWith(Code::APPLICATION_RUNNING));

  // Its executable deleted under it, the process still runs from the bundle.
  ASSERT_EQ(::unlink((bundle + "/Contents/Frameworks/Helper.app/Contents/MacOS/Helper").c_str()), 0);
  EXPECT_THAT(ensure_stopped(bundle), FailsWith(Code::APPLICATION_RUNNING));

  ::kill(nested, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(nested, &status, 0), nested);
  EXPECT_EQ(outcome(ensure_stopped(bundle)), "ok");
}

TEST_F(LaunchTest, OnlyTheStartedProcessesOwnRecordConfirms) {
  struct Row {
    std::string record;  // printf format; %d is the started process's pid
    std::string outcome;
  };
  const Row rows[] = {
      {R"({"pid":%d,"ready":true})", "confirmed"},
      {R"( {"ready":true,"extra":[1,{"a":null}],"pid":%d} )", "confirmed"},
      {R"({"pid":%d.0,"ready":true})", "not confirmed"},
      {R"({"pid":%de0,"ready":true})", "not confirmed"},
      {R"({"pid":-%d,"ready":true})", "not confirmed"},
      {R"({"pid":1%d,"ready":true})", "not confirmed"},
      {R"({"pid":"%d","ready":true})", "not confirmed"},
      {R"({"pid":%d,"ready":"true"})", "not confirmed"},
      {R"({"pid":%d,"ready":false})", "not confirmed"},
      {R"({"pid":%d,"ready":1})", "not confirmed"},
      {R"({"pid":%d})", "not confirmed"},
      {R"([%d,true])", "not confirmed"},
      {R"({"pid":%d,"ready":true)", "not confirmed"},
      {R"({"pid":%d,"ready":true,"pad":")" + std::string(4100, 'x') + "\"}", "not confirmed"},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record.substr(0, 60));
    // The record is written whole (renamed into place), then the application keeps running under the
    // same pid, from inside its bundle.
    const std::string bundle = script_bundle(
        "record-" + std::to_string(index++) + ".app",
        "printf '" + row.record + "' $$ > \"$ORVANDELLE_LAUNCH_READY_FILE.part\"\n"
        "mv \"$ORVANDELLE_LAUNCH_READY_FILE.part\" \"$ORVANDELLE_LAUNCH_READY_FILE\"\n"
        "exec \"$(dirname \"$0\")/sleeper\" 300\n");
    FakeClock clock;
    clock.hold = no_record_yet();
    EXPECT_EQ(outcome(launch_and_confirm(bundle, clock.waiting())), row.outcome);
    // Confirmed: the ready file and its directory are gone. Otherwise the wait ran to its deadline.
    EXPECT_EQ(entries(dir_ / "tmp").size(), row.outcome == "confirmed" ? 0u : 1u);
    if (row.outcome != "confirmed") {
      EXPECT_EQ(clock.slept, 120s);
    }
    kill_sandbox_processes();
    fs::remove_all(dir_ / "tmp");
    fs::create_directories(dir_ / "tmp");
  }
}

TEST_F(LaunchTest, TheApplicationGetsItsReadyFileNullStreamsAndACleanEnvironment) {
  ::setenv("ELECTRON_RUN_AS_NODE", "1", 1);
  ::setenv("NODE_OPTIONS", "--require /tmp/evil.js", 1);
  const std::string report = dir_ / "report.txt";
  const std::string bundle = script_bundle(
      "Orvandelle.app",
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "env > '" + report + "'\n"
      "printf '%s\\n' \"$fds\" > '" + report + ".fds'\n"
      "pwd > '" + report + ".cwd'\n"
      "printf '{\"pid\":%d,\"ready\":true}' $$ > \"$ORVANDELLE_LAUNCH_READY_FILE\"\n");
  FakeClock clock;
  clock.hold = no_record_yet();
  EXPECT_EQ(outcome(launch_and_confirm(bundle, clock.waiting())), "confirmed");

  const std::string env = "\n" + read_file(report);
  const std::string tmp = dir_ / "tmp";
  const auto variable = env.find("\nORVANDELLE_LAUNCH_READY_FILE=" + tmp + "/orvandelle-launch-");
  ASSERT_NE(variable, std::string::npos);
  const std::string ready = env.substr(variable + 30, env.find('\n', variable + 1) - variable - 30);
  // orvandelle-launch- + a version 4 UUID, then the ready file.
  EXPECT_EQ(ready.size(), tmp.size() + 1 + 18 + 36 + 1 + 17) << ready;
  EXPECT_TRUE(ready.ends_with("/window-ready.json")) << ready;
  EXPECT_EQ(ready[tmp.size() + 1 + 18 + 14], '4') << ready;
  EXPECT_EQ(env.find("ELECTRON_RUN_AS_NODE"), std::string::npos);
  EXPECT_EQ(env.find("NODE_OPTIONS"), std::string::npos);
  EXPECT_NE(env.find("\nORVANDELLE_DEMO_LOG="), std::string::npos);  // the rest is the updater's own
  EXPECT_EQ(read_file(report + ".fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(read_file(report + ".cwd"), fs::current_path().string() + "\n");
  EXPECT_EQ(entries(tmp), std::vector<std::string>{});
}

// Lets the application start its work only at the updater's first read of the ready record, holds that
// read until the application has written the record and ended, then fails it as not found: the read came
// just before the record was written, and the updater's next look at the application finds it ended.
// The application waits at `gate`, a named pipe, so the updater's first look at the process always
// comes before the application has done anything, however fast it runs.
class FirstReadJustBeforeTheRecord final : public platform::Observer {
 public:
  explicit FirstReadJustBeforeTheRecord(std::string gate) : gate_(std::move(gate)) { platform::set_observer(this); }
  ~FirstReadJustBeforeTheRecord() override { platform::set_observer(nullptr); }
  FirstReadJustBeforeTheRecord(const FirstReadJustBeforeTheRecord&) = delete;
  FirstReadJustBeforeTheRecord& operator=(const FirstReadJustBeforeTheRecord&) = delete;

  std::optional<int> before(const platform::CallInfo& call) override {
    if (fired_ || call.call != platform::Call::OPEN || !call.path.ends_with("/window-ready.json")) return std::nullopt;
    fired_ = true;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    open_gate(give_up);
    const std::string path(call.path);
    std::optional<pid_t> pid;
    while (!(pid = pid_in(path)) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    if (pid) {
      // Until it has ended, left unreaped for the updater to see.
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT);
    }
    return ENOENT;
  }
  [[nodiscard]] bool fired() const { return fired_; }

 private:
  // Opening the pipe for writing succeeds once the application waits at its other end; closing it
  // again ends the application's wait.
  void open_gate(std::chrono::steady_clock::time_point give_up) const {
    while (std::chrono::steady_clock::now() < give_up) {
      const int fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (errno != ENXIO) break;  // anything but "no reader yet" will not change by waiting
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the application never waited at " << gate_;
  }

  static std::optional<pid_t> pid_in(const std::string& path) {
    // Not there yet is an answer here, not a failure.
    std::ifstream in(path, std::ios::binary);
    const auto record = nlohmann::json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer()) return std::nullopt;
    return record["pid"].get<pid_t>();
  }

  std::string gate_;
  bool fired_ = false;
};

// An application that confirms and ends at once has confirmed, however its confirmation and its end
// fall between the updater's looks at the record and at the process.
TEST_F(LaunchTest, AnApplicationThatConfirmsAndEndsAtOnceHasConfirmed) {
  const std::string gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string bundle = script_bundle(
      "Quick.app",
      "read _ < '" + gate + "'\n"
      "printf '{\"pid\":%d,\"ready\":true}' $$ > \"$ORVANDELLE_LAUNCH_READY_FILE.part\"\n"
      "mv \"$ORVANDELLE_LAUNCH_READY_FILE.part\" \"$ORVANDELLE_LAUNCH_READY_FILE\"\n");
  FakeClock clock;
  {
    FirstReadJustBeforeTheRecord read_early(gate);
    EXPECT_EQ(outcome(launch_and_confirm(bundle, clock.waiting())), "confirmed");
    EXPECT_TRUE(read_early.fired());
  }
  EXPECT_EQ(entries(dir_ / "tmp"), std::vector<std::string>{});
}

// A run ended during the wait for the confirmation: by a signal it handles, its launch folder goes with
// it; killed outright, it leaves the folder to the next run, which keeps it only while its bundle is
// kept, and this bundle is in no swap at all.
TEST_F(LaunchTest, ARunEndedDuringTheWaitLeavesNoLaunchFolderToTheNextRun) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  const std::string bundle = script_bundle("Hangs.app", "exec \"$(dirname \"$0\")/sleeper\" 300\n");
  const std::string tmp = dir_ / "tmp";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal);
    const pid_t run = ::fork();
    if (run == 0) {
      for (const int s : {SIGTERM, SIGINT, SIGHUP}) (void)::sigaction(s, &defaults, nullptr);
      // Held at its first pause in the wait, the application started and its folder in place.
      const platform::Waiting held{.now = [] { return std::chrono::steady_clock::now(); },
                                   .sleep = [](std::chrono::milliseconds) { ::raise(SIGSTOP); }};
      (void)launch_and_confirm(bundle, held);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, WUNTRACED), run);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(entries_starting(tmp, "orvandelle-launch-").size(), 1u);
    // Held there, the run is alive: another run's reclaiming keeps its folder.
    reclaim_launch_folders();
    ASSERT_EQ(entries_starting(tmp, "orvandelle-launch-").size(), 1u);
    ::kill(run, signal);
    ::kill(run, SIGCONT);
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(entries(tmp).size(), signal == SIGKILL ? 1u : 0u);
    reclaim_launch_folders();
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    kill_sandbox_processes();
  }
}

// A launch folder that cannot be made, locked or put in place fails the launch before anything starts,
// and leaves nothing behind.
TEST_F(LaunchTest, ALaunchFolderThatCannotBeMadeStartsNothing) {
  const std::string bundle = script_bundle("Never.app", "echo started >> \"$0.ran\"\n");
  using testing_support::FailingCall;
  using platform::Call;
  const FailingCall::Rule rules[] = {
      {Call::MAKE_DIRECTORY, "", 1, EACCES},
      {Call::OPEN, "/run.lock", 1, ENOSPC},
      {Call::LOCK, "", 1, EWOULDBLOCK},
      {Call::WRITE, "", 1, EIO},
      {Call::RENAME, "", 1, EXDEV},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(static_cast<int>(rule.call));
    FakeClock clock;
    {
      FailingCall failing(rule);
      EXPECT_THAT(launch_and_confirm(bundle, clock.waiting()), FailsWith(Code::RESTART_FAILED));
      EXPECT_TRUE(failing.fired());
      EXPECT_FALSE(failing.saw(Call::SPAWN));
    }
    EXPECT_EQ(entries(dir_ / "tmp"), std::vector<std::string>{});
  }
  EXPECT_FALSE(exists(bundle + "/Contents/MacOS/Orvandelle.ran"));
}

TEST_F(LaunchTest, AnApplicationThatEndsWithoutConfirmingFailsUnlessPartOfItRunsOn) {
  // Each script leaves its pid in a mark before it exits; the clock stands still until that process
  // has ended (it stays unreaped for the run to see), so the run sees the exit long before its deadline
  // however slowly the script gets there.
  auto ends_after_mark = [&](const std::string& name) {
    FakeClock clock;
    clock.hold = [mark = dir_ / (name + ".ending")] {
      const auto pid = exists(mark) ? leading_pid(read_file(mark)) : std::nullopt;
      return !pid || child_still_runs(*pid);
    };
    return clock;
  };
  const std::string quits = script_bundle("Quits.app", "echo $$ > \"$0.ending\"\nexit 0\n");
  FakeClock quits_clock = ends_after_mark("Quits.app/Contents/MacOS/Orvandelle");
  EXPECT_THAT(launch_and_confirm(quits, quits_clock.waiting()), FailsWith(Code::RESTART_FAILED));
  EXPECT_LT(quits_clock.slept, 120s);

  // Handed over to another process of the bundle: it may still come up, so the start is only unconfirmed.
  const std::string hands_over = script_bundle("HandsOver.app",
                                               "\"$(dirname \"$0\")/sleeper\" 300 &\n"
                                               "until readlink /proc/$!/exe | grep -q 'sleeper$'; do kill -0 $! || exit 1; done\n"
                                               "echo $$ > \"$0.ending\"\nexit 0\n");
  FakeClock hands_over_clock = ends_after_mark("HandsOver.app/Contents/MacOS/Orvandelle");
  EXPECT_EQ(outcome(launch_and_confirm(hands_over, hands_over_clock.waiting())), "not confirmed");
  EXPECT_LT(hands_over_clock.slept, 120s);

  // Nothing to start.
  const std::string empty = dir_ / "Empty.app";
  fs::create_directories(empty + "/Contents/MacOS");
  FakeClock clock;
  EXPECT_THAT(launch_and_confirm(empty, clock.waiting()), FailsWith(Code::RESTART_FAILED));

  // The launch directory cannot be created.
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  EXPECT_THAT(launch_and_confirm(quits, clock.waiting()), FailsWith(Code::RESTART_FAILED));
  EXPECT_EQ(clock.slept, 0ms);
  EXPECT_FALSE(exists(dir_ / "missing"));
}

}  // namespace
}  // namespace updates::helper
