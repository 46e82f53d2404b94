// macOS implementation of the system-specific calls.
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/random.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/system.h"

namespace platform {

SysResult<void> full_sync(int fd) {
  // fsync only reaches the drive's cache on macOS; F_FULLFSYNC asks the drive to flush it.
  const CallInfo info{.call = Call::FULL_SYNC, .fd = fd};
  if (auto refused = internal::admit(info)) {
    if (*refused == kSkipCall) return {};
    return internal::failure(*refused);
  }
  const auto taken = internal::take([&] { return ::fcntl(fd, F_FULLFSYNC); }, internal::kMinusOne);
  if (internal::finish(info, taken.error) != 0) return internal::failure(taken.error);
  return {};
}

namespace internal {

int open_beneath(int dir_fd, const char* relative, int flags, unsigned mode) {
  // O_NOFOLLOW_ANY fails the open on a link in any component; ".." was refused before the call, so
  // nothing but links could lead outside `dir_fd`.
  return ::openat(dir_fd, relative, flags | O_NOFOLLOW_ANY, static_cast<mode_t>(mode));
}

std::string descriptor_path(int fd) {
  // Made without the seam: it only names a path in a diagnostic.
  char buffer[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buffer) == -1) return {};
  return std::string(buffer);
}

}  // namespace internal

SysResult<void> write_out(int fd) {
  // The plain fsync hands the file's data to the drive and waits for that, but does not flush the
  // drive's cache: the later barrier's F_FULLFSYNC does, once for the whole batch.
  const CallInfo info{.call = Call::WRITE_OUT, .fd = fd};
  if (auto refused = internal::admit(info)) {
    if (*refused == kSkipCall) return {};
    return internal::failure(*refused);
  }
  const auto taken = internal::take([&] { return ::fsync(fd); }, internal::kMinusOne);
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
  // F_FULLFSYNC on any descriptor of the volume commits the file system's pending metadata and asks
  // the drive to flush its whole cache, so every file written out before it is durable with it.
  const auto taken = internal::take([&] { return ::fcntl(held.get(), F_FULLFSYNC); }, internal::kMinusOne);
  if (internal::finish(info, taken.error) != 0) return internal::failure(taken.error);
  return held.close();
}

SysResult<std::string> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::unexpected(SysError{ENAMETOOLONG});
  path.resize(std::strlen(path.c_str()));
  return real_path(path);
}

std::string user_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  char buffer[PATH_MAX];
  const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return buffer;
  return "/tmp";
}

std::optional<std::string> user_log_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::string directory = home;
  if (directory.back() != '/') directory.push_back('/');
  return directory + "Library/Logs/Orvandelle Update";
}

std::vector<ProcessInfo> process_table() {
  std::vector<ProcessInfo> table;
  int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return table;
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return table;
  pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int n = proc_pidpath(pid, path, sizeof path);
    table.push_back(ProcessInfo{pid, n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string()});
  }
  return table;
}

void random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, chunk) != 0) {
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace platform
