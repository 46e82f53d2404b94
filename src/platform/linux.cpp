// Linux implementation of the platform seam, used to build and test the updater off macOS.
#include <dirent.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

SysResult<void> full_sync(int fd) {
  // Linux has no F_FULLFSYNC: fsync already asks the device to flush its cache.
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return last_error();
  return {};
}

namespace {

// readlink into a string; empty on failure.
std::string read_link(const std::string& path) {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

SysResult<std::string> executable_path() {
  std::string path = read_link("/proc/self/exe");
  if (path.empty()) return last_error();
  return path;
}

std::string user_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::vector<ProcessInfo> process_table() {
  std::vector<ProcessInfo> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string exe = read_link("/proc/" + std::string(entry->d_name) + "/exe");
    // The kernel marks an executable that was replaced or removed since the process started.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    table.push_back(ProcessInfo{static_cast<pid_t>(pid), std::move(exe)});
  }
  ::closedir(dir);
  return table;
}

void random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace platform
