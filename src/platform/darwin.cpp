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
  if (auto injected = internal::intercept(info)) {
    if (*injected == kSkipCall) return {};
    return std::unexpected(SysError{*injected});
  }
  const int result = internal::retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); });
  internal::report(info, result == -1 ? errno : 0);
  if (result == -1) return last_error();
  return {};
}

SysResult<void> write_out(int fd) {
  const CallInfo info{.call = Call::WRITE_OUT, .fd = fd};
  if (auto injected = internal::intercept(info)) {
    if (*injected == kSkipCall) return {};
    return std::unexpected(SysError{*injected});
  }
  // The plain fsync hands the file's data to the drive and waits for that, but does not flush the
  // drive's cache: the later barrier's F_FULLFSYNC does, once for the whole batch.
  const int result = internal::retry_eintr([&] { return ::fsync(fd); });
  internal::report(info, result == -1 ? errno : 0);
  if (result == -1) return last_error();
  return {};
}

SysResult<void> barrier(const std::string& path) {
  const CallInfo info{.call = Call::BARRIER, .path = path};
  if (internal::has_nul(path)) return std::unexpected(SysError{EINVAL});
  if (auto injected = internal::intercept(info)) {
    if (*injected == kSkipCall) return {};
    return std::unexpected(SysError{*injected});
  }
  const int fd = internal::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    const int error = errno;
    internal::report(info, error);
    return std::unexpected(SysError{error});
  }
  UniqueFd held(fd);
  // F_FULLFSYNC on any descriptor of the volume commits the file system's pending metadata and asks
  // the drive to flush its whole cache, so every file written out before it is durable with it.
  const int result = internal::retry_eintr([&] { return ::fcntl(held.get(), F_FULLFSYNC); });
  const int error = result == -1 ? errno : 0;
  internal::report(info, error);
  if (result == -1) return std::unexpected(SysError{error});
  if (!held.close()) return last_error();
  return {};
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
