#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace platform {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A copy of the system's sleep program at `path`, so a test owns an executable it may move or delete.
void copy_sleep(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file("/bin/sleep", path);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The executable the process table reports for `pid`, once the process has started it; nullopt when
// the process never shows up with a readable path.
std::optional<std::string> table_executable(pid_t pid, const std::string& expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // for a hang alone
  while (std::chrono::steady_clock::now() < give_up) {
    for (const ProcessInfo& process : process_table()) {
      if (process.pid == pid && process.executable == expected) return process.executable;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const ProcessInfo& process : process_table()) {
    if (process.pid == pid) return process.executable;
  }
  return std::nullopt;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

TEST(ProcessTable, ListsEveryProcessWithItsExecutable) {
  TempDir dir;
  const std::string program = dir / "bin/sleeper";
  copy_sleep(program);
  auto child = spawn({.program = program, .arguments = {"300"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(table_executable(child->pid(), program), program);

  // The table holds this process too, under the path the system reports for it.
  auto self = executable_path();
  ASSERT_TRUE(self);
  bool found_self = false;
  for (const ProcessInfo& process : process_table()) found_self = found_self || process.pid == ::getpid();
  EXPECT_TRUE(found_self);
  kill_and_reap(child->pid());
}

TEST(ProcessTable, AnExecutableDeletedWhileRunningKeepsItsPath) {
  // The kernel appends " (deleted)"; the table must report the path the process was started from, so
  // a bundle whose files were removed under a running application still counts as in use.
  TempDir dir;
  const std::string program = dir / "Orvandelle.app/Contents/MacOS/Orvandelle";
  copy_sleep(program);
  auto child = spawn({.program = program, .arguments = {"300"}});
  ASSERT_TRUE(child);
  ASSERT_EQ(table_executable(child->pid(), program), program);
  ASSERT_EQ(::unlink(program.c_str()), 0);
  EXPECT_EQ(table_executable(child->pid(), program), program);
  kill_and_reap(child->pid());
}

TEST(ProcessTable, AProcessThatEndedIsGone) {
  auto child = spawn({.program = "/bin/true"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(process_exists(::getpid()));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(process_exists(child->pid()));
  for (const ProcessInfo& process : process_table()) EXPECT_NE(process.pid, child->pid());
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-1));
}

TEST(Spawn, ChangesTheEnvironmentAndGivesNullStreams) {
  TempDir dir;
  ASSERT_EQ(::setenv("ORVANDELLE_PLATFORM_TEST_KEEP", "kept", 1), 0);
  ASSERT_EQ(::setenv("ORVANDELLE_PLATFORM_TEST_DROP", "dropped", 1), 0);
  ASSERT_EQ(::setenv("ORVANDELLE_PLATFORM_TEST_SET", "old", 1), 0);
  const std::string out = dir / "out.txt";
  auto child = spawn({
      .program = "/bin/sh",
      .arguments = {"-c",
                    "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); env > \"$0\"; "
                    "printf '%s\\n' \"$fds\" > \"$0.fds\"; "
                    "echo printed; exit 7",
                    out},
      .set_environment = {{"ORVANDELLE_PLATFORM_TEST_SET", "new=value"}},
      .unset_environment = {"ORVANDELLE_PLATFORM_TEST_DROP", "ORVANDELLE_PLATFORM_TEST_ABSENT"},
  });
  ::unsetenv("ORVANDELLE_PLATFORM_TEST_KEEP");
  ::unsetenv("ORVANDELLE_PLATFORM_TEST_DROP");
  ::unsetenv("ORVANDELLE_PLATFORM_TEST_SET");
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 7);

  const std::string env = "\n" + read_file(out);
  EXPECT_NE(env.find("\nORVANDELLE_PLATFORM_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_EQ(env.find("ORVANDELLE_PLATFORM_TEST_DROP"), std::string::npos);
  EXPECT_NE(env.find("\nORVANDELLE_PLATFORM_TEST_SET=new=value\n"), std::string::npos);
  EXPECT_EQ(env.find("ORVANDELLE_PLATFORM_TEST_SET=old"), std::string::npos);
  EXPECT_EQ(read_file(out + ".fds"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Spawn, AProgramThatCannotBeStartedFails) {
  TempDir dir;
  EXPECT_FALSE(spawn({.program = dir / "missing"}));
  write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  EXPECT_FALSE(spawn({.program = dir / "not-executable"}));
}

TEST(Child, TryWaitReportsRunningThenTheExitStatus) {
  auto child = spawn({.program = "/bin/sh", .arguments = {"-c", "read line; exit 3"}, .stdin_fd = -1});
  ASSERT_TRUE(child);
  // Standard input is the null device, so "read" ends at once; until then the child may run.
  // Polled until it ends; the minute is for a hang alone.
  std::optional<int> ended;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    auto status = child->try_wait();
    ASSERT_TRUE(status);
    ended = *status;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 3);
  // Reaped: a second query is an error, not another status.
  EXPECT_FALSE(child->try_wait());

  auto sleeper = spawn({.program = "/bin/sleep", .arguments = {"300"}});
  ASSERT_TRUE(sleeper);
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ::kill(sleeper->pid(), SIGKILL);
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, -1);
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool uuid_v4_form(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(Uuid, IsAFreshVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = uuid_v4();
    EXPECT_TRUE(uuid_v4_form(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_FALSE(uuid_v4_form("3f2a9c1e-5b7d-3e08-9a61-0c4d2b8e7f15"));  // version 3
  EXPECT_FALSE(uuid_v4_form("3F2A9C1E-5B7D-4E08-9A61-0C4D2B8E7F15"));  // upper case
}

TEST(TempDir, FollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("TMPDIR", "/some/where", 1), 0);
  EXPECT_EQ(user_temp_dir(), "/some/where");
  ASSERT_EQ(::setenv("TMPDIR", "", 1), 0);
  EXPECT_EQ(user_temp_dir(), "/tmp");
  if (saved != nullptr) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace platform
