// The platform layer as macOS and Linux share it: every call is written here once, and linux.cpp and
// darwin.cpp hold only the few system calls that differ (internal.h lists them).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>

#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/system.h"

namespace platform {

using internal::checked;
using internal::checked_value;
using internal::failure;
using internal::has_nul;
using internal::kMinusOne;
using internal::kNullPointer;
using internal::unobserved;

// ---- Errors and descriptors ----------------------------------------------------------------------

bool SysError::not_found() const { return number == ENOENT; }
bool SysError::already_exists() const { return number == EEXIST; }
bool SysError::bad_descriptor() const { return number == EBADF; }
// POSIX lets the two numbers differ, so both are compared even where they are equal.
bool SysError::would_block() const { return number == EWOULDBLOCK || number == EAGAIN; }

// Closes what is held before taking over `fd`, so `fd` must not be the descriptor already held: it
// would be stored after being closed. The move assignment guards against this with its self check.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone after EINTR on Linux
  fd_ = fd;
}

SysResult<void> UniqueFd::close() {
  // Ownership is given up before the call, so the destructor cannot close the same number again,
  // even when close reports an error. By then the number may belong to a file another thread has
  // opened.
  const int fd = std::exchange(fd_, -1);
  // Nothing held counts as success, so a second close() is harmless.
  if (fd < 0) return {};
  // Made once, never repeated (after EINTR the descriptor is already gone on Linux), so it cannot go
  // through `take`; its errno is still taken at once.
  const int result = ::close(fd);
  const int error = result == -1 ? errno : 0;
  if (error != 0) {
    internal::remember_failure("close", "", error);
    return failure(error);
  }
  return {};
}

// ---- The seam ------------------------------------------------------------------------------------

namespace {

Observer* g_observer = nullptr;
// Per thread: the window process runs its bridges on threads of their own.
thread_local std::shared_ptr<const FailedCall> t_last_failure;
// The last remembered failure until a failed result takes it over, and the errno it failed with.
thread_local std::shared_ptr<const FailedCall> t_unclaimed;
thread_local int t_unclaimed_error = 0;

std::string_view call_name(Call call) {
  switch (call) {
    case Call::OPEN: return "open";
    case Call::READ: return "read";
    case Call::WRITE: return "write";
    case Call::FULL_SYNC: return "full_sync";
    case Call::WRITE_OUT: return "write_out";
    case Call::BARRIER: return "barrier";
    case Call::STATUS: return "status";
    case Call::READ_LINK: return "read_link";
    case Call::REAL_PATH: return "real_path";
    case Call::SPACE: return "available_space";
    case Call::MAKE_DIRECTORY: return "make_directory";
    case Call::REMOVE_DIRECTORY: return "remove_directory";
    case Call::REMOVE_FILE: return "remove_file";
    case Call::RENAME: return "rename";
    case Call::HARD_LINK: return "hard_link";
    case Call::MAKE_SYMLINK: return "make_symlink";
    case Call::CHANGE_MODE: return "change_mode";
    case Call::LOCK: return "lock";
    case Call::LIST: return "list";
    case Call::SPAWN: return "spawn";
  }
  return "call";
}

// The path a failed call acted on: its own, both of a rename or link, or the descriptor's.
std::string failed_path(const CallInfo& info) {
  // Three cases: no path, where the descriptor is looked up; a relative name with a descriptor,
  // joined to its directory; and any other path, used as given. For example, "b" below a
  // descriptor for /a becomes "/a/b". A negative descriptor, AT_FDCWD included, means there is no
  // directory to name, so a relative path stays relative.
  std::string path(info.path);
  if (path.empty()) return info.fd >= 0 ? internal::descriptor_path(info.fd) : std::string();
  if (path.front() != '/' && info.fd >= 0) {
    // A name relative to an open directory.
    std::string directory = internal::descriptor_path(info.fd);
    if (!directory.empty()) path = directory + "/" + path;
  }
  // Only these two show the second path. A failed symbolic link is named by the link's own path,
  // although its content also travels in `path2`.
  if (info.call == Call::RENAME || info.call == Call::HARD_LINK) path += " -> " + std::string(info.path2);
  return path;
}

}  // namespace

// A null pointer removes the observer, after which `intercept` lets every call through.
void set_observer(Observer* observer) { g_observer = observer; }

std::optional<FailedCall> last_failed_call() {
  if (t_last_failure == nullptr) return std::nullopt;
  return *t_last_failure;
}

namespace internal {

std::optional<int> intercept(const CallInfo& call) {
  if (g_observer == nullptr) return std::nullopt;
  return g_observer->before(call);
}

std::optional<int> admit(const CallInfo& info) {
  std::optional<int> refused;
  // Checked before the observer is asked, so an observer never sees a path with a NUL in it.
  // `path2` is covered too, which protects the target of a rename and the content of a symbolic
  // link.
  if (has_nul(info.path) || has_nul(info.path2)) {
    refused = EINVAL;
  } else {
    refused = intercept(info);
  }
  // The observer's "skip" is no failure (only a full synchronisation honours it, and reports success).
  if (refused && *refused != kSkipCall) remember_failure(call_name(info.call), failed_path(info), *refused);
  return refused;
}

int finish(const CallInfo& info, int error) {
  // Runs only for calls that were really made; one refused by `admit` does not get here. The error
  // arrives as a plain number, so whatever the observer or the path lookup below does to errno
  // cannot change the result.
  if (g_observer != nullptr) g_observer->after(info, error);
  if (error != 0) remember_failure(call_name(info.call), failed_path(info), error);
  return error;
}

void remember_failure(std::string_view call, std::string_view path, int error) {
  t_last_failure = std::make_shared<const FailedCall>(FailedCall{std::string(call), std::string(path), std::strerror(error)});
  t_unclaimed = t_last_failure;
  t_unclaimed_error = error;
}

std::unexpected<SysError> failure(int error) {
  SysError failed{error};
  if (t_unclaimed != nullptr && t_unclaimed_error == error) failed.call = std::move(t_unclaimed);
  t_unclaimed = nullptr;
  return std::unexpected(std::move(failed));
}

SysResult<std::string> read_link_at(const CallInfo& info, int dir_fd, const char* name) {
  std::string buffer(256, '\0');
  for (;;) {
    auto n = checked_value(info, [&] { return ::readlinkat(dir_fd, name, buffer.data(), buffer.size()); }, kMinusOne);
    if (!n) return std::unexpected(n.error());
    if (static_cast<std::size_t>(*n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(*n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly truncated: read again with more room
  }
}

}  // namespace internal

// ---- Opening -------------------------------------------------------------------------------------

namespace {

// READ is zero and cannot be tested for, so reading is what remains when neither write flag is
// set. READ_WRITE wins if WRITE is given as well. For example, WRITE | CREATE | EXCLUSIVE is 1 + 4
// + 8 = 13 and gives O_WRONLY, O_CREAT and O_EXCL, plus the close-on-exec that every open gets.
int open_flags(Open how) {
  int flags = O_CLOEXEC;
  if (has(how, Open::READ_WRITE)) {
    flags |= O_RDWR;
  } else if (has(how, Open::WRITE)) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (has(how, Open::CREATE)) flags |= O_CREAT;
  if (has(how, Open::EXCLUSIVE)) flags |= O_EXCL;
  if (has(how, Open::TRUNCATE)) flags |= O_TRUNC;
  if (has(how, Open::NO_FOLLOW)) flags |= O_NOFOLLOW;
  if (has(how, Open::NON_BLOCK)) flags |= O_NONBLOCK;
  if (has(how, Open::DIRECTORY)) flags |= O_DIRECTORY;
  return flags;
}

// One open under the seam, seen as `info`; `call` makes it and returns the descriptor or -1.
template <typename F>
SysResult<UniqueFd> observed_open(const CallInfo& info, F&& call) {
  // A refusal ends here with no descriptor made and no `after` call to the observer.
  if (auto refused = internal::admit(info)) return failure(*refused);
  const auto taken = internal::take(call, kMinusOne);
  // The observer learns the new descriptor, so it can follow calls on it.
  const CallInfo opened{.call = Call::OPEN, .path = info.path, .fd = taken.error == 0 ? taken.value : info.fd};
  if (internal::finish(opened, taken.error) != 0) return failure(taken.error);
  return UniqueFd(taken.value);
}

SysResult<UniqueFd> open_checked(int dir_fd, const std::string& path, Open how, unsigned mode) {
  // AT_FDCWD is only a marker, not an open descriptor, so the observer and the diagnostics are
  // told -1 instead.
  return observed_open(CallInfo{.call = Call::OPEN, .path = path, .fd = dir_fd == AT_FDCWD ? -1 : dir_fd}, [&] {
    return ::openat(dir_fd, path.c_str(), open_flags(how), static_cast<mode_t>(mode));
  });
}

// Whether `relative` could name something outside the directory it is taken from whatever the links:
// an absolute path, or a ".." component. Refused outright rather than resolved.
bool leaves_directory(std::string_view relative) {
  // Compares whole components, so "..a" passes while "a/../b" is refused: the first slash is at 1
  // and "a" is fine, then the component from 2 to the slash at 4 is "..". An empty component, as
  // in "a//b", passes.
  if (relative.starts_with('/')) return true;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    if (relative.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

// Resolution that runs through too many links ends in the same number, so true does not prove that
// one particular link was refused.
bool through_link(const SysError& error) { return error.number == ELOOP; }

SysResult<HeldDirectory> hold_directory(const std::string& path, Follow follow) {
  // Non-blocking: a named pipe at `path` fails as no directory instead of waiting for a writer.
  Open how = Open::READ | Open::DIRECTORY | Open::NON_BLOCK;
  if (follow == Follow::NO) how = how | Open::NO_FOLLOW;
  auto fd = open_file(path, how);
  if (!fd) return std::unexpected(fd.error());
  // The path is kept only to build names for the observer and for diagnostics. Later opens go
  // through the descriptor, so they stay in this directory even if it is renamed or something else
  // appears at the path.
  return HeldDirectory{std::move(*fd), path};
}

SysResult<UniqueFd> open_beneath(const HeldDirectory& dir, const std::string& relative, Open how, unsigned mode) {
  // The joined path is what the seam sees, and it also brings a NUL in `relative` before the check
  // in `admit`. The open itself uses only the descriptor and `relative`.
  std::string whole = dir.path;
  if (whole.empty() || whole.back() != '/') whole.push_back('/');
  whole += relative;
  return observed_open(CallInfo{.call = Call::OPEN, .path = whole}, [&] {
    // The test sits inside the call, so a refusal takes the same route as a system failure: `take`
    // reads the errno set here, then the observer hears of it and it is remembered. Testing
    // earlier would bypass both.
    if (leaves_directory(relative)) {
      errno = EXDEV;
      return -1;
    }
    return internal::open_beneath(dir.fd.get(), relative.c_str(), open_flags(how), mode);
  });
}

namespace {

// The parent of `relative` below `dir`, opened as `open_beneath` opens it (`dir` itself, borrowed, for a
// name directly inside it), and the last component to be made in it.
struct ParentBeneath {
  UniqueFd owned;  // invalid when the parent is `dir` itself
  int fd = -1;
  std::string name;
};

SysResult<ParentBeneath> parent_beneath(const HeldDirectory& dir, const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  ParentBeneath parent{.name = slash == std::string::npos ? relative : relative.substr(slash + 1)};
  if (slash == std::string::npos) {
    parent.fd = dir.fd.get();
    return parent;
  }
  // No link is passed in any component, the last included; without a no-follow flag, a link there is
  // named as one (ELOOP) rather than as no directory.
  auto opened = open_beneath(dir, relative.substr(0, slash), Open::READ | Open::DIRECTORY | Open::NON_BLOCK);
  if (!opened) return std::unexpected(opened.error());
  parent.fd = opened->get();
  parent.owned = std::move(*opened);
  return parent;
}

std::string whole_path(const HeldDirectory& dir, const std::string& relative) {
  std::string whole = dir.path;
  if (whole.empty() || whole.back() != '/') whole.push_back('/');
  return whole + relative;
}

}  // namespace

SysResult<UniqueFd> make_directory_beneath(const HeldDirectory& dir, const std::string& relative, unsigned mode) {
  const std::string whole = whole_path(dir, relative);
  const CallInfo info{.call = Call::MAKE_DIRECTORY, .path = whole};
  if (leaves_directory(relative)) {
    if (auto refused = internal::admit(info)) return failure(*refused);
    return failure(internal::finish(info, EXDEV));
  }
  auto parent = parent_beneath(dir, relative);
  if (!parent) return std::unexpected(parent.error());
  auto made = checked(info, [&] { return ::mkdirat(parent->fd, parent->name.c_str(), static_cast<mode_t>(mode)); });
  if (!made) return std::unexpected(made.error());
  // Opened from the same parent, without following: a link put in its place since is refused.
  return observed_open(CallInfo{.call = Call::OPEN, .path = whole}, [&] {
    return ::openat(parent->fd, parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
}

SysResult<void> make_symlink_beneath(const HeldDirectory& dir, const std::string& relative, const std::string& content) {
  const std::string whole = whole_path(dir, relative);
  const CallInfo info{.call = Call::MAKE_SYMLINK, .path = whole, .path2 = content};
  if (leaves_directory(relative)) {
    if (auto refused = internal::admit(info)) return failure(*refused);
    return failure(internal::finish(info, EXDEV));
  }
  auto parent = parent_beneath(dir, relative);
  if (!parent) return std::unexpected(parent.error());
  return checked(info, [&] { return ::symlinkat(content.c_str(), parent->fd, parent->name.c_str()); });
}

SysResult<std::string> read_link_beneath(const HeldDirectory& dir, const std::string& relative) {
  const std::string whole = whole_path(dir, relative);
  const CallInfo info{.call = Call::READ_LINK, .path = whole};
  if (leaves_directory(relative)) {
    if (auto refused = internal::admit(info)) return failure(*refused);
    return failure(internal::finish(info, EXDEV));
  }
  auto parent = parent_beneath(dir, relative);
  if (!parent) return std::unexpected(parent.error());
  return internal::read_link_at(info, parent->fd, parent->name.c_str());
}

SysResult<UniqueFd> open_file(const std::string& path, Open how, unsigned mode) {
  return open_checked(AT_FDCWD, path, how, mode);
}

SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, Open how, unsigned mode) {
  return open_checked(dir_fd, name, how, mode);
}

SysResult<UniqueFd> duplicate(int fd) {
  // The copy shares the file offset, the status flags and any flock lock with the original.
  // Rewinding one moves the other, and a lock lasts until both are closed unless it is released
  // explicitly.
  auto copy = unobserved("duplicate", "", [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }, kMinusOne);
  if (!copy) return std::unexpected(copy.error());
  return UniqueFd(*copy);
}

// ---- Reading and writing -------------------------------------------------------------------------

namespace {

// The one write loop: `write_once(rest)` writes a part of `rest` and returns how many bytes it wrote,
// or a failure. A write that makes no progress fails the loop with EIO rather than looping forever.
template <typename WriteOnce>
SysResult<void> write_whole(std::span<const std::byte> bytes, WriteOnce&& write_once) {
  while (!bytes.empty()) {
    auto n = write_once(bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return failure(EIO);
    bytes = bytes.subspan(*n);
  }
  return {};
}

}  // namespace

SysResult<void> write_all(int fd, std::span<const std::byte> bytes) {
  return write_whole(bytes, [&](std::span<const std::byte> rest) -> SysResult<std::size_t> {
    auto n = checked_value(CallInfo{.call = Call::WRITE, .fd = fd},
                           [&] { return ::write(fd, rest.data(), rest.size()); }, kMinusOne);
    if (!n) return std::unexpected(n.error());
    // The loop fails a write that made no progress; the diagnostic names it as a failed write.
    if (*n == 0) internal::remember_failure("write", "", EIO);
    return static_cast<std::size_t>(*n);
  });
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

SysResult<std::size_t> read_once(int fd, std::span<std::byte> buffer) {
  auto n = checked_value(CallInfo{.call = Call::READ, .fd = fd},
                         [&] { return ::read(fd, buffer.data(), buffer.size()); }, kMinusOne);
  if (!n) return std::unexpected(n.error());
  return static_cast<std::size_t>(*n);
}

// Pipes and some file systems return less than was asked for before the end, so a short read is
// not taken as the end; only zero is. An error discards the count of what was already read into
// the buffer.
SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    auto n = read_once(fd, buffer.subspan(total));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

SysResult<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  // One byte beyond the limit is enough to show that the file is larger. With a limit of 10 and a
  // file of 100 bytes, the cap is 11 and the caller gets 11 bytes. The largest limit is kept as it
  // is, because adding one would wrap to 0 and nothing would be read.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::byte buffer[65536];
  while (out.size() < cap) {
    // Asking for no more than what is left of the cap keeps the result from overshooting it by up
    // to a buffer.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - out.size()));
    auto n = read_once(fd, std::span(buffer, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return out;
}

SysResult<void> rewind(int fd) {
  // Fails on a descriptor that cannot seek, such as a pipe.
  auto offset = unobserved("rewind", "", [&] { return ::lseek(fd, 0, SEEK_SET); }, kMinusOne);
  if (!offset) return std::unexpected(offset.error());
  return {};
}

void advise_sequential(int fd) {
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)fd;
#endif
}

SysResult<void> set_blocking(int fd) {
  // The current flags are read first because F_SETFL replaces the whole set; writing back only the
  // change would lose others such as O_APPEND.
  auto flags = unobserved("set_blocking", "", [&] { return ::fcntl(fd, F_GETFL); }, kMinusOne);
  if (!flags) return std::unexpected(flags.error());
  auto set = unobserved("set_blocking", "", [&] { return ::fcntl(fd, F_SETFL, *flags & ~O_NONBLOCK); }, kMinusOne);
  if (!set) return std::unexpected(set.error());
  return {};
}

// ---- Making changes durable -----------------------------------------------------------------------

namespace {

// What an observer's refusal of a synchronisation means: kSkipCall drops it as if it had succeeded
// (the power-loss proof drops one at a time this way to show it would notice), any other errno fails it.
SysResult<void> skipped_or_failed(int refused) {
  if (refused == kSkipCall) return {};
  return failure(refused);
}

// One synchronisation of a file under the seam. Never repeated after a real failure: the kernel may
// have dropped the dirty pages, and a second call would report success. EINTR is the one failure
// after which the call is repeated (nothing was written back then).
template <typename F>
SysResult<void> synchronise(const CallInfo& info, F&& call) {
  if (auto refused = internal::admit(info)) return skipped_or_failed(*refused);
  const auto taken = internal::take(call, kMinusOne);
  if (internal::finish(info, taken.error) != 0) return failure(taken.error);
  return {};
}

}  // namespace

SysResult<void> full_sync(int fd) {
  return synchronise(CallInfo{.call = Call::FULL_SYNC, .fd = fd}, [&] { return internal::sync_file(fd); });
}

SysResult<void> write_out(int fd) {
  return synchronise(CallInfo{.call = Call::WRITE_OUT, .fd = fd}, [&] { return internal::start_write_back(fd); });
}

SysResult<void> barrier(const std::string& path) {
  const CallInfo info{.call = Call::BARRIER, .path = path};
  if (auto refused = internal::admit(info)) return skipped_or_failed(*refused);
  // Any descriptor of the file system will do; non-blocking, so a named pipe at `path` cannot hold it.
  const auto opened = internal::take([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); },
                                     kMinusOne);
  if (opened.error != 0) return failure(internal::finish(info, opened.error));
  UniqueFd held(opened.value);
  // As for a file: a real failure is final, for a second call would find the error seen and succeed.
  const auto synced = internal::take([&] { return internal::sync_file_system(held.get()); }, kMinusOne);
  if (internal::finish(info, synced.error) != 0) return failure(synced.error);
  return held.close();
}

// ---- Status --------------------------------------------------------------------------------------

namespace {

FileStatus from_stat(const struct stat& st) {
  // Pipes, sockets and devices match none of the tests and keep the default type OTHER.
  FileStatus status;
  if (S_ISREG(st.st_mode)) {
    status.type = FileType::REGULAR;
  } else if (S_ISDIR(st.st_mode)) {
    status.type = FileType::DIRECTORY;
  } else if (S_ISLNK(st.st_mode)) {
    status.type = FileType::SYMLINK;
  }
  status.mode = static_cast<unsigned>(st.st_mode) & 07777u;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.inode = static_cast<std::uint64_t>(st.st_ino);
#ifdef __APPLE__
  const struct timespec changed = st.st_ctimespec;
#else
  const struct timespec changed = st.st_ctim;
#endif
  // Widened to 64 bits before multiplying, so the product does not depend on the width of time_t.
  status.changed = static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
  return status;
}

}  // namespace

SysResult<FileStatus> status(const std::string& path, Follow follow) {
  return status_at(AT_FDCWD, path, follow);
}

SysResult<FileStatus> status_at(int dir_fd, const std::string& name, Follow follow) {
  struct stat st {};
  // Without this flag a link reports its target's status, so the type SYMLINK can appear only with
  // Follow::NO.
  const int flags = follow == Follow::NO ? AT_SYMLINK_NOFOLLOW : 0;
  auto done = checked(CallInfo{.call = Call::STATUS, .path = name, .fd = dir_fd},
                      [&] { return ::fstatat(dir_fd, name.c_str(), &st, flags); });
  if (!done) return std::unexpected(done.error());
  return from_stat(st);
}

SysResult<FileStatus> status(int fd) {
  struct stat st {};
  auto done = checked(CallInfo{.call = Call::STATUS, .fd = fd}, [&] { return ::fstat(fd, &st); });
  if (!done) return std::unexpected(done.error());
  return from_stat(st);
}

SysResult<bool> exists(const std::string& path) {
  auto st = status(path, Follow::YES);
  if (st) return true;
  if (st.error().not_found()) return false;
  return std::unexpected(st.error());
}

SysResult<std::string> read_link(const std::string& path) {
  return internal::read_link_at(CallInfo{.call = Call::READ_LINK, .path = path}, AT_FDCWD, path.c_str());
}

SysResult<std::string> real_path(const std::string& path) {
  auto resolved = checked_value(CallInfo{.call = Call::REAL_PATH, .path = path},
                                [&] { return ::realpath(path.c_str(), nullptr); }, kNullPointer);
  if (!resolved) return std::unexpected(resolved.error());
  // realpath allocated this buffer with malloc, so it must go back through free; the owner does
  // that even if building the string throws.
  const std::unique_ptr<char, decltype(&std::free)> owned(*resolved, &std::free);
  return std::string(owned.get());
}

SysResult<std::uint64_t> available_space(const std::string& path) {
  struct statvfs stats {};
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. For example, 1000
  // blocks of 4096 give 4,096,000 bytes.
  auto done = checked(CallInfo{.call = Call::SPACE, .path = path}, [&] { return ::statvfs(path.c_str(), &stats); });
  if (!done) return std::unexpected(done.error());
  std::uint64_t available = 0;
  // An overflowing product counts as unlimited space.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(stats.f_bavail), static_cast<std::uint64_t>(stats.f_frsize),
                             &available)) {
    available = std::numeric_limits<std::uint64_t>::max();
  }
  return available;
}

// ---- Changing entries ----------------------------------------------------------------------------

SysResult<void> make_directory(const std::string& path, unsigned mode) {
  // The process umask still clears bits from `mode`; a caller that needs exact permissions has to
  // follow up with `change_mode`.
  return checked(CallInfo{.call = Call::MAKE_DIRECTORY, .path = path},
                 [&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); });
}

SysResult<void> remove_directory(const std::string& path) {
  // rmdir takes only an empty directory, so the contents must be removed first.
  return checked(CallInfo{.call = Call::REMOVE_DIRECTORY, .path = path}, [&] { return ::rmdir(path.c_str()); });
}

SysResult<void> remove_file(const std::string& path) {
  return checked(CallInfo{.call = Call::REMOVE_FILE, .path = path}, [&] { return ::unlink(path.c_str()); });
}

SysResult<void> rename_entry(const std::string& from, const std::string& to) {
  // An existing file at `to` is replaced in one step, unlike with `hard_link`. Both paths must be
  // on the same file system.
  return checked(CallInfo{.call = Call::RENAME, .path = from, .path2 = to},
                 [&] { return ::rename(from.c_str(), to.c_str()); });
}

SysResult<void> hard_link(const std::string& from, const std::string& to) {
  // With no flags, linkat does not follow a symbolic link at `from`: the link itself gets the
  // second name, not its target.
  return checked(CallInfo{.call = Call::HARD_LINK, .path = from, .path2 = to},
                 [&] { return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0); });
}

SysResult<void> make_symlink(const std::string& content, const std::string& path) {
  // The content is stored as text and need not lead anywhere. It goes in `path2` so that the NUL
  // check covers it.
  return checked(CallInfo{.call = Call::MAKE_SYMLINK, .path = path, .path2 = content},
                 [&] { return ::symlink(content.c_str(), path.c_str()); });
}

SysResult<void> change_mode(const std::string& path, unsigned mode) {
  // chmod follows a final symbolic link, so the target's mode changes.
  return checked(CallInfo{.call = Call::CHANGE_MODE, .path = path},
                 [&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); });
}

SysResult<void> change_mode(int fd, unsigned mode) {
  return checked(CallInfo{.call = Call::CHANGE_MODE, .fd = fd}, [&] { return ::fchmod(fd, static_cast<mode_t>(mode)); });
}

SysResult<void> try_lock_exclusive(int fd) {
  // The lock belongs to the open file, not to the process. A second, separate open of the same
  // file conflicts even within this process, while a duplicate shares the lock.
  return checked(CallInfo{.call = Call::LOCK, .fd = fd}, [&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
}

// ---- Pipes and memory ----------------------------------------------------------------------------

SysResult<Pipe> make_pipe() {
  int fds[2];
#ifdef __APPLE__
  // macOS has no pipe2, so close-on-exec is set in a second step on each end.
  auto made = unobserved("make_pipe", "", [&] { return ::pipe(fds); }, kMinusOne);
  if (!made) return std::unexpected(made.error());
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  auto made = unobserved("make_pipe", "", [&] { return ::pipe2(fds, O_CLOEXEC); }, kMinusOne);
  if (!made) return std::unexpected(made.error());
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void release_pages(std::span<const std::byte> data) {
  // Only whole pages inside the range are given back; the edges stay as they are.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(data.data());
  // The end is rounded down and the start up. With 4096-byte pages, 10000 bytes at address 5000
  // end at 15000, which rounds to 12288, and start at 8192, so one page is released. A range
  // holding no whole page leaves the end at or below the start, and nothing happens.
  const std::uintptr_t end = (begin + data.size()) / page * page;
  begin = (begin + page - 1) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// ---- System --------------------------------------------------------------------------------------

std::string user_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return internal::system_temp_dir();
}

std::optional<std::string> user_log_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::string directory = home;
  if (directory.back() != '/') directory.push_back('/');
  return directory + std::string(internal::log_folder_in_home());
}

void random_bytes(std::span<std::byte> out) {
  // getentropy gives at most 256 bytes a call, and repeats an interrupted read itself.
  static constexpr std::size_t kMost = 256;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t chunk = std::min(kMost, out.size() - done);
    if (::getentropy(out.data() + done, chunk) != 0) {
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
      std::abort();
    }
    done += chunk;
  }
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty gives an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string utc_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = "";
  // The reentrant gmtime_r writes into `parts`, so threads do not share a result buffer. strftime
  // returns 0 when the text does not fit, which would leave the buffer unusable.
  if (::gmtime_r(&now, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "unknown time";
  }
  return text;
}

namespace {

// mkdir -p, without the seam. A component that exists as anything but a directory fails the next step.
bool make_directories(const std::string& directory) {
  // The search starts at 1 so that the leading slash of an absolute path does not yield an empty
  // prefix. For "/a/b" it makes "/a", then finds no further slash and makes the whole path.
  // Directories that already exist keep their mode.
  for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string prefix = directory.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The log's own calls go through `take` for its EINTR discipline, but not through the seam, and leave
// the last-failure record alone.
int open_log(const std::string& file) {
  return internal::take(
             [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600); },
             kMinusOne)
      .value;
}

}  // namespace

bool append_log_line(const std::string& directory, std::string_view name, std::string_view line, std::uint64_t limit) {
  if (directory.empty() || has_nul(directory) || has_nul(name) || !make_directories(directory)) return false;
  const std::string file = directory + "/" + std::string(name);
  UniqueFd fd(open_log(file));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) + line.size() > limit && st.st_size > 0) {
    if (::rename(file.c_str(), (file + ".1").c_str()) != 0) return false;
    fd = UniqueFd(open_log(file));
    if (!fd) return false;
  }
  const auto written =
      write_whole(std::as_bytes(std::span(line.data(), line.size())),
                  [&](std::span<const std::byte> rest) -> SysResult<std::size_t> {
                    const auto taken = internal::take([&] { return ::write(fd.get(), rest.data(), rest.size()); }, kMinusOne);
                    if (taken.error != 0) return failure(taken.error);
                    return static_cast<std::size_t>(taken.value);
                  });
  return written.has_value();
}

std::string uuid_v4() {
  std::byte raw[16];
  random_bytes(raw);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. A byte of 0xFF turns into 0x4F and 0xBF respectively; the other 122 bits
  // stay random.
  raw[6] = (raw[6] & std::byte{0x0F}) | std::byte{0x40};
  raw[8] = (raw[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto b = std::to_integer<unsigned>(raw[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Waiting real_waiting() {
  // The steady clock never goes backwards, so time measured with `now` is unaffected when the
  // system time is set. Passing both functions as values lets a caller be handed others that do
  // not really wait.
  return Waiting{
      .now = [] { return std::chrono::steady_clock::now(); },
      // sleep_for resumes after an interrupting signal for the remaining time.
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

}  // namespace platform
