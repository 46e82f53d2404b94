// What Linux does its own way; everything else is shared with macOS in posix.cpp. This is the system
// the updater is built and tested on off macOS.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace platform {

namespace internal {

// Linux has no F_FULLFSYNC: fsync already asks the device to flush its cache.
int sync_file(int fd) { return ::fsync(fd); }

// Only starts the write-back of the dirty pages; waits neither for it nor for the drive's cache.
int start_write_back(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// syncfs writes back every dirty page and inode of the file system, commits its journal and flushes
// the device; it reports a write-back error that no one has seen yet even to a descriptor opened after
// it happened, so the failed write-back of a file written out earlier fails the barrier.
int sync_file_system(int fd) { return ::syncfs(fd); }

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

std::string system_temp_dir() { return "/tmp"; }

std::string_view log_folder_in_home() { return ".local/state/orvandelle-update"; }

}  // namespace internal

SysResult<std::string> executable_path() { return read_link("/proc/self/exe"); }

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

namespace {

// The state and start of a process from its status line ("pid (name) S ... starttime ..."): field 3 and
// field 22, the start in clock ticks since boot. The name may hold spaces and parentheses itself, so
// the fields are counted after the last ')'. nullopt for the error of the read when it cannot be read.
struct ProcessStatus {
  char state = '?';
  std::optional<std::uint64_t> started;
};

SysResult<ProcessStatus> process_status(ProcessId pid) {
  if (pid <= 0) return internal::failure(ESRCH);
  auto fd = open_file("/proc/" + std::to_string(pid) + "/stat", Open::READ);
  if (!fd) return std::unexpected(fd.error());
  auto text = read_up_to(fd->get(), 4096);
  if (!text) return std::unexpected(text.error());
  ProcessStatus status;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return status;
  status.state = (*text)[close + 2];
  std::size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = text->find(' ', at + 1);
    if (at == std::string::npos) return status;
  }
  char* end = nullptr;
  const unsigned long long started = std::strtoull(text->c_str() + at + 1, &end, 10);
  if (end != text->c_str() + at + 1) status.started = static_cast<std::uint64_t>(started);
  return status;
}

}  // namespace

std::optional<std::uint64_t> process_started(ProcessId pid) {
  const auto status = process_status(pid);
  if (!status) return std::nullopt;
  return status->started;
}

bool may_still_run(ProcessId pid, std::uint64_t started) {
  const auto status = process_status(pid);
  if (!status) return status.error().not_found() ? false : process_exists(pid);
  // Ended, and only its entry waits for its parent (or for nobody, where no one reaps).
  if (status->state == 'Z' || status->state == 'X') return false;
  return !status->started || *status->started == started;
}

}  // namespace platform
