// The platform layer's file calls: NUL refusal, exclusive and no-follow opens, status without following,
// tree walks and removal at any depth with few descriptors, the write-out and the barrier, and the
// observer seam.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/beneath.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/seam.h"
#include "support/support.h"

namespace {

using platform::FileType;
using platform::Follow;
using platform::Open;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Files, APathHoldingANulIsRefusedByEveryCall) {
  TempDir dir;
  // The file carries the name up to the NUL, so a call that handed the path on as a C string would
  // act on it: open_file would succeed and remove_file would delete it.
  write_file(dir / "a", "x");
  // The length of 3 keeps the NUL and the "b" in the string; built from the bare literal it would
  // end after "a" and be an ordinary path.
  const std::string with_nul = dir / std::string("a\0b", 3);
  EXPECT_EQ(platform::open_file(with_nul, Open::READ).error().number, EINVAL);
  EXPECT_EQ(platform::status(with_nul, Follow::NO).error().number, EINVAL);
  EXPECT_EQ(platform::remove_file(with_nul).error().number, EINVAL);
  // The source exists and is well formed, so EINVAL here can only come from the destination.
  EXPECT_EQ(platform::rename_entry(dir / "a", with_nul).error().number, EINVAL);
  EXPECT_EQ(platform::make_directory(with_nul, 0700).error().number, EINVAL);
  EXPECT_EQ(platform::real_path(with_nul).error().number, EINVAL);
  EXPECT_TRUE(testing_support::exists(dir / "a"));  // the shorter path was never touched
}

TEST(Files, ExclusiveCreationAndNoFollowRefuseWhatIsThere) {
  TempDir dir;
  write_file(dir / "target", "secret");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // Exclusive creation judges the name itself, so a link there counts as taken wherever it leads.
  // Followed, this open would have reached `target` for writing.
  auto exclusive = platform::open_file(dir / "link", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0600);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(exclusive.error().already_exists());
  // Only the failure is checked: the error number for a refused final link is not the same on
  // every system.
  EXPECT_FALSE(platform::open_file(dir / "link", Open::READ | Open::NO_FOLLOW));
  EXPECT_EQ(testing_support::read_file(dir / "target"), "secret");

  auto st = platform::status(dir / "link", Follow::NO);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::SYMLINK);
  // The same path gave SYMLINK above and gives REGULAR here; only the Follow argument differs.
  EXPECT_EQ(platform::status(dir / "link", Follow::YES)->type, FileType::REGULAR);
  EXPECT_EQ(platform::read_link(dir / "link").value(), dir / "target");
  EXPECT_TRUE(platform::status(dir / "missing", Follow::NO).error().not_found());
}

TEST(Files, HardLinkNeverReplacesAnExistingName) {
  TempDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "journal", "old");
  // The second path is the name to be made. A rename would have replaced "old" with "new"; a link
  // fails when the name is taken, which is what protects a journal already there.
  EXPECT_TRUE(platform::hard_link(dir / "new", dir / "journal").error().already_exists());
  EXPECT_EQ(testing_support::read_file(dir / "journal"), "old");
}

// A chain of directories deeper than a small descriptor limit, with a file and a link at every level.
void build_deep_tree(const std::string& root, int depth) {
  std::string current = root;
  for (int i = 0; i < depth; ++i) {
    // Each level adds two characters, so 300 levels lengthen the path by 600, still short enough
    // to hand whole to mkdir and symlink.
    current += "/d";
    // A failed ASSERT returns from this helper alone; the calling test carries on with whatever
    // depth was reached.
    ASSERT_EQ(::mkdir(current.c_str(), 0755), 0);
    write_file(current + "/f", "x");
    ASSERT_EQ(::symlink("/", (current + "/escape").c_str()), 0);
  }
}

TEST(Directory, RemovesATreeDeeperThanTheDescriptorLimit) {
  TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // 300 levels against 64 descriptors: a removal that kept one open per level would run out less
  // than a quarter of the way down.
  build_deep_tree(root, 300);

  // Fork so the lowered limit does not reach the rest of the test binary.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit low{64, 64};
    // The exit status tells the parent what happened: 2 when the limit could not be lowered, 1
    // when the removal failed, 0 when it worked. _exit runs no destructors, so the child's copy of
    // `dir` does nothing to the directory the parent still uses.
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    _exit(platform::remove_tree(root) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child ended by a signal has to stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(testing_support::exists(root));
  EXPECT_TRUE(testing_support::exists("/"));  // the links were removed, never followed
}

TEST(Directory, RemovingALinkRemovesTheLinkOnly) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0755), 0);
  write_file(dir / "kept/file", "x");
  ASSERT_EQ(::symlink((dir / "kept").c_str(), (dir / "link").c_str()), 0);
  // The link leads to a directory with content, so a removal that resolved its starting path would
  // empty `kept`.
  ASSERT_TRUE(platform::remove_tree(dir / "link"));
  EXPECT_FALSE(testing_support::exists(dir / "link"));
  EXPECT_TRUE(testing_support::exists(dir / "kept/file"));
}

TEST(Directory, WalkListsParentsBeforeChildrenAndNeverEntersLinks) {
  TempDir dir;
  write_file(dir / "a/b/c", "x");
  write_file(dir / "a/file", "x");
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "a/loop").c_str()), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(platform::walk_tree(dir.path(), [&](const std::string& relative, FileType type,
                                                  const platform::HeldDirectory& /*root*/) {
    seen.push_back(relative + (type == FileType::SYMLINK ? "@" : ""));
    return platform::Visit::DESCEND;
  }));
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/file", "a/loop@"}));
  const auto position = [&](const std::string& name) { return std::find(seen.begin(), seen.end(), name) - seen.begin(); };
  EXPECT_LT(position("a"), position("a/b"));
  EXPECT_LT(position("a/b"), position("a/b/c"));
}

// Fails the n-th call of one kind and records every call of that kind.
class FailNth : public platform::Observer {
 public:
  FailNth(platform::Call call, int n, int error) : call_(call), n_(n), error_(error) {}
  std::optional<int> before(const platform::CallInfo& info) override {
    // Calls of other kinds go through, neither counted nor recorded, so n refers to the chosen
    // kind alone.
    if (info.call != call_) return std::nullopt;
    // Recorded before the answer is chosen, so the failed call's path is in the list too.
    paths_.emplace_back(info.path);
    // The count is raised before the comparison, so n starts at 1. With n = 2 the first call gives
    // 1 and goes ahead, the second gives 2 and fails, and a third would go ahead again.
    return ++count_ == n_ ? std::optional<int>(error_) : std::nullopt;
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  platform::Call call_;
  int n_;
  int error_;
  int count_ = 0;
  std::vector<std::string> paths_;
};

TEST(Seam, AnObserverSeesAndFailsCallsWhichThenDoNothing) {
  TempDir dir;
  write_file(dir / "a", "a");
  FailNth observer(platform::Call::RENAME, 2, EXDEV);
  platform::set_observer(&observer);
  const auto first = platform::rename_entry(dir / "a", dir / "b");
  const auto second = platform::rename_entry(dir / "b", dir / "c");
  // Unhooked before the checks, so the platform layer holds no pointer to this local object once
  // the test ends, even when an ASSERT leaves early.
  platform::set_observer(nullptr);
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().number, EXDEV);
  // `b` is there because the first rename happened; that it stayed, with no `c`, shows the second
  // never reached the file system.
  EXPECT_TRUE(testing_support::exists(dir / "b"));
  EXPECT_FALSE(testing_support::exists(dir / "c"));
  // For a rename the observer is given the source path, not the destination.
  EXPECT_EQ(observer.paths(), (std::vector<std::string>{dir / "a", dir / "b"}));
}

// Records the calls of one kind and answers each with `answer`.
class Answer final : public platform::Observer {
 public:
  Answer(platform::Call call, std::optional<int> answer) : call_(call), answer_(answer) {
    // The object's own address is registered, so it has to stay where it was built; the tests keep
    // it as a local whose scope is the stretch observed.
    platform::set_observer(this);
  }
  // Clears the hook instead of restoring an earlier observer, so two of these must not overlap.
  // The tests end one scope before they build the next.
  ~Answer() override { platform::set_observer(nullptr); }
  std::optional<int> before(const platform::CallInfo& info) override {
    if (info.call != call_) return std::nullopt;
    // The path is copied into a string of its own because the tests read it after the call has
    // returned.
    seen_.push_back({std::string(info.path), info.fd});
    return answer_;
  }
  void after(const platform::CallInfo& info, int error) override {
    // Holds one result per call that really ran, 0 for success. A call answered with an error or
    // kSkipCall adds nothing, which is how the tests tell "failed" from "did not happen".
    if (info.call == call_) reported_.push_back(error);
  }
  struct Seen {
    std::string path;
    int fd;
  };
  std::vector<Seen> seen_;
  std::vector<int> reported_;

 private:
  platform::Call call_;
  // nullopt lets the call run, an error number fails it without running it, and
  // platform::kSkipCall reports success without running it.
  std::optional<int> answer_;
};

TEST(WriteOut, StartsTheWriteOfAnOpenFileAndIsSeenOnItsDescriptor) {
  TempDir dir;
  auto fd = platform::open_file(dir / "f", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(platform::write_all(fd->get(), std::string(100000, 'x')));
  {
    // The inner block confines the observer to the one write_out; it is gone before the file is
    // closed and read back.
    Answer seen(platform::Call::WRITE_OUT, std::nullopt);
    EXPECT_TRUE(platform::write_out(fd->get()));
    ASSERT_EQ(seen.seen_.size(), 1u);
    EXPECT_EQ(seen.seen_[0].fd, fd->get());
    EXPECT_EQ(seen.reported_, std::vector<int>{0});
  }
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(testing_support::read_file(dir / "f"), std::string(100000, 'x'));  // only started, nothing changed
  // With no observer set, the bad descriptor gets through to the real call and comes back as
  // EBADF.
  EXPECT_EQ(platform::write_out(-1).error().number, EBADF);
}

TEST(WriteOut, AnObserverFailsItOrSkipsIt) {
  TempDir dir;
  auto fd = platform::open_file(dir / "f", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0600);
  ASSERT_TRUE(fd);
  {
    Answer failing(platform::Call::WRITE_OUT, EIO);
    // The descriptor is valid and open, so EIO can only be the observer's answer.
    EXPECT_EQ(platform::write_out(fd->get()).error().number, EIO);
    EXPECT_TRUE(failing.reported_.empty());  // it did not happen
  }
  Answer skipping(platform::Call::WRITE_OUT, platform::kSkipCall);
  EXPECT_TRUE(platform::write_out(-1));  // skipped: not even the bad descriptor is noticed
  EXPECT_TRUE(skipping.reported_.empty());
}

TEST(Barrier, TakesAnyEntryOfTheFileSystemAndFailsWhereNothingOpens) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  write_file(dir / "d/file", "x");
  ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct Row {
    std::string path;
    int error;  // 0: it succeeds
  };
  const std::vector<Row> rows = {
      {dir / "d", 0},
      {dir / "d/file", 0},
      {dir / "link", 0},  // followed
      {dir / "fifo", 0},  // opened without waiting for a writer: it never hangs
      {dir / "missing", ENOENT},
      {dir / "dangling", ENOENT},
      {dir / std::string("d\0x", 3), EINVAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // A fresh observer for each row, so the counts below start from zero and the previous row's
    // hook is already cleared.
    Answer seen(platform::Call::BARRIER, std::nullopt);
    const auto done = platform::barrier(row.path);
    // Success is mapped to 0 so that one comparison covers both kinds of row and a mismatch prints
    // the actual error number.
    EXPECT_EQ(done ? 0 : done.error().number, row.error);
    // The path with a NUL is turned away before the observer is asked. `d` exists, so a path cut
    // at the NUL would have succeeded instead.
    if (row.error == EINVAL) {
      EXPECT_TRUE(seen.seen_.empty());  // refused before anything
    } else {
      ASSERT_EQ(seen.seen_.size(), 1u);
      EXPECT_EQ(seen.seen_[0].path, row.path);
      // A missing path still counts as a call that ran: the observer is asked first, the open
      // fails, and ENOENT is reported to after().
      EXPECT_EQ(seen.reported_, std::vector<int>{row.error});
    }
  }
}

TEST(Barrier, AnObserverFailsItOrSkipsIt) {
  TempDir dir;
  {
    Answer failing(platform::Call::BARRIER, EIO);
    // The directory exists and would pass, so the error is the observer's.
    EXPECT_EQ(platform::barrier(dir.path()).error().number, EIO);
    EXPECT_TRUE(failing.reported_.empty());
  }
  Answer skipping(platform::Call::BARRIER, platform::kSkipCall);
  EXPECT_TRUE(platform::barrier(dir / "missing"));  // skipped: the path is not even opened
  EXPECT_TRUE(skipping.reported_.empty());
}

// ---- Opening below a held directory -------------------------------------------------------------

// A root with a file, a directory chain, a named pipe, and links at every depth; beside it, a file the
// links would lead to.
class Beneath : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from `dir`, so it has to be declared after it: members are initialised in the order of
  // declaration.
  const std::string root = dir / "root";

  void SetUp() override {
    write_file(dir / "outside", "outside");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    write_file(root + "/top", "top");
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/dir").c_str(), 0755), 0);
    write_file(root + "/a/b/file", "file");
    ASSERT_EQ(::mkfifo((root + "/a/b/fifo").c_str(), 0600), 0);
    // A relative target is resolved from the directory the link lies in, so this one and the next
    // two lead to real entries inside the root. A refusal of them is about the link, not about
    // where it ends.
    ASSERT_EQ(::symlink("a", (root + "/to-a").c_str()), 0);               // a directory, first component
    ASSERT_EQ(::symlink("b", (root + "/a/to-b").c_str()), 0);             // a directory, middle component
    ASSERT_EQ(::symlink("b/file", (root + "/a/to-file").c_str()), 0);     // a file, last component
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  }

  platform::HeldDirectory held() {
    // Follow::NO matches a root that is a real directory. A failure is recorded with EXPECT, since
    // ASSERT cannot be used in a function returning a value, and an empty HeldDirectory is
    // returned in place of the absent result.
    auto held = platform::hold_directory(root, Follow::NO);
    EXPECT_TRUE(held);
    return held ? std::move(*held) : platform::HeldDirectory{};
  }
};

TEST_F(Beneath, OpensThroughNoLinkAndNeverLeavesTheDirectory) {
  // One held directory serves all the rows, and they do not disturb each other: each row that asks
  // for creation is one that must fail.
  const platform::HeldDirectory at = held();
  struct Row {
    std::string relative;
    Open how;
    int error;  // 0: it opens
  };
  // NON_BLOCK is what lets the named pipe be opened for reading with no writer at the other end.
  const Open read = Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK;
  const std::vector<Row> rows = {
      {"top", read, 0},
      {"a/b/file", read, 0},
      {"a/b/fifo", read, 0},                         // no writer needed: it never hangs
      {"a/dir", Open::READ | Open::DIRECTORY, 0},
      {"to-a/b/file", read, ELOOP},                  // a link as the first component
      {"a/to-b/file", read, ELOOP},                  // in the middle
      {"a/to-file", read, ELOOP},                    // the last
      {"a/to-file", Open::READ, ELOOP},              // the last, even where a final link would be followed
      {"to-a", Open::READ | Open::DIRECTORY, ELOOP},
      {"out", Open::READ, ELOOP},
      {"dangling", Open::READ, ELOOP},
      {"to-a/new", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, ELOOP},
      {"../outside", Open::READ, EXDEV},
      {"a/../top", Open::READ, EXDEV},               // refused, not resolved, though it stays inside
      {"..", Open::READ | Open::DIRECTORY, EXDEV},
      {dir / "outside", Open::READ, EXDEV},          // absolute
      {"missing", Open::READ, ENOENT},
      {"a/missing/file", Open::READ, ENOENT},
      {"a/missing/new", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, ENOENT},
      {"top/x", Open::READ, ENOTDIR},
      {"top", Open::READ | Open::DIRECTORY, ENOTDIR},
      {"a/dir", Open::WRITE, EISDIR},
      {"a/b/file", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, EEXIST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    // The mode is passed for every row but matters only to an open that creates something.
    const auto opened = platform::open_beneath(at, row.relative, row.how, 0600);
    EXPECT_EQ(opened ? 0 : opened.error().number, row.error);
    if (!opened && row.error == ELOOP) {
      // ELOOP alone is what the system reports; through_link must recognise it as a refused link
      // at any position in the path.
      EXPECT_TRUE(platform::through_link(opened.error()));
    }
  }
  // Had "to-a/new" been followed through the link, the file would have appeared here.
  EXPECT_FALSE(testing_support::exists(root + "/a/new"));
  EXPECT_EQ(testing_support::read_file(dir / "outside"), "outside");
}

TEST_F(Beneath, CreatesAndReadsWhatItOpens) {
  const platform::HeldDirectory at = held();
  auto created = platform::open_beneath(at, "a/b/new", Open::WRITE | Open::CREATE | Open::EXCLUSIVE | Open::NO_FOLLOW,
                                        0600);
  ASSERT_TRUE(created);
  ASSERT_TRUE(platform::write_all(created->get(), "new"));
  ASSERT_TRUE(created->close());
  EXPECT_EQ(testing_support::read_file(root + "/a/b/new"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/a/b/new").c_str(), &st), 0);
  // A umask can only take bits away, and the usual ones leave the owner's alone, so 0600 arrives
  // unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary result lives to the end of the full expression, so its descriptor is still open
  // when fcntl asks. Close-on-exec keeps it out of programs this process starts.
  EXPECT_NE(::fcntl(platform::open_beneath(at, "a/b/new", Open::READ)->get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Held, the directory is what the names are taken from: renamed, and its path and a directory on the
// way swapped for links meanwhile, nothing below it is reached through them.
TEST_F(Beneath, ASwapMeanwhileIsRefusedOrChangesNothing) {
  const platform::HeldDirectory at = held();
  ASSERT_EQ(::rename((root + "/a/b").c_str(), (root + "/a/b.moved").c_str()), 0);
  ASSERT_EQ(::symlink("b.moved", (root + "/a/b").c_str()), 0);
  // The link leads to the very directory that bore the name before, yet it is refused: what counts
  // is that a link is on the way, not where it ends.
  EXPECT_TRUE(platform::through_link(platform::open_beneath(at, "a/b/file", Open::READ).error()));
  EXPECT_TRUE(platform::open_beneath(at, "a/b.moved/file", Open::READ));

  ASSERT_EQ(::rename(root.c_str(), (dir / "root.moved").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
  write_file(dir / "other/top", "other");
  // From here the root's old path leads to `other`, whose `top` reads "other". An open that went
  // by the path again would return that text.
  ASSERT_EQ(::symlink((dir / "other").c_str(), root.c_str()), 0);
  auto top = platform::open_beneath(at, "top", Open::READ);
  ASSERT_TRUE(top);
  EXPECT_EQ(platform::read_up_to(top->get(), 100).value(), "top");  // from the directory held
}

TEST_F(Beneath, TheObserverSeesTheWholePathAndMayFailIt) {
  const platform::HeldDirectory at = held();
  {
    Answer seen(platform::Call::OPEN, std::nullopt);
    auto opened = platform::open_beneath(at, "a/b/file", Open::READ);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(platform::open_beneath(at, "to-a/b/file", Open::READ));
    // The refused open is recorded as well, since the observer is asked before the path is tried.
    ASSERT_EQ(seen.seen_.size(), 2u);
    EXPECT_EQ(seen.seen_[0].path, root + "/a/b/file");  // as if opened by that path
    EXPECT_EQ(seen.seen_[0].fd, -1);
    EXPECT_EQ(seen.seen_[1].path, root + "/to-a/b/file");
    EXPECT_EQ(seen.reported_, (std::vector<int>{0, ELOOP}));
  }
  {
    Answer failing(platform::Call::OPEN, EACCES);
    auto created = platform::open_beneath(at, "a/new", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0600);
    EXPECT_EQ(created.error().number, EACCES);
    EXPECT_TRUE(failing.reported_.empty());  // it did not happen
    EXPECT_FALSE(testing_support::exists(root + "/a/new"));
    // A failure made up by the observer is remembered like a real one, under the full path rather
    // than the relative name.
    EXPECT_EQ(platform::last_failed_call()->path, root + "/a/new");
  }
  {
    Answer seen(platform::Call::OPEN, std::nullopt);
    EXPECT_EQ(platform::open_beneath(at, std::string("a\0b", 3), Open::READ).error().number, EINVAL);
    EXPECT_TRUE(seen.seen_.empty());  // refused before anything
  }
}

TEST_F(Beneath, HoldingTheDirectory) {
  ASSERT_EQ(::symlink(root.c_str(), (dir / "root-link").c_str()), 0);
  EXPECT_TRUE(platform::hold_directory(dir / "root-link", Follow::YES));
  EXPECT_FALSE(platform::hold_directory(dir / "root-link", Follow::NO));  // ENOTDIR here, ELOOP elsewhere
  EXPECT_TRUE(platform::hold_directory(dir / "missing", Follow::NO).error().not_found());
  // A regular file is refused at the time of holding, so a held directory never turns out later to
  // be something else.
  EXPECT_EQ(platform::hold_directory(root + "/top", Follow::NO).error().number, ENOTDIR);
  EXPECT_EQ(platform::hold_directory(root + "/a/b/fifo", Follow::NO).error().number, ENOTDIR);  // never hangs
  // One that could not be held fails every open below it.
  const platform::HeldDirectory none{{}, root};
  EXPECT_TRUE(platform::open_beneath(none, "top", Open::READ).error().bad_descriptor());
}

// Directories and links are made below the held directory as files are opened there: through no link in
// any component, never outside it; a directory comes back opened, so its mode is set through it.
TEST_F(Beneath, MakesDirectoriesAndLinksThroughNoLink) {
  const platform::HeldDirectory at = held();
  struct Row {
    std::string relative;
    int error;  // 0: it is made
  };
  const std::vector<Row> rows = {
      {"new", 0},
      {"a/b/new", 0},
      {"to-a/new", ELOOP},       // a link as the first component
      {"a/to-b/new", ELOOP},     // in the middle
      {"out/new", ELOOP},        // a link leading outside
      {"a/to-file", EEXIST},     // the name is taken, by a link: it is neither followed nor replaced
      {"top", EEXIST},
      {"../made", EXDEV},
      {"a/../made", EXDEV},
      {dir / "made", EXDEV},     // absolute
      {"missing/new", ENOENT},   // never recursive
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    {
      const mode_t saved = ::umask(0);
      auto made = platform::make_directory_beneath(at, row.relative, 0700);
      ::umask(saved);
      EXPECT_EQ(made ? 0 : made.error().number, row.error);
      if (made) {
        ASSERT_TRUE(platform::change_mode(made->get(), 0755));
        struct stat st {};
        ASSERT_EQ(::lstat((root + "/" + row.relative).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "set through the descriptor returned";
        EXPECT_NE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(::rmdir((root + "/" + row.relative).c_str()), 0);
      }
    }
    auto linked = platform::make_symlink_beneath(at, row.relative, "A/target");
    EXPECT_EQ(linked ? 0 : linked.error().number, row.error);
    if (linked) {
      EXPECT_EQ(platform::read_link(root + "/" + row.relative).value_or(""), "A/target");
      ASSERT_EQ(::unlink((root + "/" + row.relative).c_str()), 0);
    }
  }
  EXPECT_FALSE(testing_support::exists(dir / "made"));
  EXPECT_FALSE(testing_support::exists(root + "/a/b/new"));
  EXPECT_FALSE(testing_support::exists(root + "/a/b/new"));
  EXPECT_EQ(testing_support::read_file(dir / "outside"), "outside");
}

TEST_F(Beneath, TheObserverSeesTheWholePathOfWhatIsMade) {
  const platform::HeldDirectory at = held();
  {
    Answer seen(platform::Call::MAKE_DIRECTORY, std::nullopt);
    ASSERT_TRUE(platform::make_directory_beneath(at, "a/made", 0755));
    EXPECT_FALSE(platform::make_directory_beneath(at, "to-a/made", 0755));
    ASSERT_EQ(seen.seen_.size(), 1u);  // the second was refused where its parent was opened
    EXPECT_EQ(seen.seen_[0].path, root + "/a/made");
    EXPECT_EQ(seen.seen_[0].fd, -1);
  }
  {
    Answer failing(platform::Call::MAKE_SYMLINK, EIO);
    EXPECT_EQ(platform::make_symlink_beneath(at, "a/link", "x").error().number, EIO);
    EXPECT_FALSE(testing_support::exists(root + "/a/link"));
    ASSERT_EQ(failing.seen_.size(), 1u);
    EXPECT_EQ(failing.seen_[0].path, root + "/a/link");
    EXPECT_EQ(platform::last_failed_call()->path, root + "/a/link");
  }
}

// A link is read below the held directory as files are opened there: its content as it stands, the link
// itself never followed, its parent reached through no link, never outside.
TEST_F(Beneath, ReadsALinkThroughNoLink) {
  const platform::HeldDirectory at = held();
  struct Row {
    std::string relative;
    std::string content;  // when it reads
    int error;            // 0: it reads
  };
  const std::vector<Row> rows = {
      {"a/to-file", "b/file", 0},
      {"a/to-b", "b", 0},                 // a link to a directory, read, not entered
      {"out", dir / "outside", 0},  // directly inside, leading outside: read, not followed
      {"dangling", "nowhere", 0},
      {"to-a/to-file", "", ELOOP},        // a link as the first component
      {"a/to-b/x", "", ELOOP},            // in the middle
      {"top", "", EINVAL},                // no link
      {"a/b", "", EINVAL},
      {"missing", "", ENOENT},
      {"a/missing/link", "", ENOENT},
      {"top/x", "", ENOTDIR},
      {"../outside", "", EXDEV},
      {"a/../out", "", EXDEV},
      {dir / "outside", "", EXDEV},       // absolute
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    const auto read = platform::read_link_beneath(at, row.relative);
    EXPECT_EQ(read ? 0 : read.error().number, row.error);
    if (read) {
      EXPECT_EQ(*read, row.content);
    } else if (row.error == ELOOP) {
      EXPECT_TRUE(platform::through_link(read.error()));
    }
  }
  // A content longer than the first buffer comes whole.
  const std::string long_content(1000, 'x');
  ASSERT_EQ(::symlink(long_content.c_str(), (root + "/a/long").c_str()), 0);
  EXPECT_EQ(platform::read_link_beneath(at, "a/long").value_or(""), long_content);
}

// Held, the directory is what the link is read from: its parent swapped for a link to a directory
// holding a link of the same name fails the read instead of handing over the other link's content.
TEST_F(Beneath, ALinkIsNeverReadThroughADirectorySwappedForALink) {
  const platform::HeldDirectory at = held();
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("elsewhere-content", (dir / "elsewhere/to-file").c_str()), 0);
  ASSERT_EQ(::rename((root + "/a").c_str(), (root + "/a.moved").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/a").c_str()), 0);
  ASSERT_EQ(platform::read_link(root + "/a/to-file").value_or(""), "elsewhere-content");  // by path: led away
  const auto read = platform::read_link_beneath(at, "a/to-file");
  ASSERT_FALSE(read);
  EXPECT_TRUE(platform::through_link(read.error()));

  Answer failing(platform::Call::READ_LINK, EIO);
  EXPECT_EQ(platform::read_link_beneath(at, "a.moved/to-file").error().number, EIO);
  ASSERT_EQ(failing.seen_.size(), 1u);
  EXPECT_EQ(failing.seen_[0].path, root + "/a.moved/to-file");  // the whole path, as if read by it
  EXPECT_EQ(platform::last_failed_call()->path, root + "/a.moved/to-file");
}

// A walk enters each directory from the root it holds, through no link: a directory swapped for a link
// to somewhere else while the walk goes on fails it instead of leading it there.
TEST_F(Beneath, AWalkIsNeverLedOutsideByADirectorySwappedForALink) {
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  write_file(dir / "elsewhere/secret", "secret");
  std::vector<std::string> seen;
  bool swapped = false;
  auto walked = platform::walk_tree(root, [&](const std::string& relative, FileType type,
                                              const platform::HeldDirectory& /*root*/) {
    seen.push_back(relative);
    if (relative == "a" && type == FileType::DIRECTORY && !swapped) {
      // Listed as a directory, entered later: swapped meanwhile.
      swapped = ::rename((root + "/a").c_str(), (dir / "a.moved").c_str()) == 0 &&
                ::symlink((dir / "elsewhere").c_str(), (root + "/a").c_str()) == 0;
    }
    return platform::Visit::DESCEND;
  });
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(walked);
  EXPECT_TRUE(platform::through_link(walked.error()));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "a/secret"), 0);
}

}  // namespace
