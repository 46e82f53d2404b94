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
  write_file(dir / "a", "x");
  const std::string with_nul = dir / std::string("a\0b", 3);
  EXPECT_EQ(platform::open_file(with_nul, Open::READ).error().number, EINVAL);
  EXPECT_EQ(platform::status(with_nul, Follow::NO).error().number, EINVAL);
  EXPECT_EQ(platform::remove_file(with_nul).error().number, EINVAL);
  EXPECT_EQ(platform::rename_entry(dir / "a", with_nul).error().number, EINVAL);
  EXPECT_EQ(platform::make_directory(with_nul, 0700).error().number, EINVAL);
  EXPECT_EQ(platform::real_path(with_nul).error().number, EINVAL);
  EXPECT_TRUE(testing_support::exists(dir / "a"));  // the shorter path was never touched
}

TEST(Files, ExclusiveCreationAndNoFollowRefuseWhatIsThere) {
  TempDir dir;
  write_file(dir / "target", "secret");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  auto exclusive = platform::open_file(dir / "link", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0600);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(exclusive.error().already_exists());
  EXPECT_FALSE(platform::open_file(dir / "link", Open::READ | Open::NO_FOLLOW));
  EXPECT_EQ(testing_support::read_file(dir / "target"), "secret");

  auto st = platform::status(dir / "link", Follow::NO);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::SYMLINK);
  EXPECT_EQ(platform::status(dir / "link", Follow::YES)->type, FileType::REGULAR);
  EXPECT_EQ(platform::read_link(dir / "link").value(), dir / "target");
  EXPECT_TRUE(platform::status(dir / "missing", Follow::NO).error().not_found());
}

TEST(Files, HardLinkNeverReplacesAnExistingName) {
  TempDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "journal", "old");
  EXPECT_TRUE(platform::hard_link(dir / "new", dir / "journal").error().already_exists());
  EXPECT_EQ(testing_support::read_file(dir / "journal"), "old");
}

// A chain of directories deeper than a small descriptor limit, with a file and a link at every level.
void build_deep_tree(const std::string& root, int depth) {
  std::string current = root;
  for (int i = 0; i < depth; ++i) {
    current += "/d";
    ASSERT_EQ(::mkdir(current.c_str(), 0755), 0);
    write_file(current + "/f", "x");
    ASSERT_EQ(::symlink("/", (current + "/escape").c_str()), 0);
  }
}

TEST(Directory, RemovesATreeDeeperThanTheDescriptorLimit) {
  TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  build_deep_tree(root, 300);

  // Fork so the lowered limit does not reach the rest of the test binary.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    _exit(platform::remove_tree(root) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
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
  ASSERT_TRUE(platform::walk_tree(dir.path(), [&](const std::string& relative, FileType type) {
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
    if (info.call != call_) return std::nullopt;
    paths_.emplace_back(info.path);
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
  platform::set_observer(nullptr);
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().number, EXDEV);
  EXPECT_TRUE(testing_support::exists(dir / "b"));
  EXPECT_FALSE(testing_support::exists(dir / "c"));
  EXPECT_EQ(observer.paths(), (std::vector<std::string>{dir / "a", dir / "b"}));
}

// Records the calls of one kind and answers each with `answer`.
class Answer final : public platform::Observer {
 public:
  Answer(platform::Call call, std::optional<int> answer) : call_(call), answer_(answer) {
    platform::set_observer(this);
  }
  ~Answer() override { platform::set_observer(nullptr); }
  std::optional<int> before(const platform::CallInfo& info) override {
    if (info.call != call_) return std::nullopt;
    seen_.push_back({std::string(info.path), info.fd});
    return answer_;
  }
  void after(const platform::CallInfo& info, int error) override {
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
  std::optional<int> answer_;
};

TEST(WriteOut, StartsTheWriteOfAnOpenFileAndIsSeenOnItsDescriptor) {
  TempDir dir;
  auto fd = platform::open_file(dir / "f", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(platform::write_all(fd->get(), std::string(100000, 'x')));
  {
    Answer seen(platform::Call::WRITE_OUT, std::nullopt);
    EXPECT_TRUE(platform::write_out(fd->get()));
    ASSERT_EQ(seen.seen_.size(), 1u);
    EXPECT_EQ(seen.seen_[0].fd, fd->get());
    EXPECT_EQ(seen.reported_, std::vector<int>{0});
  }
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(testing_support::read_file(dir / "f"), std::string(100000, 'x'));  // only started, nothing changed
  EXPECT_EQ(platform::write_out(-1).error().number, EBADF);
}

TEST(WriteOut, AnObserverFailsItOrSkipsIt) {
  TempDir dir;
  auto fd = platform::open_file(dir / "f", Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0600);
  ASSERT_TRUE(fd);
  {
    Answer failing(platform::Call::WRITE_OUT, EIO);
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
    Answer seen(platform::Call::BARRIER, std::nullopt);
    const auto done = platform::barrier(row.path);
    EXPECT_EQ(done ? 0 : done.error().number, row.error);
    if (row.error == EINVAL) {
      EXPECT_TRUE(seen.seen_.empty());  // refused before anything
    } else {
      ASSERT_EQ(seen.seen_.size(), 1u);
      EXPECT_EQ(seen.seen_[0].path, row.path);
      EXPECT_EQ(seen.reported_, std::vector<int>{row.error});
    }
  }
}

TEST(Barrier, AnObserverFailsItOrSkipsIt) {
  TempDir dir;
  {
    Answer failing(platform::Call::BARRIER, EIO);
    EXPECT_EQ(platform::barrier(dir.path()).error().number, EIO);
    EXPECT_TRUE(failing.reported_.empty());
  }
  Answer skipping(platform::Call::BARRIER, platform::kSkipCall);
  EXPECT_TRUE(platform::barrier(dir / "missing"));  // skipped: the path is not even opened
  EXPECT_TRUE(skipping.reported_.empty());
}

}  // namespace
