/*
 * Builds the release trees and envelopes the crash proofs start from, and judges what an
 * interrupted update left behind. Trees are compared as text: describe_tree lists a tree in sorted
 * lines, make_fixture stores that text for each release, and release_at finds the stored text a
 * tree equals. invariant_violations rests on that answer; settle_violations runs recovery twice
 * before asking it, and live_violations runs a further install. Faults of the code under test come
 * back as strings, while a fixture that cannot be built or read ends the process through
 * broken_fixture.
 */
#include "crash/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "support/bundles.h"
#include "support/scratch_tree.h"
#include "support/support.h"
#include "updates/catalog/digests.h"
#include "updates/staging/cancel.h"

namespace crash_fixture {

using updates::macos::Replacement;
using updates::package::VerifiedPackage;

namespace {

Outcome recover_with(const Fixture& fixture, const VerifiedPackage& package) {
  return run_on_replacement(fixture, [&](Replacement& replacement) { return replacement.recover(package); });
}

}  // namespace

// Exits with 2, apart from the 1 that stands for a violation, so a harness can tell a bad set-up
// from a finding. std::exit does not unwind the stack, so the callers' local objects are not
// destroyed.
[[noreturn]] void broken_fixture(const std::string& what) {
  std::cerr << "crash-driver: " << what << "\n";
  std::exit(2);
}

std::optional<Fixture> resolve(const std::string& dir) {
  // With a null buffer realpath allocates its result with malloc, hence the free deleter. It fails
  // on a path that does not exist, which becomes nullopt. The resolved root matters because paths
  // built from it are later compared as plain strings.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return Fixture{resolved.get()};
}

// Uses lstat, so a dangling link counts as present. Whatever the reason for a failure, the path
// reads as absent.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An empty file gives an empty string and a failure gives nullopt, so callers can tell them apart.
// O_NOFOLLOW makes a link in the last component fail instead of yielding its target's bytes.
std::optional<std::string> slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  // The size is only a reservation: the loop below reads until read returns 0, so a failed fstat
  // or a file that grows does not cut the result short.
  if (struct stat st {}; ::fstat(fd, &st) == 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a fixture file directly; the driver's short-write hook only counts once armed, and fixtures
// are built before.
void put(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) broken_fixture("cannot create " + path);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from the bytes already done. An
  // empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) broken_fixture("cannot write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A failed listing gives no names, so a missing directory looks the same as an empty one.
std::vector<std::string> names_in(const std::string& dir) {
  return scratch_tree::list(dir).value_or(std::vector<std::string>{});
}

// ---- Tree descriptions ------------------------------------------------------------------------------

namespace {

// The proofs describe the same large files over and over (the power-loss model links them from one
// store); a file is read again only when its inode, size or change time differ from the last reading.
std::optional<std::string> digest_of(const std::string& path, const struct stat& st) {
  using Identity = std::tuple<dev_t, ino_t, off_t, time_t, long>;
  // Kept for the life of the process. The device is part of the key because inode numbers are
  // unique only within one file system. The change time also moves on a chmod or a new hard link,
  // which costs one more reading of the same bytes.
  static std::map<Identity, std::string> known;
  const Identity identity{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  if (const auto found = known.find(identity); found != known.end()) return found->second;
  auto content = slurp(path);
  if (!content) return std::nullopt;
  return known[identity] = updates::catalog::hash(*content);
}

// Appends one line for each entry below the root, going down into directories; false means the
// whole description must be dropped. The root itself gets no line, so its mode is not part of the
// text. That is why a release whose top directory carries an extra bit still equals its reference,
// and why invariant_violations checks that mode separately.
bool describe_into(const std::string& root, const std::string& relative, std::vector<std::string>& lines) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  for (const auto& name : names_in(dir)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // The whole mode, special bits included: a directory another account could write into, or a bit
    // carried over that nothing in a bundle needs, makes it another tree than the release.
    char mode[8];
    // Four octal digits, so 0644 gives "0644" and a set-group-id directory "2755"; with the
    // terminator this fits the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode) & 07777u);
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(std::string("d ") + mode + " " + rel);
      if (!describe_into(root, rel, lines)) return false;
    } else if (S_ISREG(st.st_mode)) {
      auto digest = digest_of(path, st);
      if (!digest) return false;
      lines.push_back(std::string("f ") + mode + " " + rel + " " + *digest);
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // readlink does not terminate its result, so the string below is built from the returned
      // length.
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n < 0) return false;
      lines.push_back("l - " + rel + " " + std::string(target, static_cast<std::size_t>(n)));
    } else {
      // A socket, pipe or device makes the tree impossible to describe, so release_at matches it
      // to no release.
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> describe_tree(const std::string& root) {
  struct stat st {};
  // lstat refuses a link to a directory here: a bundle replaced by a link is not a tree. An empty
  // directory is one, and gives an empty text.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::vector<std::string> lines;
  if (!describe_into(root, "", lines)) return std::nullopt;
  // Sorting the finished lines makes the text independent of the order in which directories are
  // listed.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Copies a tree with its modes and links; the reference texts of source and copy must then agree.
void copy_tree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) broken_fixture("cannot read " + from);
  if (S_ISDIR(st.st_mode)) {
    // The directory starts as 0700 so that its entries can be created even when the source is
    // read-only; the real mode is set only after they are copied. The chmod also restores bits
    // that the umask or mkdir would drop.
    if (::mkdir(to.c_str(), 0700) != 0) broken_fixture("cannot create " + to);
    for (const auto& name : names_in(from)) copy_tree(from + "/" + name, to + "/" + name);
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) broken_fixture("cannot chmod " + to);
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(from.c_str(), target, sizeof target);
    if (n < 0 || ::symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0) {
      broken_fixture("cannot copy the link " + from);
    }
  } else if (S_ISREG(st.st_mode)) {
    auto content = slurp(from);
    if (!content) broken_fixture("cannot read " + from);
    put(to, *content);
    // put creates files as 0644 less the umask, so the source's mode, executable bit included, has
    // to be set afterwards.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) broken_fixture("cannot chmod " + to);
  } else {
    broken_fixture("unexpected file type at " + from);
  }
}

void remove_tree(const std::string& path) { scratch_tree::remove(path); }


// ---- Packages and results --------------------------------------------------------------------------

VerifiedPackage load_package(const Fixture& fixture, std::string_view version) {
  auto text = slurp(fixture.envelope(version));
  if (!text) broken_fixture("missing envelope " + fixture.envelope(version));
  // make_fixture also calls this for each envelope it writes and drops the result, so that one
  // which does not verify stops the set-up and not a later crash run.
  auto package = VerifiedPackage::standalone(*text, kTarget);
  if (!package) broken_fixture("the envelope of " + std::string(version) + " does not verify: " +
                               std::string(package.error().text()));
  return std::move(*package);
}

// The descriptors open right now, as the system lists them (the listing's own descriptor left out).
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* stream = ::opendir("/proc/self/fd");
  if (stream == nullptr) broken_fixture("cannot list /proc/self/fd");
  const int own = ::dirfd(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // atoi would turn both names into 0 and list descriptor 0 as open even when it is closed.
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(stream);
  return fds;
}

// ---- The fixture ------------------------------------------------------------------------------------

Fixture make_fixture(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) broken_fixture("cannot create " + dir + " (it must not exist)");
  // realpath needs an existing path, so this can only follow the mkdir, whose success is also what
  // the unchecked dereference relies on.
  const Fixture fixture = *resolve(dir);
  for (const char* sub : {"/releases", "/trees", "/Applications"}) {
    if (::mkdir((fixture.root + sub).c_str(), 0755) != 0) broken_fixture("cannot create " + fixture.root + sub);
  }

  const pack::SecretKey key = testing_support::demo_key();
  struct Release {
    std::string_view version;
    const char* release_id;
  };
  for (const Release& release : {Release{kOld, "00000000-0000-4000-8000-000000000100"},
                                 Release{kNew, "00000000-0000-4000-8000-000000000110"},
                                 Release{kNext, "00000000-0000-4000-8000-000000000120"}}) {
    testing_support::BundleSpec spec;
    spec.version = std::string(release.version);
    spec.release_id = release.release_id;
    // Each release adds a file and changes one, so the trees differ in shape and in content.
    spec.extra_files["Contents/Resources/notes.txt"] = "release notes of " + spec.version + "\n";
    spec.extra_files["Contents/Resources/added-in-" + spec.version + ".txt"] = spec.version + "\n";
    // A library that changes a little in each release, and that deflate cannot shrink: the reconstruction
    // of the next release makes it from a patch against the installed one.
    std::string library = testing_support::noise(48 * 1024, 5);
    // The noise is asked for with the same arguments each time, and the replacement keeps the
    // length: for "1.1.0" only bytes 20000 to 20004 of the 49152 are overwritten.
    library.replace(20000, spec.version.size(), spec.version);
    spec.extra_files["Contents/Frameworks/engine.dylib"] = library;
    testing_support::build_bundle(fixture.release(release.version), spec, key);
  }
  // googletest files assertions that fail outside a running test under the ad hoc result. No test
  // runner reports them here, so they are looked up and printed before the releases are used.
  const auto& built = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  if (built.Failed()) {
    for (int i = 0; i < built.total_part_count(); ++i) std::cerr << built.GetTestPartResult(i).message() << "\n";
    broken_fixture("building the releases failed");
  }
  for (std::string_view version : {kOld, kNew, kNext}) {
    auto tree = describe_tree(fixture.release(version));
    if (!tree) broken_fixture("cannot describe release " + std::string(version));
    put(fixture.tree(version), *tree);
  }

  put(fixture.envelope(kNew), testing_support::make_envelope(fixture.release(kNew), {std::string(kOld)}, key,
                                                             fixture.release(kOld)));
  put(fixture.envelope(kNext), testing_support::make_envelope(fixture.release(kNext), {std::string(kNew)}, key,
                                                              fixture.release(kNew)));
  (void)load_package(fixture, kNew);
  (void)load_package(fixture, kNext);

  // The installed bundle's top directory carries a set-group-id bit (as a folder some systems mark for
  // a group does): the invariant's proof that no update carries it to the new one.
  if (::chmod(fixture.release(kOld).c_str(), 02755) != 0) broken_fixture("cannot chmod the old release");
  // Copied after the chmod above, so the installed bundle carries the set-group-id bit too. The
  // reference texts are unaffected, as they leave out the top directory's mode.
  copy_tree(fixture.release(kOld), fixture.destination());
  {
    // Opened before the candidate is copied, because copy_tree creates only candidate.app itself
    // and needs the work directory to be there. The block ends the Replacement's life before the
    // trees are compared.
    auto replacement = Replacement::open(fixture.destination());
    if (!replacement) broken_fixture("open: " + std::string(replacement.error().text()));
    copy_tree(fixture.release(kNew), replacement->directory() + "/candidate.app");
    // The checks find the work directory by the fixture's own path, without opening a Replacement,
    // so the two must agree from the start.
    if (replacement->directory() != fixture.work_directory()) broken_fixture("unexpected work directory");
  }
  if (describe_tree(fixture.destination()) != slurp(fixture.tree(kOld)) ||
      describe_tree(fixture.work_directory() + "/candidate.app") != slurp(fixture.tree(kNew))) {
    broken_fixture("copies differ from their releases");
  }
  return fixture;
}

// Which reference release the tree at `path` is, if any.
std::optional<std::string_view> release_at(const Fixture& fixture, const std::string& path) {
  auto tree = describe_tree(path);
  if (!tree) return std::nullopt;
  for (std::string_view version : {kOld, kNew, kNext}) {
    // The tree is known to be present here, so a reference file that cannot be read, a nullopt,
    // equals nothing and that release is passed over.
    if (tree == slurp(fixture.tree(version))) return version;
  }
  return std::nullopt;
}

std::vector<std::string> invariant_violations(const Fixture& fixture, bool expect_new, Candidate candidate) {
  std::vector<std::string> violations;
  const std::string work = fixture.work_directory();

  struct stat st {};
  if (::lstat(fixture.destination().c_str(), &st) != 0) {
    violations.push_back("the destination is missing");
  } else if (!S_ISDIR(st.st_mode)) {
    violations.push_back("the destination is not a real directory");
  } else {
    const auto release = release_at(fixture, fixture.destination());
    // Release 1.2.0 is reported here as well: the runs judged by this check go from 1.0.0 to 1.1.0
    // and may leave only those two.
    if (!release || (*release != kOld && *release != kNew)) {
      violations.push_back("the destination is neither the old nor the new release (a mixture)");
    } else if (expect_new && *release != kNew) {
      violations.push_back("the destination is the old release after the swap was confirmed");
    }
    // Old release or new, the bundle in place opens for everyone who could open the old one; the new one
    // takes none of the old one's set-id or sticky bits, the old one keeps its mode exactly.
    struct stat old_root {};
    if (::lstat(fixture.release(kOld).c_str(), &old_root) != 0) broken_fixture("cannot read the old release");
    // With the old top directory at 02755, the new release must show 0777 & 02755 = 0755, while
    // the old one must still show 07777 & 02755 = 02755. A tree that matches no release is held to
    // the full old mode.
    const unsigned wanted = (release && *release == kNew ? 0777u : 07777u) & static_cast<unsigned>(old_root.st_mode);
    if ((st.st_mode & 07777u) != wanted) {
      violations.push_back("the destination's permissions are not the old bundle's");
    }
  }

  // Nothing but the bundle and its work directory may appear beside it.
  for (const auto& name : names_in(fixture.applications())) {
    if (name != "Orvandelle.app" && fixture.applications() + "/" + name != work) {
      violations.push_back("unexpected entry beside the bundle: " + name);
    }
  }

  const auto entries = names_in(work);
  const auto has = [&](std::string_view name) { return std::find(entries.begin(), entries.end(), name) != entries.end(); };
  if (has("replace.pending")) violations.push_back("replace.pending remains after recovery");
  // Only replace.complete excuses a previous.app. Beside a replace.pending it is reported as a
  // second violation.
  if (has("previous.app") && !has("replace.complete")) violations.push_back("previous.app remains without a journal");
  for (const auto& name : entries) {
    // A bundle set aside under such a name must still be the whole new release; a partial or
    // altered one is a violation.
    if (name.starts_with("unconfirmed-") && release_at(fixture, work + "/" + name) != kNew) {
      violations.push_back(name + " is not the new release");
    }
  }
  // Checked only when the caller expects the candidate to be intact. Its absence is no violation,
  // since a finished swap moves it to the destination.
  if (candidate == Candidate::KEPT_WHOLE && has("candidate.app") && release_at(fixture, work + "/candidate.app") != kNew) {
    violations.push_back("candidate.app changed");
  }
  return violations;
}

std::vector<std::string> settle_violations(const Fixture& fixture, const VerifiedPackage& package, bool expect_new,
                                           Candidate candidate) {
  std::vector<std::string> violations;
  const Outcome first = recover_with(fixture, package);
  if (first.status != 0) violations.push_back("recovery failed: " + first.text + (first.status == 4 ? " (leak)" : ""));
  // The work directory lies inside Applications, so this text covers the journal files and the
  // candidate as well as the bundle. It is taken after the first recovery, which may change the
  // disk; the second may not.
  const auto before = describe_tree(fixture.applications());
  const Outcome second = recover_with(fixture, package);
  if (second.status != 0) {
    // Compared only when the second recovery succeeded, so one failure is not reported twice.
    // Names, modes, contents and link targets count; a file rewritten with the same bytes goes
    // unnoticed.
    violations.push_back("a second recovery failed: " + second.text + (second.status == 4 ? " (leak)" : ""));
  } else if (describe_tree(fixture.applications()) != before) {
    violations.push_back("a second recovery changed the disk");
  }
  // Runs even when a recovery failed, so the report also shows the state that failure left.
  for (auto& violation : invariant_violations(fixture, expect_new, candidate)) violations.push_back(std::move(violation));
  return violations;
}

std::vector<std::string> live_violations(const Fixture& fixture) {
  const auto installed = release_at(fixture, fixture.destination());
  if (!installed || (*installed != kOld && *installed != kNew)) return {"no release to update from"};
  // Goes one release up from what is installed: 1.0.0 gets 1.1.0, and 1.1.0 gets 1.2.0, matching
  // the two envelopes make_fixture writes.
  const std::string_view target = *installed == kOld ? kNew : kNext;
  const VerifiedPackage package = load_package(fixture, target);
  const std::string candidate = fixture.work_directory() + "/candidate.app";

  const Outcome outcome = run_on_replacement(fixture, [&](Replacement& replacement) -> updates::Result<void> {
    // A crash may have left a candidate that is partial or of another release. It is removed and
    // copied afresh, while one that already is the target is used as it stands.
    if (present(candidate) && release_at(fixture, candidate) != target) remove_tree(candidate);
    if (!present(candidate)) copy_tree(fixture.release(target), candidate);
    const updates::staging::CancelFlag never_set{false};
    TRY(replacement.install(package, never_set));
    return replacement.confirm_started();
  });
  std::vector<std::string> violations;
  // A failed install ends the check here, as the leftovers it may have would only repeat the same
  // failure.
  if (outcome.status != 0) {
    violations.push_back("the next install of " + std::string(target) + " over " + std::string(*installed) +
                         " fails with " + outcome.text + (outcome.status == 4 ? " (leak)" : ""));
    return violations;
  }
  if (release_at(fixture, fixture.destination()) != target) {
    violations.push_back("the next install did not leave release " + std::string(target));
  }
  // Stricter than invariant_violations, which accepts previous.app beside replace.complete: once
  // the install is confirmed, none of these names may remain.
  for (const char* leftover : {"previous.app", "replace.pending", "replace.complete", "candidate.app"}) {
    if (present(fixture.work_directory() + "/" + leftover)) {
      violations.push_back(std::string(leftover) + " remains after the next install");
    }
  }
  return violations;
}

}  // namespace crash_fixture
