// What macOS does its own way; everything else is shared with Linux in posix.cpp, where the proofs
// test it. This file is not compiled off macOS: keep each definition to the one call that differs.
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace platform {

namespace internal {

// fsync only reaches the drive's cache on macOS; F_FULLFSYNC asks the drive to flush it.
int sync_file(int fd) { return ::fcntl(fd, F_FULLFSYNC); }

// The plain fsync hands the file's data to the drive and waits for that, but does not flush the drive's
// cache: the later barrier's F_FULLFSYNC does, once for the whole batch.
int start_write_back(int fd) { return ::fsync(fd); }

// F_FULLFSYNC on any descriptor of the volume commits the file system's pending metadata and asks the
// drive to flush its whole cache, so every file written out before it is durable with it.
int sync_file_system(int fd) { return ::fcntl(fd, F_FULLFSYNC); }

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

std::string system_temp_dir() {
  char buffer[PATH_MAX];
  const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return buffer;
  return "/tmp";
}

std::string_view log_folder_in_home() { return "Library/Logs/Orvandelle Update"; }

}  // namespace internal

SysResult<std::string> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::unexpected(SysError{ENAMETOOLONG});
  path.resize(std::strlen(path.c_str()));
  return real_path(path);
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

std::optional<std::uint64_t> process_started(ProcessId pid) {
  struct proc_bsdinfo info {};
  if (pid <= 0 || proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1'000'000 + info.pbi_start_tvusec;
}

bool may_still_run(ProcessId pid, std::uint64_t started) {
  struct proc_bsdinfo info {};
  if (pid <= 0) return false;
  if (proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return errno == ESRCH ? false : process_exists(pid);
  }
  // Ended, and only its entry waits for its parent.
  if (info.pbi_status == SZOMB) return false;
  return static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1'000'000 + info.pbi_start_tvusec == started;
}

}  // namespace platform
