// Bundle paths and tree verification, against hostile trees built in private temporary directories.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/beneath.h"
#include "platform/seam.h"
#include "support/failing_call.h"
#include "support/outcomes.h"
#include "support/support.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/modes.h"
#include "updates/staging/paths.h"
#include "updates/staging/tree.h"

namespace updates {
namespace {

using testing_support::outcome;
using testing_support::text;

using package::Description;
using package::Directory;
using package::File;
using package::Symlink;
using testing_support::BeforeCall;
using testing_support::BeforeOpen;
using testing_support::TempDir;
using testing_support::write_file;

// Returns the digest as lower-case hex, high half of the byte first: 0xAF gives 10 and 15, hence
// "af", and SHA-256's 32 bytes give 64 characters. The case matters, because verify_tree compares
// digests as text and an upper-case copy of a right digest is a mismatch.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Counts through the Linux /proc view. The iterator itself holds a descriptor on that directory
// while it runs, so the number includes one extra; only the difference between two calls means
// anything.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}




// A bundle on disk and the description that matches it exactly; tests then break one or the other.
class Tree {
 public:
  // The bundle root sits one level below the temporary directory. This lets tests put files,
  // copies and renamed directories next to the bundle, through temp(), without the walk meeting
  // them as unexpected members.
  Tree() : root_(dir_ / "Orvandelle.app") { EXPECT_EQ(::mkdir(root_.c_str(), 0755), 0); }

  const std::string& root() const { return root_; }
  std::string at(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  Description& description() { return description_; }
  const TempDir& temp() const { return dir_; }

  // Makes one level only, so parents have to be added before their children. The order of these
  // calls is also the order of the description, which decides the failure that verify() reports
  // first.
  void directory(const std::string& path) {
    EXPECT_EQ(::mkdir(at(path).c_str(), 0755), 0) << path;
    description_.files.push_back(Directory{path});
  }
  // `mode` goes to disk and `executable` into the description, and neither is derived from the
  // other. For a tree that should pass they must agree, as 0755 with true or the defaults 0644
  // with false.
  void file(const std::string& path, std::string_view content, mode_t mode = 0644, bool executable = false) {
    write_file(at(path), content, mode);
    description_.files.push_back(
        File{.path = path, .size = content.size(), .sha256 = sha256_hex(content), .executable = executable});
  }
  // The target is stored as the same text on disk and in the description, without being resolved.
  // It may name something that does not exist yet, since symlink does not look at it.
  void link(const std::string& path, const std::string& target) {
    EXPECT_EQ(::symlink(target.c_str(), at(path).c_str()), 0) << path;
    description_.files.push_back(Symlink{path, target});
  }

  // The entry with this path, to change what the description says.
  package::Entry& entry(std::string_view path) {
    // The first entry with the path wins. The reference points into the vector, so a later
    // push_back to the description can invalidate it.
    for (auto& entry : description_.files) {
      if (package::entry_path(entry) == path) return entry;
    }
    // A value-returning function cannot use a fatal assertion, so the failure is recorded and some
    // entry is returned to let the caller go on. This needs a description with at least one entry.
    ADD_FAILURE() << "no entry " << path;
    return description_.files.front();
  }

  // Replaces whatever is at `path` on disk.
  void remove(const std::string& path) { std::filesystem::remove_all(at(path)); }

  // The flag has its final value before verification starts, so a cancelled run is one that was
  // cancelled from the outset, not partway through.
  Result<void> verify(bool cancelled = false) const {
    staging::CancelFlag cancel{cancelled};
    return staging::verify_tree(root_, description_, cancel);
  }

 private:
  // Must stay declared before root_, which the constructor builds from it: members are initialised
  // in declaration order, not in the order of the initialiser list.
  TempDir dir_;
  std::string root_;
  Description description_;
};

// A small but realistic bundle: a framework with a version link chain, an executable, a resource
// larger than the read buffer, an empty file and an empty directory.
void build_bundle(Tree& tree) {
  // Some tests rely on positions in this list: Contents is entry 0, Info.plist 1, Contents/MacOS
  // 2, the executable 3 and Contents/Plugins 7. Inserting an entry near the front changes what
  // their rotations bring first.
  tree.directory("Contents");
  tree.file("Contents/Info.plist", "<plist/>\n");
  tree.directory("Contents/MacOS");
  tree.file("Contents/MacOS/Orvandelle", "#!/bin/sh\necho hi\n", 0755, true);
  tree.directory("Contents/Resources");
  // 307217 bytes. The size is odd, so reading it with a buffer of any even size ends in a partly
  // filled last chunk.
  std::string big(300 * 1024 + 17, '\0');
  // The values run from 0 to 250: 0, 138, 25 and so on, as 7919 % 251 is 138 and 2 * 138 - 251 is
  // 25. The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so
  // chunks hashed twice or in the wrong order would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  tree.file("Contents/Resources/app.asar", big);
  tree.file("Contents/Resources/empty", "");
  tree.directory("Contents/Plugins");
  tree.directory("Contents/Frameworks");
  tree.directory("Contents/Frameworks/X.framework");
  tree.directory("Contents/Frameworks/X.framework/Versions");
  tree.directory("Contents/Frameworks/X.framework/Versions/A");
  tree.file("Contents/Frameworks/X.framework/Versions/A/X", "framework binary", 0755, true);
  tree.link("Contents/Frameworks/X.framework/Versions/Current", "A");
  // This target leads through Current, itself a link, so following it takes two steps:
  // Versions/Current/X and then Versions/A/X.
  tree.link("Contents/Frameworks/X.framework/X", "Versions/Current/X");
}

// ---- valid_relative_path -------------------------------------------------------------------------

TEST(ValidRelativePath, Table) {
  struct Row {
    std::string path;
    bool valid;
  };
  // The limit of 4096 bytes is for the whole path: 2047 + 1 + 2048 is exactly 4096 and passes.
  // Reserved device names are refused in any component, whatever their case and with an extension,
  // but not as part of a longer name such as COM10. The NUL row passes its length, as the literal
  // would otherwise end at the NUL. Literals are split after some hex escapes because a following
  // "b" would be read as another hex digit.
  const std::vector<Row> rows = {
      {"", false},
      {std::string(4097, 'a'), false},
      {std::string(4096, 'a'), true},
      {std::string(2047, 'a') + "/" + std::string(2048, 'b'), true},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {".", false},
      {"..", false},
      {"/a", false},
      {"a/", false},
      {"a/b.", false},
      {"a/b ", false},
      {"a /b", false},
      {"Contents/con.txt", false},
      {"aux", false},
      {"COM1.log", false},
      {"lpt9", false},
      {"CONOUT$", false},
      {"conin$.x", false},
      {"Nul", false},
      {"COM10", true},
      {"LPT0", true},
      {"CONSOLE", true},
      {"Contents/.hidden", true},
      {".con", true},
      {"Contents/Resources/app.asar", true},
      {"a:b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\x1f" "b", false},
      {"a\x7f" "b", false},
      {"a\xc2\x80" "b", false},   // U+0080
      {"a\xc2\x85" "b", false},   // U+0085, NEXT LINE
      {"a\xc2\x9f" "b", false},   // U+009F
      {"a\xc2\xa0" "b", true},    // U+00A0, NO-BREAK SPACE
      {"caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9", true},
      {"\xe2\x82\xac", true},     // U+20AC
      {"\xf0\x9f\x98\x80", true}, // U+1F600
      // Not UTF-8 text: refused.
      {"a\xff" "b", false},
      {"a\x85" "b", false},            // a lone continuation byte
      {"a\xc2", false},                // truncated
      {"a\xc0\xaf" "b", false},        // overlong "/"
      {"a\xe0\x80\xaf", false},        // overlong "/"
      {"a\xed\xa0\x80", false},        // a surrogate
      {"a\xf4\x90\x80\x80", false},    // above U+10FFFF
  };
  for (const auto& row : rows) {
    // Cutting to 40 bytes keeps the 4096-byte rows from flooding a failure message, and
    // PrintToString escapes control bytes and broken UTF-8.
    SCOPED_TRACE(testing::PrintToString(row.path.substr(0, 40)));
    EXPECT_EQ(staging::valid_relative_path(row.path), row.valid);
  }
}

// ---- resolve_link --------------------------------------------------------------------------------

TEST(ResolveLink, Table) {
  struct Row {
    std::string link;
    std::string target;
    std::string expected;  // the resolved path, or a code text
  };
  // A target is taken from the directory holding the link. For a/b/c that is a/b, so "../../d"
  // drops b and a and leaves "d", while a third ".." has nothing left to drop and is outside the
  // bundle. "../x/../../y" goes through a, a/x, a and the root to "y". A target that ends at the
  // root itself, such as ".." from a/b, is invalid because an empty path is not a valid one.
  const std::vector<Row> rows = {
      {"a/b/c", "../../d", "d"},
      {"a/b/c", "../../../d", text(Code::LINK_OUTSIDE_BUNDLE)},
      {"a/b/c", "./x/", text(Code::LINK_INVALID)},
      {"a/b/c", "/etc", text(Code::LINK_INVALID)},
      {"a/b", "..", text(Code::LINK_INVALID)},
      {"a/b", ".", "a"},
      {"Contents/Frameworks/X.framework/Versions/Current", "A", "Contents/Frameworks/X.framework/Versions/A"},
      {"Contents/Frameworks/X.framework/X", "Versions/Current/X", "Contents/Frameworks/X.framework/Versions/Current/X"},
      {"Contents/L", "../../x", text(Code::LINK_OUTSIDE_BUNDLE)},
      {"a/b", "", text(Code::LINK_INVALID)},
      {"a/b", "x//y", text(Code::LINK_INVALID)},
      {"a/b", "x:y", text(Code::LINK_INVALID)},
      {"a/b", "x\\y", text(Code::LINK_INVALID)},
      {"a/b", "x\ny", text(Code::LINK_INVALID)},
      {"a/b", "x\xc2\x85y", text(Code::LINK_INVALID)},
      {"a/b", "x\xffy/..", text(Code::LINK_INVALID)},  // not UTF-8, even where it would be popped
      {"a/b", "x\xc2\xa0y", "a/x\xc2\xa0y"},
      {"a/b", "con", text(Code::LINK_INVALID)},  // the result must be a valid path
      {"a/b", "x.", text(Code::LINK_INVALID)},
      {"a/b/c", "../x/../../y", "y"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link + " -> " + row.target);
    auto result = staging::resolve_link(row.link, row.target);
    // Success and failure are folded into one string, so a single column of the table can hold
    // either a path or a code text.
    EXPECT_EQ(result ? *result : std::string(result.error().text()), row.expected);
  }
}

// ---- anchored and open_read ----------------------------------------------------------------------

TEST(Anchored, WalksWithoutPassingThroughLinks) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);

  // Nothing exists yet: the joined path names something still to be created.
  auto fresh = staging::anchored(root, "Contents/MacOS/x");
  // Has to be fatal, because the next line dereferences the result.
  ASSERT_TRUE(fresh) << outcome(fresh);
  EXPECT_EQ(*fresh, root + "/Contents/MacOS/x");
  // A root given with a trailing slash must not lead to a doubled separator in the joined path.
  EXPECT_EQ(*staging::anchored(root + "/", "Contents"), root + "/Contents");

  ASSERT_EQ(::mkdir((root + "/Contents").c_str(), 0755), 0);
  // The walk now passes an existing directory before it meets the first missing component, which
  // ends the examination without an error.
  EXPECT_EQ(outcome(staging::anchored(root, "Contents/MacOS/x")), "ok");  // Contents/MacOS still missing

  // Contents/MacOS is a link to a real directory: refused, also for the link itself.
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  // The target is a real directory, so a lookup that followed links would succeed here. Being a
  // link is the only ground for the refusal.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/Contents/MacOS").c_str()), 0);
  EXPECT_EQ(outcome(staging::anchored(root, "Contents/MacOS/x")), text(Code::PATH_LINK));
  EXPECT_EQ(outcome(staging::anchored(root, "Contents/MacOS")), text(Code::PATH_LINK));
  // A dangling link is still a link.
  ASSERT_EQ(::symlink("nowhere", (root + "/Contents/dangling").c_str()), 0);
  EXPECT_EQ(outcome(staging::anchored(root, "Contents/dangling/x")), text(Code::PATH_LINK));

  // The root itself is the caller's business: a root reached through a link is not examined.
  ASSERT_EQ(::symlink(root.c_str(), (dir / "root-link").c_str()), 0);
  EXPECT_EQ(outcome(staging::anchored(dir / "root-link", "Contents/y")), "ok");

  struct Row {
    std::string relative;
    Code expected;
  };
  write_file(root + "/file", "x");
  // The first two rows are lookups that fail for a reason other than absence. They must not be
  // mistaken for a path still to be created, which would give "ok". 300 characters exceed the
  // 255-byte name limit usual on Linux file systems.
  const std::vector<Row> rows = {
      {"file/x", Code::PATH_UNAVAILABLE},                            // examining below a file: not a directory
      {"Contents/" + std::string(300, 'n'), Code::PATH_UNAVAILABLE},  // name too long
      {"Contents/../file", Code::PATH_INVALID},
      {"", Code::PATH_INVALID},
      {"/etc/passwd", Code::PATH_INVALID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.relative);
    EXPECT_EQ(outcome(staging::anchored(root, row.relative)), text(row.expected));
  }
  // A root that cannot reach the system intact.
  EXPECT_EQ(outcome(staging::anchored(root + std::string("\0x", 2), "Contents")), text(Code::PATH_UNAVAILABLE));
}

// Here the root is a real directory and its first component is the link, which is refused. That is
// the counterpart of the accepted case above, where the root itself is reached through a link.
TEST(Anchored, LinkAsRootComponent) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (root + "/Contents").c_str()), 0);
  EXPECT_EQ(outcome(staging::anchored(root, "Contents/MacOS/x")), text(Code::PATH_LINK));
}

TEST(OpenRead, OpensOnlyRegularFiles) {
  TempDir dir;
  write_file(dir / "file", "content");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  // No process has the write end open. A blocking open for reading would wait forever, so the test
  // coming to an end is already part of the result.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);

  auto fd = staging::open_read(dir / "file");
  ASSERT_TRUE(fd) << outcome(fd);
  char buffer[16];
  EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), 7);
  int flags = ::fcntl(fd->get(), F_GETFD);
  // Without close-on-exec, a program started while the file is open would inherit the descriptor.
  EXPECT_NE(flags & FD_CLOEXEC, 0);

  struct Row {
    std::string path;
    Code expected;
  };
  // open_read takes a whole path and reports a path below a file, or one with a NUL in it, as
  // FILE_UNAVAILABLE. read_member, which is given a root and a relative path, answers the same two
  // cases with PATH_UNAVAILABLE and PATH_INVALID.
  const std::vector<Row> rows = {
      {dir / "link", Code::FILE_TYPE_INVALID},
      {dir / "missing", Code::FILE_UNAVAILABLE},
      {dir / "fifo", Code::FILE_TYPE_INVALID},
      {dir / "dir", Code::FILE_TYPE_INVALID},
      {dir / "file/x", Code::FILE_UNAVAILABLE},
      {dir / "file" + std::string("\0x", 2), Code::FILE_UNAVAILABLE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(outcome(staging::open_read(row.path)), text(row.expected));
  }
}

// ---- open_member and read_member ------------------------------------------------------------------

// A root holding a file, a directory, a named pipe, a socket, and links as first, middle and last
// component, each leading to something that would otherwise pass.
class Members : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must stay declared after it.
  const std::string root = dir / "root";

  void SetUp() override {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/Contents").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/Contents/dir").c_str(), 0755), 0);
    // The mode differs from the usual 0644 so that the test of read_member can tell a mode read
    // from disk from a default.
    write_file(root + "/Contents/file", "content", 0755);
    write_file(dir / "outside", "outside");
    ASSERT_EQ(::mkfifo((root + "/Contents/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("Contents", (root + "/first").c_str()), 0);
    // Points back at Contents itself, so Contents/middle/file leads to the regular file
    // Contents/file and only the link in between can be the reason to refuse it.
    ASSERT_EQ(::symlink(".", (root + "/Contents/middle").c_str()), 0);
    ASSERT_EQ(::symlink("file", (root + "/Contents/last").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/Contents/out").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root + "/Contents/dangling").c_str()), 0);
    // The bind below creates the directory entry of the socket. Nobody listens on it; the tests
    // only need a member of this type.
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_, 0);
    // Zeroed first, so the path copied in below ends with a NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = root + "/Contents/socket";
    // sun_path is a small fixed array. Strictly less leaves room for the terminating NUL, and a
    // long temporary directory fails here rather than overrunning the array.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  // GoogleTest also calls this when SetUp stopped at a fatal assertion. The descriptor may then
  // still be -1, for which close just returns an error.
  void TearDown() override { ::close(socket_); }

  // Returns a value, so it cannot use a fatal assertion. A failure is recorded and an empty hold
  // returned, and the calling test goes on.
  platform::HeldDirectory held() const {
    auto held = platform::hold_directory(root, platform::Follow::NO);
    EXPECT_TRUE(held);
    return held ? std::move(*held) : platform::HeldDirectory{};
  }

 private:
  // Starts at -1 rather than 0, as 0 is a real descriptor that TearDown would close.
  int socket_ = -1;
};

TEST_F(Members, ReadMemberOpensOnlyRegularFilesReachedThroughNoLink) {
  const platform::HeldDirectory at = held();
  auto member = staging::read_member(at, "Contents/file");
  ASSERT_TRUE(member) << outcome(member);
  EXPECT_EQ(member->status.type, platform::FileType::REGULAR);
  // Only the permission bits are expected here; the kind of file is reported separately in
  // status.type.
  EXPECT_EQ(member->status.mode, 0755u);
  EXPECT_EQ(member->status.size, 7u);
  char buffer[16];
  EXPECT_EQ(::read(member->fd.get(), buffer, sizeof buffer), 7);

  struct Row {
    std::string relative;
    Code expected;
  };
  // The link rows lead to existing files except for the dangling one, so following them would
  // mostly succeed. In the last row the length 15 is 13 characters, the NUL and the "x"; cut at
  // the NUL, the path would name Contents/file, which exists.
  const std::vector<Row> rows = {
      {"first/file", Code::PATH_LINK},            // a link as the first component
      {"Contents/middle/file", Code::PATH_LINK},  // in the middle
      {"Contents/last", Code::PATH_LINK},         // the last
      {"Contents/out", Code::PATH_LINK},
      {"Contents/dangling", Code::PATH_LINK},
      {"Contents/fifo", Code::FILE_TYPE_INVALID},  // opened without waiting for a writer, then refused
      {"Contents/dir", Code::FILE_TYPE_INVALID},
      {"Contents/socket", Code::FILE_TYPE_INVALID},  // cannot be opened at all
      {"Contents/missing", Code::FILE_UNAVAILABLE},
      {"Contents/missing/file", Code::FILE_UNAVAILABLE},
      {"Contents/file/x", Code::PATH_UNAVAILABLE},  // below a file
      {"Contents/../Contents/file", Code::PATH_INVALID},
      {dir / "outside", Code::PATH_INVALID},
      {"", Code::PATH_INVALID},
      {std::string("Contents/file\0x", 15), Code::PATH_INVALID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.relative);
    EXPECT_EQ(outcome(staging::read_member(at, row.relative)), text(row.expected));
  }
  // A root that could not be held: every member is unavailable, and still named by its path.
  const platform::HeldDirectory none{{}, root};
  EXPECT_EQ(outcome(staging::read_member(none, "Contents/file")), text(Code::FILE_UNAVAILABLE));
  // With no descriptor held, only the root's path is left to work from, and the link is still told
  // apart from a member that is merely unavailable.
  EXPECT_EQ(outcome(staging::read_member(none, "Contents/last")), text(Code::PATH_LINK));
}

TEST_F(Members, OpenMemberCreatesNothingThroughALink) {
  const platform::HeldDirectory at = held();
  // EXCLUSIVE makes the open fail when the name is taken, so an existing file is not opened for
  // writing. This is why Contents/file expects an error and keeps its content.
  const platform::Open create =
      platform::Open::WRITE | platform::Open::CREATE | platform::Open::EXCLUSIVE | platform::Open::NO_FOLLOW;
  struct Row {
    std::string relative;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"Contents/new", "ok"},
      {"first/new", text(Code::PATH_LINK)},
      {"Contents/middle/other", text(Code::PATH_LINK)},
      {"Contents/last", text(Code::PATH_LINK)},      // exists, and is a link
      {"Contents/dangling", text(Code::PATH_LINK)},  // would create the file it names
      {"Contents/file", text(Code::WRITE_FAILED)},   // exists
      {"Contents/missing/new", text(Code::WRITE_FAILED)},
      {"Contents/file/new", text(Code::PATH_UNAVAILABLE)},
      {"Contents/../new", text(Code::PATH_INVALID)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.relative);
    // The last argument is the code for an ordinary failure to open, as with an existing file or a
    // missing parent. Links, invalid paths and paths below a file keep their own codes.
    EXPECT_EQ(outcome(staging::open_member(at, row.relative, create, 0600, Code::WRITE_FAILED)), row.expected);
  }
  // Only the first row may leave something behind. Contents/other would appear if the link
  // "middle" were followed, Contents/nowhere if the dangling link were, and "new" in the root if
  // ".." were resolved.
  EXPECT_TRUE(testing_support::exists(root + "/Contents/new"));
  EXPECT_FALSE(testing_support::exists(root + "/Contents/other"));
  EXPECT_FALSE(testing_support::exists(root + "/Contents/nowhere"));
  EXPECT_FALSE(testing_support::exists(root + "/new"));
  EXPECT_EQ(testing_support::read_file(root + "/Contents/file"), "content");
}

// ---- verify_tree ---------------------------------------------------------------------------------

TEST(VerifyTree, ExactTreePasses) {
  Tree tree;
  build_bundle(tree);
  // The walk meets Versions/Current, a link to a listed directory: it is not descended, otherwise
  // Versions/Current/X would be an unexpected member.
  EXPECT_EQ(outcome(tree.verify()), "ok");
}

TEST(VerifyTree, EntriesInAnyOrderPass) {
  Tree tree;
  build_bundle(tree);
  // Reversed, children come before their directories, so the check of an entry cannot count on its
  // parent having been checked already.
  std::reverse(tree.description().files.begin(), tree.description().files.end());
  EXPECT_EQ(outcome(tree.verify()), "ok");
}

// One row of a table: a change that `apply` makes to a complete, matching tree, on disk, in the
// description or in both, and what verify() must then say.
struct Breakage {
  std::string name;
  std::function<void(Tree&)> apply;
  std::string expected;  // a code text or "ok"
};

// Builds a new tree for each row, so that no damage carries over to the next. A fatal assertion
// inside `apply` only leaves the callback; verification still runs and the test is marked as
// failed.
void run_breakages(const std::vector<Breakage>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    build_bundle(tree);
    row.apply(tree);
    EXPECT_EQ(outcome(tree.verify()), row.expected);
  }
}

// std::get throws if the entry is not a File. The reference changes the description in place and
// holds only until entries are added.
File& file_entry(Tree& tree, std::string_view path) { return std::get<File>(tree.entry(path)); }

// Sets a mode on the executable and what the description says about it.
std::function<void(Tree&)> mode(mode_t bits, bool executable) {
  // Captures by value, because the parameters are gone by the time run_breakages calls this.
  return [=](Tree& tree) {
    // chmod sets the bits exactly, whereas a mode given at creation is reduced by the umask.
    ASSERT_EQ(::chmod(tree.at("Contents/MacOS/Orvandelle").c_str(), bits), 0);
    file_entry(tree, "Contents/MacOS/Orvandelle").executable = executable;
  };
}

TEST(VerifyTree, FileModes) {
  const std::string mismatch = text(Code::MODE_MISMATCH);
  // Any execute bit makes a file executable: 0610 has only the group's and so contradicts "not
  // executable". Set-user-ID, set-group-ID and sticky bits are a mismatch even where the execute
  // bits agree with the description.
  run_breakages({
      {"0600, not executable", mode(0600, false), "ok"},
      {"0644, not executable", mode(0644, false), "ok"},
      {"0755, executable", mode(0755, true), "ok"},
      {"0744, executable (one execute bit is enough)", mode(0744, true), "ok"},
      {"0700, executable", mode(0700, true), "ok"},
      {"0744, not executable", mode(0744, false), mismatch},
      {"0610, not executable", mode(0610, false), mismatch},
      {"0644, executable", mode(0644, true), mismatch},
      {"04755 (set-user-ID), executable", mode(04755, true), mismatch},
      {"02755 (set-group-ID), executable", mode(02755, true), mismatch},
      {"01755 (sticky), executable", mode(01755, true), mismatch},
      {"04644, not executable", mode(04644, false), mismatch},
  });
}

// Every directory and file of `tree` at the mode the updater installs it with, whatever the mask.
void exact_modes(Tree& tree) {
  for (const auto& entry : tree.description().files) {
    if (const auto* directory = std::get_if<Directory>(&entry)) {
      ASSERT_EQ(::chmod(tree.at(directory->path).c_str(), 0755), 0);
    } else if (const auto* file = std::get_if<File>(&entry)) {
      ASSERT_EQ(::chmod(tree.at(file->path).c_str(), file->executable ? 0755 : 0644), 0);
    }
  }
}

// A candidate about to be installed is held to the exact mode of every member; an installed bundle
// only to its files' execute and special bits. The root is left to the swap either way.
TEST(VerifyTree, ExactModes) {
  const std::string mismatch = text(Code::MODE_MISMATCH);
  struct Row {
    std::string path;  // "" for the root
    mode_t mode;
    std::string exact;
    std::string execute_bits;
  };
  const std::vector<Row> rows = {
      {"Contents", 0755, "ok", "ok"},
      {"Contents/MacOS", 0775, mismatch, "ok"},  // what a mask of 002 left
      {"Contents", 0777, mismatch, "ok"},        // of 000
      {"Contents/Resources", 0700, mismatch, "ok"},  // of 077
      {"Contents/Frameworks/X.framework/Versions/A", 0705, mismatch, "ok"},
      {"Contents", 02755, mismatch, "ok"},
      {"Contents/Plugins", 01755, mismatch, "ok"},
      {"Contents/Info.plist", 0664, mismatch, "ok"},
      {"Contents/Info.plist", 0600, mismatch, "ok"},
      {"Contents/MacOS/Orvandelle", 0775, mismatch, "ok"},
      {"Contents/MacOS/Orvandelle", 0700, mismatch, "ok"},
      {"Contents/MacOS/Orvandelle", 04755, mismatch, mismatch},
      {"", 0700, "ok", "ok"},
      {"", 02755, "ok", "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.path << " " << std::oct << row.mode);
    Tree tree;
    build_bundle(tree);
    exact_modes(tree);
    ASSERT_EQ(::chmod(row.path.empty() ? tree.root().c_str() : tree.at(row.path).c_str(), row.mode), 0);
    const staging::CancelFlag cancel{false};
    EXPECT_EQ(outcome(staging::verify_tree(tree.root(), tree.description(), cancel, staging::ModeCheck::EXACT)),
              row.exact);
    EXPECT_EQ(outcome(staging::verify_tree(tree.root(), tree.description(), cancel)), row.execute_bits);
  }
}

// ---- bring_to_modes --------------------------------------------------------------------------------

std::string mode_text(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode) & 07777u);
  return text;
}

TEST(BringToModes, EveryListedMemberEndsAtItsMode) {
  Tree tree;
  build_bundle(tree);
  // As an application staging under a mask of 000 would leave it, the root private.
  for (const auto& entry : tree.description().files) {
    if (const auto* directory = std::get_if<Directory>(&entry)) {
      ASSERT_EQ(::chmod(tree.at(directory->path).c_str(), 0777), 0);
    } else if (const auto* file = std::get_if<File>(&entry)) {
      ASSERT_EQ(::chmod(tree.at(file->path).c_str(), file->executable ? 06777 : 0666), 0);
    }
  }
  ASSERT_EQ(::chmod(tree.root().c_str(), 0700), 0);
  const staging::CancelFlag cancel{false};
  EXPECT_EQ(outcome(staging::bring_to_modes(tree.root(), tree.description())), "ok");
  EXPECT_EQ(mode_text(tree.at("Contents")), "0755");
  EXPECT_EQ(mode_text(tree.at("Contents/Frameworks/X.framework/Versions/A")), "0755");
  EXPECT_EQ(mode_text(tree.at("Contents/MacOS/Orvandelle")), "0755");
  EXPECT_EQ(mode_text(tree.at("Contents/Info.plist")), "0644");
  EXPECT_EQ(mode_text(tree.root()), "0700");  // the swap gives it the old bundle's bits
  EXPECT_EQ(outcome(staging::verify_tree(tree.root(), tree.description(), cancel, staging::ModeCheck::EXACT)), "ok");
  {
    // Already right: nothing changes.
    testing_support::FailingCall calls;
    EXPECT_EQ(outcome(staging::bring_to_modes(tree.root(), tree.description())), "ok");
    EXPECT_FALSE(calls.saw(platform::Call::CHANGE_MODE));
  }
}

TEST(BringToModes, NothingIsChangedThroughALink) {
  struct Row {
    std::string swapped;  // replaced by a link to a directory or file outside
    Code expected;
  };
  for (const Row& row : {Row{"Contents/MacOS", Code::PATH_LINK}, Row{"Contents/Info.plist", Code::PATH_LINK},
                         Row{"Contents/Resources/empty", Code::PATH_LINK}}) {
    SCOPED_TRACE(row.swapped);
    Tree tree;
    build_bundle(tree);
    const std::string outside = tree.temp() / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    write_file(outside + "/Orvandelle", "outside", 0600);
    write_file(outside + "/file", "outside", 0600);
    tree.remove(row.swapped);
    const bool directory = row.swapped == "Contents/MacOS";
    ASSERT_EQ(::symlink(directory ? outside.c_str() : (outside + "/file").c_str(), tree.at(row.swapped).c_str()), 0);
    EXPECT_EQ(outcome(staging::bring_to_modes(tree.root(), tree.description())), text(row.expected));
    EXPECT_EQ(mode_text(outside), "0700");
    EXPECT_EQ(mode_text(outside + "/Orvandelle"), "0600");
    EXPECT_EQ(mode_text(outside + "/file"), "0600");
  }
  Tree tree;
  build_bundle(tree);
  tree.remove("Contents/Info.plist");
  EXPECT_EQ(outcome(staging::bring_to_modes(tree.root(), tree.description())), text(Code::FILE_UNAVAILABLE));
}

TEST(VerifyTree, FileContent) {
  const std::string path = "Contents/Resources/app.asar";
  // A file longer than described is a size mismatch, a shorter one a hash mismatch. In the rows
  // that only raise `size`, the listed digest still fits the bytes on disk, so HASH_MISMATCH there
  // comes from the missing bytes: 307217 on disk against 307218 described.
  run_breakages({
      {"one byte longer than size",
       [&](Tree& tree) { file_entry(tree, path).size -= 1; }, text(Code::SIZE_MISMATCH)},
      {"one byte shorter than size",
       [&](Tree& tree) { file_entry(tree, path).size += 1; }, text(Code::HASH_MISMATCH)},
      {"many chunks longer than size",
       [&](Tree& tree) { file_entry(tree, path).size = 1; }, text(Code::SIZE_MISMATCH)},
      {"empty file, non-zero size",
       [](Tree& tree) { file_entry(tree, "Contents/Resources/empty").size = 1; }, text(Code::HASH_MISMATCH)},
      {"file content grown by one byte on disk",
       [](Tree& tree) { write_file(tree.at("Contents/Info.plist"), "<plist/>\n!"); }, text(Code::SIZE_MISMATCH)},
      {"same size, one byte changed in the last chunk",
       [&](Tree& tree) {
         std::string content = testing_support::read_file(tree.at(path));
         // Flips the lowest bit of the last byte. The length stays the same, so only the digest
         // can reveal it, and only if the partial last chunk is hashed.
         content.back() ^= 1;
         write_file(tree.at(path), content);
       },
       text(Code::HASH_MISMATCH)},
      {"digest in upper case (compared as text)",
       [&](Tree& tree) {
         auto& digest = file_entry(tree, path).sha256;
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF. Digits stay as they are; only the letters a to f change.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       text(Code::HASH_MISMATCH)},
      {"digest empty", [&](Tree& tree) { file_entry(tree, path).sha256.clear(); }, text(Code::HASH_MISMATCH)},
  });
}

TEST(VerifyTree, EntryKindsOnDisk) {
  const std::string exe = "Contents/MacOS/Orvandelle";
  run_breakages({
      {"file entry missing", [&](Tree& tree) { tree.remove(exe); }, text(Code::FILE_UNAVAILABLE)},
      {"file entry is a link to a regular file",
       [&](Tree& tree) {
         tree.remove(exe);
         // Same content and mode as the listed executable, so a check that followed the link would
         // find nothing wrong.
         write_file(tree.temp() / "outside", "#!/bin/sh\necho hi\n", 0755);
         ASSERT_EQ(::symlink((tree.temp() / "outside").c_str(), tree.at(exe).c_str()), 0);
       },
       text(Code::PATH_LINK)},
      {"file entry is a directory",
       [&](Tree& tree) {
         tree.remove(exe);
         ASSERT_EQ(::mkdir(tree.at(exe).c_str(), 0755), 0);
       },
       text(Code::FILE_TYPE_INVALID)},
      {"file entry is a named pipe",
       [&](Tree& tree) {
         tree.remove(exe);
         ASSERT_EQ(::mkfifo(tree.at(exe).c_str(), 0755), 0);
       },
       text(Code::FILE_TYPE_INVALID)},
      {"directory on the way to a file is a link",
       [](Tree& tree) {
         // Listed after its file, so the file's own walk meets the link first.
         auto& files = tree.description().files;
         // Moves entries 0 to 2 to the end. Left in front, the directory entry Contents/MacOS
         // would meet the link first and give the same code without the file's own check being
         // reached.
         std::rotate(files.begin(), files.begin() + 3, files.end());  // Contents/MacOS/Orvandelle first
         std::filesystem::rename(tree.at("Contents/MacOS"), tree.temp() / "MacOS");
         ASSERT_EQ(::symlink((tree.temp() / "MacOS").c_str(), tree.at("Contents/MacOS").c_str()), 0);
       },
       text(Code::PATH_LINK)},
      {"directory entry is a regular file",
       [](Tree& tree) {
         tree.remove("Contents/Plugins");
         write_file(tree.at("Contents/Plugins"), "");
       },
       text(Code::DIRECTORY_MISSING)},
      {"directory entry missing", [](Tree& tree) { tree.remove("Contents/Plugins"); },
       text(Code::DIRECTORY_MISSING)},
      {"directory entry is a link to a directory",
       [](Tree& tree) {
         tree.remove("Contents/Plugins");
         // The target is relative to Contents and names the real Contents/MacOS, so a lookup that
         // followed the link would find a directory.
         ASSERT_EQ(::symlink("MacOS", tree.at("Contents/Plugins").c_str()), 0);
       },
       text(Code::PATH_LINK)},
      {"directory entry with an invalid path",
       [](Tree& tree) { tree.description().files.push_back(Directory{"Contents/../Contents"}); },
       text(Code::PATH_INVALID)},
  });
}

TEST(VerifyTree, Links) {
  const std::string current = "Contents/Frameworks/X.framework/Versions/Current";
  // The inner lambda copies both strings, since `content` is a parameter that ends with this call
  // while the returned callback runs later.
  auto relink = [&](std::string content) {
    return [=](Tree& tree) {
      tree.remove(current);
      ASSERT_EQ(::symlink(content.c_str(), tree.at(current).c_str()), 0);
    };
  };
  run_breakages({
      {"content with a trailing slash", relink("A/"), "ok"},
      {"content with a \".\" component (a different text)", relink("./A"), text(Code::LINK_INVALID)},
      {"content with repeated separators", relink("A//"), "ok"},
      {"target with a trailing slash",
       [&](Tree& tree) { std::get<Symlink>(tree.entry(current)).target = "A/"; }, "ok"},
      {"other content", relink("B"), text(Code::LINK_INVALID)},
      {"absolute content", relink("/A"), text(Code::LINK_INVALID)},
      {"link missing", [&](Tree& tree) { tree.remove(current); }, text(Code::LINK_INVALID)},
      {"a regular file instead of the link",
       [&](Tree& tree) {
         tree.remove(current);
         write_file(tree.at(current), "A");
       },
       text(Code::LINK_INVALID)},
      {"a directory instead of the link",
       [&](Tree& tree) {
         tree.remove(current);
         ASSERT_EQ(::mkdir(tree.at(current).c_str(), 0755), 0);
       },
       text(Code::LINK_INVALID)},
      {"a link in the top directory, right on disk",
       [](Tree& tree) {
         // Target and disk agree and the target exists; the link is refused for its place directly
         // below the root.
         ASSERT_EQ(::symlink("Contents", tree.at("Current").c_str()), 0);
         tree.description().files.push_back(Symlink{"Current", "Contents"});
       },
       text(Code::LINK_INVALID)},
      {"the link's directory is itself a link",
       [](Tree& tree) {
         // Versions is moved out and linked back; the link entry is checked first.
         auto& files = tree.description().files;
         // Brings the links forward in their own order, so Versions/Current comes first and its
         // parent is the directory replaced below. Otherwise the directory entry Versions would be
         // refused first, with the same code.
         std::stable_partition(files.begin(), files.end(),
                               [](const package::Entry& e) { return std::holds_alternative<Symlink>(e); });
         const std::string versions = "Contents/Frameworks/X.framework/Versions";
         std::filesystem::rename(tree.at(versions), tree.temp() / "Versions");
         ASSERT_EQ(::symlink((tree.temp() / "Versions").c_str(), tree.at(versions).c_str()), 0);
       },
       text(Code::PATH_LINK)},
      {"link entry whose name breaks the path rule",
       [](Tree& tree) { tree.description().files.insert(tree.description().files.begin(), Symlink{"Contents/..", "x"}); },
       text(Code::PATH_INVALID)},
  });
}

TEST(VerifyTree, NothingElseBelowTheRoot) {
  const std::string unexpected = text(Code::UNEXPECTED_FILE);
  // A name on disk that is not UTF-8 gives PATH_INVALID. One that is text but not listed gives
  // UNEXPECTED_FILE, even with a backslash that valid_relative_path would refuse.
  run_breakages({
      {".DS_Store in Contents", [](Tree& tree) { write_file(tree.at("Contents/.DS_Store"), "x"); }, unexpected},
      {"file in the top directory", [](Tree& tree) { write_file(tree.at("extra"), ""); }, unexpected},
      {"file deep inside a framework",
       [](Tree& tree) { write_file(tree.at("Contents/Frameworks/X.framework/Versions/A/extra"), "x"); }, unexpected},
      {"empty directory",
       [](Tree& tree) { ASSERT_EQ(::mkdir(tree.at("Contents/Plugins/Empty").c_str(), 0755), 0); }, unexpected},
      {"unlisted link",
       [](Tree& tree) { ASSERT_EQ(::symlink("MacOS", tree.at("Contents/Other").c_str()), 0); }, unexpected},
      {"unlisted named pipe",
       [](Tree& tree) { ASSERT_EQ(::mkfifo(tree.at("Contents/pipe").c_str(), 0644), 0); }, unexpected},
      {"name that is not UTF-8",
       [](Tree& tree) { write_file(tree.at("Contents/caf\xe9"), "x"); }, text(Code::PATH_INVALID)},
      {"directory whose name is not UTF-8, below a listed one",
       [](Tree& tree) { ASSERT_EQ(::mkdir(tree.at("Contents/Plugins/\xc0\xaf").c_str(), 0755), 0); },
       text(Code::PATH_INVALID)},
      // A backslash cannot separate anything here. Looked up as Contents/a/b, the member would stand
      // for a path the first phase has already proven real, so it is a second, unchecked member.
      {"a\\b in Contents while Contents/a/b is listed and present",
       [](Tree& tree) {
         // Listed as well as created, so the description still matches and the name with the
         // backslash is the only thing wrong.
         tree.directory("Contents/a");
         tree.file("Contents/a/b", "b");
         write_file(tree.at("Contents/a\\b"), "smuggled");
       },
       unexpected},
      {"a\\b in Contents, nothing listed there",
       [](Tree& tree) { write_file(tree.at("Contents/a\\b"), "x"); }, unexpected},
      {"description lists more than the tree",
       [](Tree& tree) { tree.description().files.push_back(File{.path = "Contents/missing", .sha256 = sha256_hex("")}); },
       text(Code::FILE_UNAVAILABLE)},
  });
}

TEST(VerifyTree, FirstFailureDecides) {
  run_breakages({
      {"description order decides between two broken entries",
       [](Tree& tree) {
         tree.remove("Contents/Plugins");                                      // listed late
         ASSERT_EQ(::chmod(tree.at("Contents/MacOS/Orvandelle").c_str(), 0644), 0);  // listed early
       },
       text(Code::MODE_MISMATCH)},
      {"entries are checked before the walk",
       [](Tree& tree) {
         // On its own this would be UNEXPECTED_FILE, so the expected code shows that the missing
         // entry was found before the walk began.
         write_file(tree.at("Contents/.DS_Store"), "x");
         tree.remove("Contents/Plugins");
       },
       text(Code::DIRECTORY_MISSING)},
  });
}

TEST(VerifyTree, Cancelled) {
  Tree tree;
  build_bundle(tree);
  // The tree is complete and would pass, so the code can only come from the flag.
  EXPECT_EQ(outcome(tree.verify(true)), text(Code::CANCELLED));

  // In the walk: nothing listed, so the first phase has nothing to check.
  Tree bare;
  // Not listed, so without the flag the result would be UNEXPECTED_FILE: cancellation has to be
  // noticed before the member is judged.
  write_file(bare.at("member"), "x");
  EXPECT_EQ(outcome(bare.verify(true)), text(Code::CANCELLED));
}

TEST(VerifyTree, RootThatCannotBeListed) {
  TempDir dir;
  // With no entries there is nothing to check before the walk, so each result below comes from
  // listing the root. The temporary directory itself already holds "file" when it is used as a
  // root, hence the unexpected member there.
  Description empty;
  staging::CancelFlag cancel{false};
  EXPECT_EQ(outcome(staging::verify_tree(dir / "missing", empty, cancel)), text(Code::DIRECTORY_UNAVAILABLE));
  write_file(dir / "file", "x");
  EXPECT_EQ(outcome(staging::verify_tree(dir / "file", empty, cancel)), text(Code::DIRECTORY_UNAVAILABLE));
  // An empty description matches an empty root.
  EXPECT_EQ(outcome(staging::verify_tree(dir.path(), empty, cancel)), text(Code::UNEXPECTED_FILE));
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  EXPECT_EQ(outcome(staging::verify_tree(dir / "empty", empty, cancel)), "ok");
}

TEST(VerifyTree, RootThatCannotBeOpenedNamesItsFirstEntry) {
  Tree tree;
  build_bundle(tree);
  // With the root gone, the code depends on the kind of the first entry: a directory is missing, a
  // file is unavailable. Only an empty description gets as far as DIRECTORY_UNAVAILABLE.
  std::filesystem::rename(tree.root(), tree.temp() / "moved");
  EXPECT_EQ(outcome(tree.verify()), text(Code::DIRECTORY_MISSING));  // "Contents" comes first
  std::rotate(tree.description().files.begin(), tree.description().files.begin() + 1, tree.description().files.end());
  EXPECT_EQ(outcome(tree.verify()), text(Code::FILE_UNAVAILABLE));  // now "Contents/Info.plist"
}

// A directory on the way to a file is swapped for a link to a copy that would pass, after the checks
// before it and right before the file is opened: the open itself refuses it.
TEST(VerifyTree, ADirectorySwappedForALinkMeanwhileIsRefused) {
  struct Row {
    std::string name;
    std::string swapped;  // the directory replaced
    std::string opened;   // the member whose open it comes before
  };
  const std::vector<Row> rows = {
      {"the file's own directory", "Contents/MacOS", "Contents/MacOS/Orvandelle"},
      {"the first component", "Contents", "Contents/Resources/app.asar"},
      {"a middle component", "Contents/Frameworks/X.framework/Versions", "Contents/Frameworks/X.framework/Versions/A/X"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    build_bundle(tree);
    const std::string copy = tree.temp() / "copy";
    // copy_symlinks keeps links as links. Without it Versions/Current would be copied as a real
    // directory, and the copy would differ from the description for a reason unrelated to the
    // swap.
    std::filesystem::copy(tree.at(row.swapped), copy,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    // Declared outside the block so that the result outlives the hook, which is gone before
    // anything else is examined.
    Result<void> result;
    {
      BeforeOpen swap("/" + row.opened, [&] {
        // The rename has to come first, since symlink fails on a name that is taken.
        std::filesystem::rename(tree.at(row.swapped), tree.temp() / "aside");
        ASSERT_EQ(::symlink(copy.c_str(), tree.at(row.swapped).c_str()), 0);
      });
      result = tree.verify();
    }
    // Untouched, the tree would verify as "ok", so this code also proves that the swap really took
    // place during the run.
    EXPECT_EQ(outcome(result), text(Code::PATH_LINK));
  }
}

// A link's directory is swapped for a link to a copy holding the described link, while the tree's own
// link says something else: the proof reads the tree's link, from its directory held open, or refuses
// the swap, and never takes the copy's content for the tree's.
TEST(VerifyTree, ALinkIsReadFromItsOwnDirectoryWhateverIsSwappedIn) {
  const std::string versions = "Contents/Frameworks/X.framework/Versions";
  const std::string current = versions + "/Current";
  struct Row {
    std::string name;
    platform::Call call;  // the call the swap comes right before, on the path of...
    std::string path;     // ...this member
    bool links_first;     // the link entries checked before the directories
    Code expected;
  };
  const std::vector<Row> rows = {
      // After its directory was looked at, right before the link is read: the directory already held
      // is where it is read from, wherever it has moved.
      {"between the look at its directory and the read", platform::Call::READ_LINK, current, false,
       Code::LINK_INVALID},
      // Right before its directory is opened to read it: the open passes through no link.
      {"before its directory is opened", platform::Call::OPEN, versions, true, Code::PATH_LINK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    build_bundle(tree);
    if (row.links_first) {
      std::stable_partition(tree.description().files.begin(), tree.description().files.end(),
                            [](const package::Entry& e) { return std::holds_alternative<Symlink>(e); });
    }
    const std::string copy = tree.temp() / "copy";
    std::filesystem::copy(tree.at(versions), copy,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    tree.remove(current);
    ASSERT_EQ(::symlink("B", tree.at(current).c_str()), 0);  // the copy keeps the described "A"
    Result<void> result;
    {
      BeforeCall swap(row.call, "/" + row.path, [&] {
        std::filesystem::rename(tree.at(versions), tree.temp() / "aside");
        ASSERT_EQ(::symlink(copy.c_str(), tree.at(versions).c_str()), 0);
      });
      result = tree.verify();
      EXPECT_TRUE(swap.ran());
    }
    EXPECT_EQ(outcome(result), text(row.expected));
  }
}

// A member proven, then swapped for another kind before the last walk of the tree: the walk finds it
// as it is now and refuses it, rather than passing over a link or into a directory it was never shown.
TEST(VerifyTree, AMemberOfAnotherKindByTheWalkIsRefused) {
  struct Row {
    std::string name;
    std::string member;
    std::function<void(Tree&, const std::string& aside)> swap;  // `aside` holds the member moved away
    Code expected;
  };
  const std::vector<Row> rows = {
      {"a directory swapped for a link to its copy", "Contents/MacOS",
       [](Tree& tree, const std::string& aside) {
         std::filesystem::copy(aside, tree.temp() / "copy", std::filesystem::copy_options::recursive);
         ASSERT_EQ(::symlink((tree.temp() / "copy").c_str(), tree.at("Contents/MacOS").c_str()), 0);
       },
       Code::DIRECTORY_MISSING},
      {"an empty file swapped for an empty directory", "Contents/Resources/empty",
       [](Tree& tree, const std::string&) { ASSERT_EQ(::mkdir(tree.at("Contents/Resources/empty").c_str(), 0755), 0); },
       Code::FILE_TYPE_INVALID},
      {"a link swapped for a link's target copied in", "Contents/Frameworks/X.framework/Versions/Current",
       [](Tree& tree, const std::string&) {
         std::filesystem::copy(tree.at("Contents/Frameworks/X.framework/Versions/A"),
                               tree.at("Contents/Frameworks/X.framework/Versions/Current"),
                               std::filesystem::copy_options::recursive);
       },
       Code::LINK_INVALID},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    build_bundle(tree);
    const std::string aside = tree.temp() / "aside";
    Result<void> result;
    {
      // The walk's first listing comes after every member was proven.
      BeforeCall swap(platform::Call::LIST, "", [&] {
        std::filesystem::rename(tree.at(row.member), aside);
        row.swap(tree, aside);
      });
      result = tree.verify();
      EXPECT_TRUE(swap.ran());
    }
    EXPECT_EQ(outcome(result), text(row.expected));
  }
}

// Runs `check` in a child process without the privilege to ignore permissions, returning its exit
// status; tests run as root, and root may list and read anything.
int without_privilege(const std::function<int()>& check) {
  // The child gets a copy of the parent's memory, so what `check` does to variables or test
  // results is lost to the parent. Only the exit status comes back.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is given up first, because after setuid the process may no longer change it. 77
    // tells the caller that privileges could not be dropped. Leaving by _exit runs no destructors
    // or exit handlers, so the child does not delete the temporary tree its parent still uses.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    ::_exit(check());
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by a signal is turned into a non-zero number, such as 128 + 6 = 134 for an abort, so a
  // crashed child cannot pass for a success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Exit status 0 when `result` failed with `expected`, 1 otherwise.
int expect_code(const Result<void>& result, Code expected) { return !result && result.error() == expected ? 0 : 1; }

TEST(VerifyTree, PermissionDenied) {
  struct Row {
    std::string name;
    std::string path;
    mode_t mode;
    Code expected;
  };
  // Contents/Plugins can still be looked up through its parent and fails only when the walk lists
  // it. Mode 0600 lacks the search bit, so Contents/MacOS itself passes and the executable below
  // it fails. These modes deny the needed access to the owner too, so the rows also hold when the
  // tests are not run as root.
  const std::vector<Row> rows = {
      {"a directory that cannot be listed", "Contents/Plugins", 0, Code::DIRECTORY_UNAVAILABLE},
      {"a directory that cannot be searched", "Contents/MacOS", 0600, Code::PATH_UNAVAILABLE},
      {"a file that cannot be opened", "Contents/Info.plist", 0, Code::FILE_UNAVAILABLE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    build_bundle(tree);
    ASSERT_EQ(::chmod(tree.temp().path().c_str(), 0755), 0);  // let the unprivileged child in
    ASSERT_EQ(::chmod(tree.at(row.path).c_str(), row.mode), 0);
    // The comparison is made in the child, where a failed GoogleTest expectation would go
    // unnoticed, so it is returned as 0 or 1.
    int status = without_privilege([&] { return expect_code(tree.verify(), row.expected); });
    if (status == 77) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
  }
}

TEST(VerifyTree, LeavesNoDescriptorOpen) {
  // Taken before any tree exists. A descriptor left open by one of the runs below stays in the
  // count, so one comparison at the end covers them all, including the early returns in the middle
  // of a file or of the walk.
  const std::size_t before = open_descriptors();
  run_breakages({
      {"size mismatch while hashing", [](Tree& tree) { file_entry(tree, "Contents/Resources/app.asar").size = 1; },
       text(Code::SIZE_MISMATCH)},
      {"hash mismatch", [](Tree& tree) { file_entry(tree, "Contents/Resources/app.asar").size += 1; },
       text(Code::HASH_MISMATCH)},
      {"unexpected file deep in the walk",
       [](Tree& tree) { write_file(tree.at("Contents/Frameworks/X.framework/Versions/A/extra"), "x"); },
       text(Code::UNEXPECTED_FILE)},
      {"invalid name in the walk", [](Tree& tree) { write_file(tree.at("Contents/Plugins/\xff"), "x"); },
       text(Code::PATH_INVALID)},
  });
  Tree tree;
  build_bundle(tree);
  EXPECT_EQ(outcome(tree.verify(true)), text(Code::CANCELLED));
  // The successful run belongs here as well, as it opens all listed files and walks every
  // directory to the end.
  EXPECT_EQ(outcome(tree.verify()), "ok");
  EXPECT_EQ(outcome(staging::open_read(tree.at("Contents"))), text(Code::FILE_TYPE_INVALID));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace updates
