// Linux implementation of the system-specific calls, used to build and test the updater off macOS.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/system.h"

namespace platform {

SysResult<void> full_sync(int fd) {
  // Linux has no F_FULLFSYNC: fsync already asks the device to flush its cache. Never retried after a
  // real failure: the kernel may have dropped the dirty pages, and a second fsync would report success.
  // EINTR is the one failure after which the call is repeated (nothing was written back then).
  const CallInfo info{.call = Call::FULL_SYNC, .fd = fd};
  if (auto refused = internal::admit(info)) {
    if (*refused == kSkipCall) return {};
    return internal::failure(*refused);
  }
  const auto taken = internal::take([&] { return ::fsync(fd); }, internal::kMinusOne);
  if (internal::finish(info, taken.error) != 0) return internal::failure(taken.error);
  return {};
}

namespace internal {

int open_beneath(int dir_fd, const char* relative, int flags, unsigned mode) {
  // The C library has no wrapper for openat2 here. A mode is given only with O_CREAT: openat2 refuses
  // one otherwise.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how));
}

std::string descriptor_path(int fd) {
  // Made without the seam: it only names a path in a diagnostic.
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace internal

SysResult<void> write_out(int fd) {
  // Only starts the write-back of the dirty pages; waits neither for it nor for the drive's cache.
  const CallInfo info{.call = Call::WRITE_OUT, .fd = fd};
  if (auto refused = internal::admit(info)) {
    if (*refused == kSkipCall) return {};
    return internal::failure(*refused);
  }
  const auto taken =
      internal::take([&] { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }, internal::kMinusOne);
  if (internal::finish(info, taken.error) != 0) return internal::failure(taken.error);
  return {};
}

SysResult<void> barrier(const std::string& path) {
  const CallInfo info{.call = Call::BARRIER, .path = path};
  if (auto refused = internal::admit(info)) {
    if (*refused == kSkipCall) return {};
    return internal::failure(*refused);
  }
  const auto opened = internal::take([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); },
                                     internal::kMinusOne);
  if (opened.error != 0) return internal::failure(internal::finish(info, opened.error));
  UniqueFd held(opened.value);
  // syncfs writes back every dirty page and inode of the file system, commits its journal and flushes
  // the device; it reports a write-back error that no one has seen yet even to a descriptor opened
  // after it happened, so the failed write-back of a file written out earlier fails the barrier. Never
  // repeated: a second call would find the error seen and report success.
  errno = 0;
  const int result = ::syncfs(held.get());
  const int error = result == 0 ? 0 : errno;
  if (internal::finish(info, error) != 0) return internal::failure(error);
  return held.close();
}

SysResult<std::string> executable_path() { return read_link("/proc/self/exe"); }

std::string user_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::optional<std::string> user_log_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::string directory = home;
  if (directory.back() != '/') directory.push_back('/');
  return directory + ".local/state/orvandelle-update";
}

std::vector<ProcessInfo> process_table() {
  std::vector<ProcessInfo> table;
  auto entries = list_directory("/proc");
  if (!entries) return table;
  for (const DirectoryEntry& entry : *entries) {
    char* end = nullptr;
    const long pid = std::strtol(entry.name.c_str(), &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string exe = read_link("/proc/" + entry.name + "/exe").value_or(std::string());
    // The kernel marks an executable that was replaced or removed since the process started.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    table.push_back(ProcessInfo{pid, std::move(exe)});
  }
  return table;
}

void random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace platform
