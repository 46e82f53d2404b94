// The embedded release written into its update data directory, and the directory's removal.
//
// This test links the fixture blocks of tests/updates/standalone/fixture (cmake/embedded.cmake), so
// every byte written can be compared with a file on disk.
#include "updates/standalone/embedded.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/failing_call.h"
#include "support/support.h"

namespace updates::standalone {
namespace {

using platform::Call;
using testing_support::exists;
using testing_support::FailingCall;
using testing_support::read_file;
using testing_support::source_dir;
using testing_support::TempDir;
using testing_support::write_file;

template <typename T>
std::string code_of(const Result<T>& result) {
  return result ? std::string("ok") : std::string(result.error().text());
}
std::string text(Code code) { return std::string(code_text(code)); }

std::string fixture(const std::string& name) {
  return read_file(source_dir() + "/tests/updates/standalone/fixture/" + name);
}

// Names in a directory, sorted.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test gets a temporary directory of its own as TMPDIR, and leaves it empty.
class EmbeddedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ASSERT_EQ(::mkdir(temp_.c_str(), 0755), 0);
    ::setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  TempDir root_;
  const std::string temp_ = root_ / "tmp";

 private:
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(EmbeddedDataTest, BlocksAreTheFilesTheBuildEmbedded) {
  // The lengths come from the assembler object; a wrong one would cut a block or run into the next.
  const EmbeddedBlocks blocks = embedded_blocks();
  const std::string envelope = fixture("update.json");
  const std::string archive = fixture("update.zip");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks.envelope.data()), blocks.envelope.size()), envelope);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks.archive.data()), blocks.archive.size()), archive);
  // Back to back.
  EXPECT_EQ(blocks.envelope.data() + blocks.envelope.size(), blocks.archive.data());
}

TEST_F(EmbeddedDataTest, WithoutTheArchiveOnlyTheEnvelopeIsWritten) {
  auto data = EmbeddedData::prepare(false);
  ASSERT_TRUE(data) << code_of(data);
  EXPECT_EQ(names_in(data->directory()), (std::vector<std::string>{"run.lock", "update.json"}));
  EXPECT_EQ(read_file(data->directory() + "/update.json"), fixture("update.json"));
}

TEST_F(EmbeddedDataTest, WithTheArchiveBothBlocksAreWrittenByteForByte) {
  auto data = EmbeddedData::prepare(true);
  ASSERT_TRUE(data) << code_of(data);
  EXPECT_EQ(names_in(data->directory()), (std::vector<std::string>{"run.lock", "update.json", "update.zip"}));
  EXPECT_EQ(read_file(data->directory() + "/update.json"), fixture("update.json"));
  // The archive holds NUL bytes: a write that stopped at the first one would show here.
  EXPECT_EQ(read_file(data->directory() + "/update.zip"), fixture("update.zip"));
}

TEST_F(EmbeddedDataTest, DirectoryIsPrivateAndNamedByAFreshVersion4Uuid) {
  const std::regex name("orvandelle-update-data-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Owner only, whatever the process's file-creation mask would let through.
  const mode_t old_mask = ::umask(0);
  struct Row {
    std::string tmpdir;
  };
  std::vector<std::string> seen;
  for (const Row& row : {Row{temp_}, Row{temp_ + "/"}, Row{temp_ + "//"}}) {
    SCOPED_TRACE(row.tmpdir);
    ::setenv("TMPDIR", row.tmpdir.c_str(), 1);
    auto data = EmbeddedData::prepare(false);
    ASSERT_TRUE(data) << code_of(data);
    const std::filesystem::path directory = data->directory();
    EXPECT_TRUE(std::regex_match(directory.filename().string(), name)) << directory;
    EXPECT_EQ(directory.parent_path(), temp_);
    struct stat st;
    ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    seen.push_back(directory.filename());
  }
  ::umask(old_mask);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a name came twice";
  EXPECT_TRUE(names_in(temp_).empty());
}

TEST_F(EmbeddedDataTest, TemporaryDirectoryThatCannotHoldIt) {
  write_file(root_ / "plain-file", "x");
  for (const std::string& tmpdir : {temp_ + "/missing", temp_ + "/missing/deeper", root_ / "plain-file"}) {
    SCOPED_TRACE(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    EXPECT_EQ(code_of(EmbeddedData::prepare(true)), text(Code::DIRECTORY_NOT_WRITABLE));
  }
  // Only that one directory would be made; nothing above it.
  EXPECT_FALSE(exists(temp_ + "/missing"));
  EXPECT_TRUE(names_in(temp_).empty());
}

#ifdef __linux__
TEST_F(EmbeddedDataTest, EmptyTmpdirCountsAsUnset) {
  // An empty value would otherwise put the directory at the root of the file system.
  ::setenv("TMPDIR", "", 1);
  auto data = EmbeddedData::prepare(false);
  ASSERT_TRUE(data) << code_of(data);
  EXPECT_EQ(std::filesystem::path(data->directory()).parent_path(), "/tmp");
}
#endif

TEST_F(EmbeddedDataTest, EveryFailureAfterTheDirectoryExistsRemovesIt) {
  struct Row {
    const char* what;
    FailingCall::Rule rule;
    bool with_archive;
    Code expected;
  };
  const std::vector<Row> rows = {
      {"run lock not created", {Call::OPEN, "/run.lock", 1, EACCES}, false, Code::WRITE_FAILED},
      {"run lock not taken", {Call::LOCK, "", 1, EWOULDBLOCK}, false, Code::WRITE_FAILED},
      {"run lock not marked as held", {Call::WRITE, "", 1, EIO}, false, Code::WRITE_FAILED},
      {"envelope not created", {Call::OPEN, "/update.json", 1, EACCES}, false, Code::WRITE_FAILED},
      {"envelope write", {Call::WRITE, "", 2, EIO}, true, Code::WRITE_FAILED},
      {"envelope sync", {Call::FULL_SYNC, "", 1, EIO}, false, Code::WRITE_FAILED},
      {"space check", {Call::SPACE, "", 1, EIO}, true, Code::SPACE_CHECK_FAILED},
      {"archive not created", {Call::OPEN, "/update.zip", 1, ENOSPC}, true, Code::WRITE_FAILED},
      {"archive write", {Call::WRITE, "", 3, ENOSPC}, true, Code::WRITE_FAILED},
      {"archive sync", {Call::FULL_SYNC, "", 2, EIO}, true, Code::WRITE_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string directory;
    {
      FailingCall failing(row.rule);
      EXPECT_EQ(code_of(EmbeddedData::prepare(row.with_archive)), text(row.expected));
      EXPECT_TRUE(failing.fired());
      for (const auto& seen : failing.seen())
        if (seen.call == Call::MAKE_DIRECTORY) directory = seen.path;
      if (row.rule.call == Call::SPACE) {
        // The space check comes before the archive file: a full disk leaves no partial archive.
        EXPECT_FALSE(failing.saw(Call::OPEN, "/update.zip"));
      }
    }
    EXPECT_FALSE(directory.empty());
    EXPECT_FALSE(exists(directory));
    EXPECT_TRUE(names_in(temp_).empty());
  }
}

TEST_F(EmbeddedDataTest, DirectoryNotCreatedMeansNothingIsRemoved) {
  FailingCall failing(FailingCall::Rule{Call::MAKE_DIRECTORY, "", 1, EEXIST});
  EXPECT_EQ(code_of(EmbeddedData::prepare(true)), text(Code::DIRECTORY_NOT_WRITABLE));
  // The entry of that name is someone else's: after the failed creation nothing is opened or removed.
  // (Before it, the run only looked for leftovers of earlier runs, and there were none.)
  bool after = false;
  for (const auto& seen : failing.seen()) {
    if (seen.call == Call::MAKE_DIRECTORY) after = true;
    if (!after) continue;
    EXPECT_NE(seen.call, Call::REMOVE_DIRECTORY) << seen.path;
    EXPECT_NE(seen.call, Call::REMOVE_FILE) << seen.path;
    EXPECT_NE(seen.call, Call::OPEN) << seen.path;
  }
  EXPECT_TRUE(after);
  EXPECT_FALSE(failing.saw(Call::REMOVE_DIRECTORY));
  EXPECT_FALSE(failing.saw(Call::REMOVE_FILE));
}

TEST_F(EmbeddedDataTest, DestructionRemovesEverythingAddedLater) {
  std::string directory;
  {
    auto data = EmbeddedData::prepare(true);
    ASSERT_TRUE(data) << code_of(data);
    directory = data->directory();
    write_file(directory + "/candidate/Contents/Info.plist", "added");
    write_file(directory + "/read-only", "added", 0400);
    ASSERT_EQ(::symlink("/", (directory + "/root-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((directory + "/fifo").c_str(), 0600), 0);
  }
  EXPECT_FALSE(exists(directory));
  EXPECT_TRUE(names_in(temp_).empty());
}

TEST_F(EmbeddedDataTest, LinkPlantedAtThePathIsRemovedAsALink) {
  write_file(root_ / "victim/keep", "keep");
  std::string directory;
  {
    auto data = EmbeddedData::prepare(false);
    ASSERT_TRUE(data) << code_of(data);
    directory = data->directory();
    ASSERT_EQ(::rename(directory.c_str(), (root_ / "moved").c_str()), 0);
    ASSERT_EQ(::symlink((root_ / "victim").c_str(), directory.c_str()), 0);
  }
  EXPECT_FALSE(exists(directory));
  EXPECT_EQ(read_file(root_ / "victim/keep"), "keep");
  EXPECT_TRUE(exists(root_ / "moved/update.json"));
}

TEST_F(EmbeddedDataTest, OnlyTheOwnerOfTheDirectoryRemovesIt) {
  auto first = EmbeddedData::prepare(false);
  auto second = EmbeddedData::prepare(false);
  ASSERT_TRUE(first && second);
  const std::string first_directory = first->directory();
  const std::string second_directory = second->directory();
  {
    std::optional<EmbeddedData> moved(std::move(*first));
    std::optional<EmbeddedData> target(std::move(*second));
    // Taking over another directory gives up the one held before.
    *target = std::move(*moved);
    EXPECT_FALSE(exists(second_directory));
    EXPECT_EQ(target->directory(), first_directory);
    moved.reset();
    EXPECT_TRUE(exists(first_directory + "/update.json"));
  }
  EXPECT_FALSE(exists(first_directory));
  EXPECT_TRUE(names_in(temp_).empty());
}

// ---- Runs that ended without removing their directory ----------------------------------------------

// A run in a child process of this test: it prepares its update data directory, reports the path, and
// stops itself, so the test holds it there. What happens to it next is the test's choice.
class HeldRun {
 public:
  explicit HeldRun(bool with_archive) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto data = EmbeddedData::prepare(with_archive);
      const std::string path = data ? data->directory() : std::string();
      if (::write(fds[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(4);
      ::close(fds[1]);
      ::raise(SIGSTOP);
      ::_exit(3);  // a signal that should have ended it did not
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) directory_.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_FALSE(directory_.empty()) << "the held run could not prepare its directory";
  }
  ~HeldRun() {
    if (pid_ > 0) (void)end_by(SIGKILL);
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  [[nodiscard]] const std::string& directory() const { return directory_; }

  // Sends `signal`, lets the run go on, and returns its wait status once it has ended.
  int end_by(int signal) {
    ::kill(pid_, signal);
    ::kill(pid_, SIGCONT);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::string directory_;
};

TEST_F(EmbeddedDataTest, ARunReclaimsTheDirectoriesOfKilledRunsButNeverOfLiveOnes) {
  HeldRun live(false);
  HeldRun killed(true);
  ASSERT_TRUE(exists(live.directory() + "/update.json"));
  ASSERT_TRUE(exists(killed.directory() + "/update.zip"));

  // Both runs are alive, if stopped: another run's start leaves their directories alone.
  {
    auto mine = EmbeddedData::prepare(false);
    ASSERT_TRUE(mine) << code_of(mine);
    EXPECT_TRUE(exists(live.directory() + "/update.json"));
    EXPECT_TRUE(exists(killed.directory() + "/update.zip"));

    // Killed outright, a run has no way to remove its directory: the next run does.
    const int status = killed.end_by(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(exists(killed.directory() + "/update.zip"));
    auto next = EmbeddedData::prepare(false);
    ASSERT_TRUE(next) << code_of(next);
    EXPECT_FALSE(exists(killed.directory()));
    // This process's own live run, and the stopped one, keep theirs.
    EXPECT_TRUE(exists(mine->directory() + "/update.json"));
    EXPECT_TRUE(exists(live.directory() + "/update.json"));
  }
  (void)live.end_by(SIGKILL);
  auto last = EmbeddedData::prepare(false);
  ASSERT_TRUE(last) << code_of(last);
  EXPECT_FALSE(exists(live.directory()));
  EXPECT_EQ(names_in(temp_), std::vector<std::string>{std::filesystem::path(last->directory()).filename().string()});
}

TEST_F(EmbeddedDataTest, LeftoversThatMayNotBeAbandonedAreNeverRemoved) {
  // An empty run lock may belong to a run that has created it and not yet taken it; a directory without
  // one, to a run that has not created it yet; a link, to someone else entirely.
  const std::string prefix = temp_ + "/" + std::string(kDataDirectoryPrefix);
  write_file(prefix + "00000000-0000-4000-8000-000000000001/run.lock", "");
  write_file(prefix + "00000000-0000-4000-8000-000000000001/update.zip", "zip");
  write_file(prefix + "00000000-0000-4000-8000-000000000002/update.zip", "zip");
  write_file(root_ / "elsewhere/run.lock", "held\n");
  write_file(root_ / "elsewhere/update.zip", "zip");
  ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), (prefix + "00000000-0000-4000-8000-000000000003").c_str()), 0);
  write_file(prefix + "00000000-0000-4000-8000-000000000004", "a file");
  // A real leftover of a run that held its lock once: this one goes.
  write_file(prefix + "00000000-0000-4000-8000-000000000005/run.lock", "held\n");
  write_file(prefix + "00000000-0000-4000-8000-000000000005/update.zip", "zip");

  std::optional<EmbeddedData> data;
  if (auto prepared = EmbeddedData::prepare(false)) data.emplace(std::move(*prepared));
  ASSERT_TRUE(data);
  EXPECT_TRUE(exists(prefix + "00000000-0000-4000-8000-000000000001/update.zip"));
  EXPECT_TRUE(exists(prefix + "00000000-0000-4000-8000-000000000002/update.zip"));
  EXPECT_TRUE(exists(prefix + "00000000-0000-4000-8000-000000000003"));
  EXPECT_EQ(read_file(root_ / "elsewhere/update.zip"), "zip");
  EXPECT_TRUE(exists(prefix + "00000000-0000-4000-8000-000000000004"));
  EXPECT_FALSE(exists(prefix + "00000000-0000-4000-8000-000000000005"));
  data.reset();
  for (const char* id : {"1", "2", "3", "4"}) {
    std::filesystem::remove_all(prefix + "00000000-0000-4000-8000-00000000000" + id);
  }
}

// The default disposition of the terminating signals for as long as it lives, whatever this test was
// started with (a background job of a shell without job control starts with SIGINT ignored, and a run
// keeps a signal ignored that it was started with).
class DefaultTermination {
 public:
  DefaultTermination() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) EXPECT_EQ(::sigaction(kSignals[i], &action, &saved_[i]), 0);
  }
  ~DefaultTermination() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) (void)::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  DefaultTermination(const DefaultTermination&) = delete;
  DefaultTermination& operator=(const DefaultTermination&) = delete;

  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

 private:
  struct sigaction saved_[std::size(kSignals)] {};
};

// A directory is made under a private name that carries its maker's process identifier: one whose
// maker has ended goes, one whose maker lives (or whose name is not of that shape) stays.
TEST_F(EmbeddedDataTest, PrivateNamesGoOnlyOnceTheirMakerHasEnded) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string prefix = temp_ + "/" + std::string(kDataDirectoryPrefix) + "00000000-0000-4000-8000-00000000000";
  struct Row {
    std::string name;
    bool stays;
  };
  const std::string mine = std::to_string(::getpid()) + "-" + std::to_string(*platform::process_started(::getpid()));
  // Ended, not reaped yet: gone as surely as one reaped.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const auto zombie_started = platform::process_started(zombie);
  const std::string gone = std::to_string(ended) + "-1";
  const std::vector<Row> rows = {
      {prefix + "1.pid-" + gone, false},
      {prefix + "2.pid-" + mine, true},
      // This process's identifier, but another start: a process that had it before.
      {prefix + "3.pid-" + std::to_string(::getpid()) + "-1", false},
      {prefix + "4.pid-0" + gone, true},
      {prefix + "5.pid-" + gone + "x", true},
      {prefix + "6.pid-" + std::to_string(ended), true},
      {prefix + "7.pid-", true},
      {prefix + "8.lock-" + gone, true},
      {prefix + "9.pid-" + std::to_string(zombie) + "-" + std::to_string(zombie_started.value_or(1)), false},
  };
  for (const Row& row : rows) write_file(row.name + "/update.zip", "zip");
  { auto data = EmbeddedData::prepare(false); }
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exists(row.name + "/update.zip"), row.stays);
    std::filesystem::remove_all(row.name);
  }
  EXPECT_TRUE(names_in(temp_).empty());
}

TEST_F(EmbeddedDataTest, ARunAskedToEndRemovesItsDirectoryFirst) {
  const DefaultTermination defaults;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    HeldRun run(true);
    ASSERT_TRUE(exists(run.directory() + "/update.zip"));
    const int status = run.end_by(signal);
    // It still ends by the signal, as it would have without the removal.
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
    }
    EXPECT_FALSE(exists(run.directory()));
  }
  EXPECT_TRUE(names_in(temp_).empty());
}

// Stops the process right before its `stop_at`-th call of the platform layer (the call is then made
// once it is continued), and counts the calls.
class StopBeforeCall final : public platform::Observer {
 public:
  explicit StopBeforeCall(int stop_at) : stop_at_(stop_at) { platform::set_observer(this); }
  ~StopBeforeCall() override { platform::set_observer(nullptr); }
  StopBeforeCall(const StopBeforeCall&) = delete;
  StopBeforeCall& operator=(const StopBeforeCall&) = delete;
  std::optional<int> before(const platform::CallInfo&) override {
    if (++calls_ == stop_at_) ::raise(SIGSTOP);
    return std::nullopt;
  }
  [[nodiscard]] int calls() const { return calls_; }

 private:
  int stop_at_;
  int calls_ = 0;
};

// A whole run's life of its update data directory (preparing it with the archive, then removing it) in
// a child process stopped before its `stop_at`-th platform call; 0 runs it through and reports, as its
// exit status, how many calls that takes. The stopped child is the test's to end.
pid_t run_stopped_before(int stop_at) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int calls = 0;
  {
    StopBeforeCall stop(stop_at);
    { auto data = EmbeddedData::prepare(true); }
    calls = stop.calls();
  }
  ::_exit(stop_at == 0 ? calls : 0);
}

// Whatever moment a run is held at, another run leaves its directory alone; whatever moment it is ended
// at, by a signal it handles or by SIGKILL, nothing of it survives the next run.
TEST_F(EmbeddedDataTest, NoMomentOfARunLeavesItsDirectoryToOutliveTheNextRun) {
  const DefaultTermination defaults;
  int status = 0;
  const pid_t counting = run_stopped_before(0);
  ASSERT_EQ(::waitpid(counting, &status, 0), counting);
  ASSERT_TRUE(WIFEXITED(status));
  const int calls = WEXITSTATUS(status);
  ASSERT_GT(calls, 5);
  EXPECT_TRUE(names_in(temp_).empty());

  const int signals[] = {SIGKILL, SIGTERM, SIGINT, SIGHUP};
  for (int k = 1; k <= calls; ++k) {
    for (const int signal : signals) {
      SCOPED_TRACE("held before call " + std::to_string(k) + ", ended by signal " + std::to_string(signal));
      const pid_t held = run_stopped_before(k);
      ASSERT_EQ(::waitpid(held, &status, WUNTRACED), held);
      ASSERT_TRUE(WIFSTOPPED(status));
      // Held there, the run is alive: another run starting now keeps whatever the held one has made.
      const std::vector<std::string> before = names_in(temp_);
      {
        auto other = EmbeddedData::prepare(false);
        ASSERT_TRUE(other) << code_of(other);
        std::vector<std::string> now = names_in(temp_);
        std::erase(now, std::filesystem::path(other->directory()).filename().string());
        EXPECT_EQ(now, before);
      }
      ::kill(held, signal);
      ::kill(held, SIGCONT);
      ASSERT_EQ(::waitpid(held, &status, 0), held);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      // The next run takes whatever a killed run left; a run that ended by a signal it handles left
      // nothing in the first place.
      if (signal != SIGKILL) {
        EXPECT_TRUE(names_in(temp_).empty());
      }
      { auto next = EmbeddedData::prepare(false); }
      EXPECT_TRUE(names_in(temp_).empty());
    }
  }
}

TEST_F(EmbeddedDataTest, ASignalIgnoredFromTheStartStaysIgnored) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  {
    // Started with SIGHUP ignored (a run under nohup), the run lets SIGHUP pass by and carries on.
    HeldRun run(false);
    const int status = run.end_by(SIGHUP);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_TRUE(exists(run.directory() + "/update.json"));
    std::filesystem::remove_all(run.directory());
  }
  ASSERT_EQ(::sigaction(SIGHUP, &saved, nullptr), 0);
  // Once the last directory is gone, the handlers it installed are gone too.
  {
    auto data = EmbeddedData::prepare(false);
    ASSERT_TRUE(data);
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace updates::standalone
