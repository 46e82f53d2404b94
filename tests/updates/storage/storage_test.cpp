// Storage guards: free space, the update lock across processes, durable writes and directory guards.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failing_call.h"
#include "support/outcomes.h"
#include "support/support.h"
#include "updates/storage/directories.h"
#include "updates/storage/durable.h"
#include "updates/storage/lock.h"
#include "updates/storage/space.h"

namespace updates {
namespace {

using testing_support::FailsWith;
using testing_support::outcome;
using testing_support::text;

using testing_support::exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;



// Listing `/proc/self/fd` itself needs an open descriptor, so the count includes the iterator's
// own. A single result is therefore off by one, but two results can be compared, because the extra
// entry is in both.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Must stay distinct from every status the bodies below return (0, 1, 2, 10 to 13, 20) and from
// the 128-and-up range used for signals, or a real failure would be taken for a skip.
constexpr int kNoNamespace = 77;

// Runs `body` in a child process that has a private tmpfs of the given size mounted on `directory`,
// and returns the child's exit status (kNoNamespace when no private mount could be made, for example
// without the privilege to make one).
int in_private_tmpfs(const std::string& directory, const std::string& size, const std::function<int()>& body) {
  // The child works on a copy of the parent's memory, so a gtest failure recorded inside `body`
  // would be lost when it exits. That is why the bodies report through their return value.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    // Mounts may be shared with the parent's namespace even after `unshare`. Marking the whole
    // tree private keeps the tmpfs below from propagating back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
    // The tmpfs covers whatever `directory` held and disappears with the namespace when the child
    // ends, so the parent has nothing to unmount and never sees files written there.
    if (::mount("none", directory.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) ::_exit(kNoNamespace);
    ::_exit(body());
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal maps to 128 plus the signal number, for example 139 for SIGSEGV
  // (11), so a crash can equal neither 0 nor kNoNamespace.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- require_space -------------------------------------------------------------------------------

TEST(RequireSpace, MarginIsAlwaysAdded) {
  TempDir dir;
  EXPECT_EQ(outcome(storage::require_space(dir.path(), 0)), "ok");
  // Both passing calls rely on the temporary file system having at least the margin plus 1,000,000
  // bytes available.
  EXPECT_EQ(outcome(storage::require_space(dir.path(), 1'000'000)), "ok");
  // The need saturates and can never be met.
  EXPECT_EQ(outcome(storage::require_space(dir.path(), std::numeric_limits<std::uint64_t>::max())),
            text(Code::SPACE_INSUFFICIENT));
  // With a plain 64-bit addition, max - 100 plus the margin would wrap around to margin - 101, a
  // small need that an ordinary disk could meet. The refusal shows the sum does not wrap.
  EXPECT_EQ(outcome(storage::require_space(dir.path(), std::numeric_limits<std::uint64_t>::max() - 100)),
            text(Code::SPACE_INSUFFICIENT));
  // A file system with no free blocks: even 0 bytes needs the margin.
  EXPECT_EQ(outcome(storage::require_space("/proc", 0)), text(Code::SPACE_INSUFFICIENT));
}

TEST(RequireSpace, StatisticsUnavailable) {
  TempDir dir;
  // The last path has a NUL after an existing directory. A C call would stop there and get
  // statistics for that directory, so the error shows the path is not cut short. The explicit
  // length 9 keeps the NUL and the eight characters after it in the string.
  for (const std::string& path : {dir / "missing", dir / "missing/deeper", std::string(),
                                  dir.path() + std::string("\0/missing", 9)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(storage::require_space(path, 0)), text(Code::SPACE_CHECK_FAILED));
  }
}

TEST(RequireSpace, ExactlyTheNeededAmountPasses) {
  TempDir dir;
  // A private file system is needed because the test depends on an exact byte count: on a shared
  // disk, other programs could change the free space between `statvfs` and the calls being
  // checked.
  int status = in_private_tmpfs(dir.path(), "300m", [&] {
    struct statvfs stats;
    if (::statvfs(dir.path().c_str(), &stats) != 0) return 10;
    // `f_bavail` counts blocks in units of `f_frsize`. Widening the first factor makes the
    // multiplication run in 64 bits whatever the width of the fields.
    const std::uint64_t available = std::uint64_t{stats.f_bavail} * stats.f_frsize;
    if (available <= storage::kSpaceMargin) return 11;
    // This is the largest request that still fits: room + margin equals `available` exactly and
    // must pass, while room + 1 needs one byte more than there is and must fail. The limit is
    // inclusive.
    const std::uint64_t room = available - storage::kSpaceMargin;
    if (!storage::require_space(dir.path(), room)) return 12;
    auto over = storage::require_space(dir.path(), room + 1);
    if (over || over.error() != Code::SPACE_INSUFFICIENT) return 13;
    return 0;
  });
  // GTEST_SKIP returns from the test, so the second child below runs only after a private mount
  // has worked once, and its status is compared with 0 directly.
  if (status == kNoNamespace) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(status, 0);

  // A file system smaller than the margin refuses even a request of 0 bytes.
  status = in_private_tmpfs(dir.path(), "1m", [&] {
    auto result = storage::require_space(dir.path(), 0);
    return !result && result.error() == Code::SPACE_INSUFFICIENT ? 0 : 20;
  });
  EXPECT_EQ(status, 0);
}

// ---- lock ----------------------------------------------------------------------------------------

TEST(Lock, CreatesAPrivateFileAndKeepsItsContent) {
  TempDir dir;
  // With an empty mask the mode seen below is exactly the one `lock` asked for; otherwise the
  // usual mask could hide a request that was too wide. The mask belongs to the whole process, so
  // it is restored right after the call.
  const mode_t old_mask = ::umask(0);
  auto held = storage::lock(dir / "standalone.lock");
  ::umask(old_mask);
  ASSERT_TRUE(held) << outcome(held);
  struct stat st;
  ASSERT_EQ(::stat((dir / "standalone.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC, 0);  // spawned programs do not inherit it

  // An existing file with wider permissions and foreign content must also be lockable. The content
  // is read back after the release, so neither taking nor dropping the lock may truncate it.
  write_file(dir / "lock", "owner 42\n", 0644);
  held = storage::lock(dir / "lock");
  ASSERT_TRUE(held) << outcome(held);
  held->reset();
  EXPECT_EQ(read_file(dir / "lock"), "owner 42\n");
}

// The holder and the second caller are the same process, so the lock has to belong to the open
// file rather than to the process. A lock call that waited would hang here, since only this thread
// could release the first one.
TEST(Lock, SecondOpenDescriptionFailsAtOnce) {
  TempDir dir;
  auto first = storage::lock(dir / "lock");
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(outcome(storage::lock(dir / "lock")), text(Code::ALREADY_RUNNING));
  first->reset();
  EXPECT_EQ(outcome(storage::lock(dir / "lock")), "ok");
}

TEST(Lock, ExcludesAnotherProcessUntilItExits) {
  TempDir dir;
  const std::string path = dir / "lock";
  // `ready` carries one byte from the child telling whether it got the lock. `release` never
  // carries data: closing its last write end is the signal to exit.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // The lock is taken after the fork, so its open file belongs to the child alone. Had it been
    // taken before, parent and child would share it.
    auto held = storage::lock(path);
    char byte = held ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    // The child keeps the lock while this read blocks. It closed its own copy of `release[1]`
    // earlier; with that copy open, end of file would never arrive.
    char ignored;
    (void)::read(release[0], &ignored, 1);  // returns when the parent closes its end
    ::_exit(held ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // The parent has already closed its copy of `ready[1]`, so if the child dies without writing,
  // this read returns 0 and the test fails instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(outcome(storage::lock(path)), text(Code::ALREADY_RUNNING));

  ::close(release[1]);
  int status = 0;
  // The child leaves through `_exit`, which runs no destructors, so its lock goes away when the
  // kernel closes its descriptors. Waiting here guarantees that this has happened before the lock
  // is tried again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  EXPECT_EQ(outcome(storage::lock(path)), "ok");
}

TEST(Lock, RefusesWhatIsNotALockFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
  write_file(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // An open that creates files and follows links would make `created-through-link` here. The check
  // after the loop shows that no such file appeared.
  ASSERT_EQ(::symlink((dir / "created-through-link").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    Code expected;
  };
  // LOCK_FAILED stands for paths that could not be opened, PATH_LINK for those that opened but
  // turned out not to be a regular file. The row with a NUL would lock `target` if the path were
  // cut at that byte.
  const std::vector<Row> rows = {
      {dir / "directory", Code::LOCK_FAILED},  // the read-write open fails before the type test
      {dir / "link", Code::LOCK_FAILED},
      {dir / "dangling", Code::LOCK_FAILED},
      {dir / "missing/lock", Code::LOCK_FAILED},
      {dir / "target" + std::string("\0x", 2), Code::LOCK_FAILED},
      {"/dev/null", Code::PATH_LINK},  // opens, but is a device
      {dir / "fifo", Code::PATH_LINK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(outcome(storage::lock(row.path)), text(row.expected));
  }
  EXPECT_FALSE(exists(dir / "created-through-link"));
  EXPECT_EQ(read_file(dir / "target"), "keep");
}

// ---- write_new_file ------------------------------------------------------------------------------

TEST(WriteNewFile, WritesTheWholeContent) {
  TempDir dir;
  // The odd size leaves a remainder for any even buffer size. As 31 is odd, the pattern below runs
  // through all 256 byte values before repeating, so bytes that are altered or shifted by a few
  // places show up.
  std::string big(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 256);
  const mode_t old_mask = ::umask(0);
  auto written = storage::write_new_file(dir / "update.zip", big);
  ::umask(old_mask);
  ASSERT_TRUE(written) << outcome(written);
  EXPECT_EQ(read_file(dir / "update.zip"), big);
  struct stat st;
  ASSERT_EQ(::stat((dir / "update.zip").c_str(), &st), 0);
  // The file is requested with 0666, so its final permissions are left to the caller's umask,
  // which is 0 here.
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  ASSERT_TRUE(storage::write_new_file(dir / "empty", ""));
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(WriteNewFile, NeverReplacesWhatExists) {
  TempDir dir;
  write_file(dir / "existing", "old");
  ASSERT_EQ(::symlink((dir / "through-link").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
  // Every kind of existing entry blocks the write, even a link whose target is missing. The last
  // path would create `nul` if it were cut at the NUL byte, which the final check rules out.
  for (const std::string& path : {dir / "existing", dir / "dangling", dir / "directory", dir / "missing/file",
                                  dir / "nul" + std::string("\0x", 2)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(storage::write_new_file(path, "new")), text(Code::WRITE_FAILED));
  }
  EXPECT_EQ(read_file(dir / "existing"), "old");
  EXPECT_FALSE(exists(dir / "through-link"));
  EXPECT_FALSE(exists(dir / "nul"));
}

TEST(WriteNewFile, FullDisk) {
  TempDir dir;
  const std::string path = dir / "update.zip";
  // Writing 1 MiB into 64 KiB must run out of space partway. The file exists only in the child's
  // mount, so the check that it was left behind has to run in the child as well.
  int status = in_private_tmpfs(dir.path(), "64k", [&] {
    auto result = storage::write_new_file(path, std::string(1024 * 1024, 'x'));
    if (result || result.error() != Code::WRITE_FAILED) return 1;
    // The partly written file stays for the caller to remove.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? 0 : 2;
  });
  if (status == kNoNamespace) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(status, 0);
}

TEST(WriteNewFile, SpanFormTellsOfEachStretchOnlyAfterWritingIt) {
  TempDir dir;
  const std::string path = dir / "update.zip";
  // Two full stretches and a remainder of 3 bytes cover both the repeated and the short final
  // case. The pattern repeats every 251 bytes, which does not line up with power-of-two block
  // sizes, so a misplaced block of such a size would be noticed.
  std::vector<std::byte> content(2 * storage::kWriteStretch + 3);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::byte>(i * 31 % 251);
  std::size_t next = 0;  // offset the next stretch must start at
  auto written = storage::write_new_file(path, content, [&](std::span<const std::byte> stretch) {
    // Comparing addresses also shows that the callback gets a view into the caller's own buffer,
    // not a copy.
    EXPECT_EQ(stretch.data(), content.data() + next) << "stretches out of order or overlapping";
    next += stretch.size();
    // Pages handed back must already be in the file.
    EXPECT_GE(std::filesystem::file_size(path), next);
  });
  ASSERT_TRUE(written) << outcome(written);
  EXPECT_EQ(next, content.size());
  EXPECT_EQ(read_file(path), std::string(reinterpret_cast<const char*>(content.data()), content.size()));

  int calls = 0;
  // Empty content still creates the file, but there is no stretch to report.
  ASSERT_TRUE(storage::write_new_file(dir / "empty", std::span<const std::byte>(), [&](auto) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(WriteNewFile, SpanFormFailsAtTheStretchThatCannotBeWritten) {
  TempDir dir;
  std::vector<std::byte> content(3 * storage::kWriteStretch);
  int calls = 0;
  // The second write fails with ENOSPC. With three stretches of content, one success comes before
  // the failure and one stretch is left that must not be attempted as if nothing had happened.
  testing_support::FailingCall failing(testing_support::FailingCall::Rule{platform::Call::WRITE, "", 2, ENOSPC});
  EXPECT_EQ(outcome(storage::write_new_file(dir / "update.zip", content, [&](auto) { ++calls; })),
            text(Code::WRITE_FAILED));
  EXPECT_TRUE(failing.fired());
  EXPECT_EQ(calls, 1);  // the stretch that failed was never reported as written
}

// ---- sync_directory ------------------------------------------------------------------------------

TEST(SyncDirectory, Table) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "work").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {dir / "work", "ok"},
      {dir / "link", "ok"},  // links are followed
      {dir / "missing", text(Code::SYNC_FAILED)},
      {dir / "fifo", text(Code::SYNC_FAILED)},  // and the open does not wait for a writer
      {dir / "work" + std::string("\0x", 2), text(Code::SYNC_FAILED)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(outcome(storage::sync_directory(row.path)), row.expected);
  }
}

// ---- sync_tree -----------------------------------------------------------------------------------

TEST(SyncTree, ReachesEveryDirectoryAndOnRequestEveryFileNeverThroughALink) {
  TempDir dir;
  // Recorded paths are compared as exact strings, so links in the temporary directory's own path
  // are resolved first.
  const std::string root = std::filesystem::canonical(dir.path()).string() + "/tree";
  const std::string outside = std::filesystem::canonical(dir.path()).string() + "/outside";
  for (const std::string& d : {root, root + "/a", root + "/a/b", outside}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  write_file(root + "/top.txt", "top");
  write_file(root + "/a/b/deep.txt", "deep");
  write_file(outside + "/elsewhere.txt", "not ours");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/elsewhere.txt").c_str(), (root + "/file-link").c_str()), 0);

  const std::vector<std::string> directories = {root, root + "/a", root + "/a/b"};
  const std::vector<std::string> files = {root + "/top.txt", root + "/a/b/deep.txt"};
  for (const auto what : {storage::TreeSync::DIRECTORIES, storage::TreeSync::DIRECTORIES_AND_FILES}) {
    SCOPED_TRACE(static_cast<int>(what));
    // Created anew in each pass, so the calls recorded for one mode do not count towards the
    // other.
    testing_support::FailingCall calls;  // records only
    EXPECT_EQ(outcome(storage::sync_tree(root, what)), "ok");
    std::vector<std::string> synced;
    for (const auto& call : calls.seen()) {
      if (call.call == platform::Call::FULL_SYNC) synced.push_back(call.path);
    }
    for (const auto& d : directories) EXPECT_NE(std::find(synced.begin(), synced.end(), d), synced.end()) << d;
    for (const auto& f : files) {
      const bool expected = what == storage::TreeSync::DIRECTORIES_AND_FILES;
      // Files must be synced in the second mode and must not be in the first, so this checks both
      // directions. Neither the order of the syncs nor repeated ones are checked.
      EXPECT_EQ(std::find(synced.begin(), synced.end(), f) != synced.end(), expected) << f;
    }
    for (const auto& path : synced) EXPECT_FALSE(path.starts_with(outside)) << path;
  }
}

TEST(SyncTree, FailuresAreSyncFailed) {
  TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  write_file(root + "/sub/file", "x");
  EXPECT_THAT(storage::sync_tree(dir / "missing", storage::TreeSync::DIRECTORIES), FailsWith(Code::SYNC_FAILED));
  // The tree has three entries to sync: the root, `sub` and `file`. Each occurrence makes a
  // different one fail, and `fired` confirms that the walk got as far as that call.
  for (int occurrence : {1, 2, 3}) {
    SCOPED_TRACE(occurrence);
    testing_support::FailingCall failing(
        testing_support::FailingCall::Rule{platform::Call::FULL_SYNC, "", occurrence, EIO});
    EXPECT_THAT(storage::sync_tree(root, storage::TreeSync::DIRECTORIES_AND_FILES), FailsWith(Code::SYNC_FAILED));
    EXPECT_TRUE(failing.fired());
  }
}

// ---- barrier and write_out_tree ------------------------------------------------------------------

TEST(Barrier, FailuresAreSyncFailed) {
  TempDir dir;
  EXPECT_EQ(outcome(storage::barrier(dir.path())), "ok");
  EXPECT_EQ(outcome(storage::barrier(dir / "missing")), text(Code::SYNC_FAILED));
  // Installed only after the two real calls above, so occurrence 1 is the barrier call that
  // follows.
  testing_support::FailingCall failing(testing_support::FailingCall::Rule{platform::Call::BARRIER, "", 1, EIO});
  EXPECT_EQ(outcome(storage::barrier(dir.path())), text(Code::SYNC_FAILED));
  EXPECT_TRUE(failing.fired());
}

TEST(WriteOutTree, WritesOutEveryFileNeverThroughALinkThenOneBarrier) {
  TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string() + "/tree";
  const std::string outside = std::filesystem::canonical(dir.path()).string() + "/outside";
  for (const std::string& d : {root, root + "/a", root + "/a/b", outside}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  write_file(root + "/top.txt", "top");
  write_file(root + "/a/b/deep.txt", "deep");
  write_file(outside + "/elsewhere.txt", "not ours");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/elsewhere.txt").c_str(), (root + "/file-link").c_str()), 0);

  testing_support::FailingCall calls;  // records only
  EXPECT_EQ(outcome(storage::write_out_tree(root)), "ok");
  std::vector<std::string> written_out;
  std::vector<std::string> barriers;
  for (const auto& call : calls.seen()) {
    // No file gets a full sync of its own: durability rests on the single barrier that comes after
    // all the write-outs.
    EXPECT_NE(call.call, platform::Call::FULL_SYNC) << call.path;
    if (call.call == platform::Call::WRITE_OUT) {
      EXPECT_TRUE(barriers.empty()) << "written out after the barrier: " << call.path;
      written_out.push_back(call.path);
    }
    if (call.call == platform::Call::BARRIER) barriers.push_back(call.path);
  }
  // The order of the walk is not part of the contract, so the list is sorted before it is
  // compared. Exact equality then also rules out duplicates, directories and anything reached
  // through a link.
  std::sort(written_out.begin(), written_out.end());
  EXPECT_EQ(written_out, (std::vector<std::string>{root + "/a/b/deep.txt", root + "/top.txt"}));
  EXPECT_EQ(barriers, std::vector<std::string>{root});
}

TEST(WriteOutTree, FailuresAreSyncFailed) {
  TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  write_file(root + "/sub/file", "x");
  // A second file is needed so that the rule for the second WRITE_OUT has a call to hit.
  write_file(root + "/other", "y");
  EXPECT_THAT(storage::write_out_tree(dir / "missing"), FailsWith(Code::SYNC_FAILED));
  const std::vector<testing_support::FailingCall::Rule> rules = {
      {platform::Call::WRITE_OUT, "", 1, EIO},
      {platform::Call::WRITE_OUT, "", 2, EIO},
      {platform::Call::OPEN, "/sub/file", 1, EACCES},
      {platform::Call::BARRIER, "", 1, EIO},
  };
  for (const auto& rule : rules) {
    // The two WRITE_OUT rules differ only in occurrence, so it is added to the label: a call
    // numbered 3 would give 31 and 32.
    SCOPED_TRACE(static_cast<int>(rule.call) * 10 + rule.occurrence);
    testing_support::FailingCall failing(rule);
    EXPECT_THAT(storage::write_out_tree(root), FailsWith(Code::SYNC_FAILED));
    EXPECT_TRUE(failing.fired());
    // In the remaining case the barrier itself is the failing call, so it is bound to be seen. In
    // the others, a barrier would vouch for data that was not fully written out.
    if (rule.call != platform::Call::BARRIER) {
      EXPECT_FALSE(failing.saw(platform::Call::BARRIER)) << "no barrier after a failure";
    }
  }
}

// ---- require_real_directory ----------------------------------------------------------------------

TEST(RequireRealDirectory, Table) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "work").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  write_file(dir / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    std::string expected;
  };
  // PATH_LINK covers anything that exists but is not a directory itself, DIRECTORY_UNAVAILABLE
  // what cannot be examined. The dangling link falls in the first group, so the link is inspected
  // and not its target.
  const std::vector<Row> rows = {
      {dir / "work", "ok"},
      {dir / "work/", "ok"},
      {dir / "link", text(Code::PATH_LINK)},
      {dir / "dangling", text(Code::PATH_LINK)},
      {dir / "file", text(Code::PATH_LINK)},
      {dir / "fifo", text(Code::PATH_LINK)},
      {dir / "missing", text(Code::DIRECTORY_UNAVAILABLE)},
      {dir / "file/below", text(Code::DIRECTORY_UNAVAILABLE)},
      {"", text(Code::DIRECTORY_UNAVAILABLE)},
      {dir / "missing" + std::string("\0x", 2), text(Code::DIRECTORY_UNAVAILABLE)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(outcome(storage::require_real_directory(row.path)), row.expected);
  }
}

// ---- descriptors ---------------------------------------------------------------------------------

TEST(StorageGuards, LeaveNoDescriptorOpenOnFailure) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "existing", "x");
  // Held for the whole test so that the next attempt on it is refused. Its descriptor is open
  // before the first count and therefore part of both.
  auto held = storage::lock(dir / "lock");
  ASSERT_TRUE(held);
  const std::size_t before = open_descriptors();
  EXPECT_EQ(outcome(storage::lock(dir / "lock")), text(Code::ALREADY_RUNNING));
  EXPECT_EQ(outcome(storage::lock(dir / "fifo")), text(Code::PATH_LINK));
  EXPECT_EQ(outcome(storage::lock("/dev/null")), text(Code::PATH_LINK));
  EXPECT_EQ(outcome(storage::write_new_file(dir / "existing", "y")), text(Code::WRITE_FAILED));
  EXPECT_EQ(outcome(storage::sync_directory(dir / "fifo")), text(Code::SYNC_FAILED));
  EXPECT_EQ(outcome(storage::sync_directory(dir.path())), "ok");
  EXPECT_EQ(outcome(storage::write_new_file(dir / "new", "y")), "ok");
  // The calls above mix failures after a successful open, failures of the open itself and two
  // successes. Results are discarded at once, so any descriptor still open would raise the count.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace updates
