// The parts of the platform seam that are plain POSIX and identical on macOS and Linux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace platform {

std::unexpected<SysError> last_error() { return std::unexpected(SysError{errno}); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone after EINTR on Linux
  fd_ = fd;
}

SysResult<void> UniqueFd::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return last_error();
  return {};
}

SysResult<UniqueFd> open_file(const std::string& path, int flags, mode_t mode) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd = retry_eintr([&] { return ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return last_error();
    if (n == 0) return std::unexpected(SysError{EIO});  // no progress: never loop forever
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SysResult<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  char buffer[65536];
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - out.size()));
    ssize_t n = retry_eintr([&] { return ::read(fd, buffer, want); });
    if (n < 0) return last_error();
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data() + total, buffer.size() - total); });
    if (n < 0) return last_error();
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

std::string uuid_v4() {
  std::byte raw[16];
  random_bytes(raw);
  raw[6] = (raw[6] & std::byte{0x0F}) | std::byte{0x40};
  raw[8] = (raw[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto b = std::to_integer<unsigned>(raw[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

SysResult<int> Child::wait() {
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  if (r < 0) return last_error();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SysResult<std::optional<int>> Child::try_wait() {
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (r < 0) return last_error();
  if (r == 0) return std::optional<int>();
  return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

namespace {

// The environment of a child: ours, with names removed and set as asked.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& n : options.unset_environment) drop = drop || n == name;
    for (const auto& [n, v] : options.set_environment) drop = drop || n == name;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [n, v] : options.set_environment) env.push_back(n + "=" + v);
  return env;
}

// Owns a posix_spawn_file_actions_t for the length of one spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

SysResult<Child> spawn(const SpawnOptions& options) {
  FileActions actions;
  auto stream = [&](int fd, int target, int mode) {
    if (fd >= 0) return posix_spawn_file_actions_adddup2(actions.get(), fd, target);
    return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", mode, 0);
  };
  if (int e = stream(options.stdin_fd, STDIN_FILENO, O_RDONLY); e != 0) return std::unexpected(SysError{e});
  if (int e = stream(options.stdout_fd, STDOUT_FILENO, O_WRONLY); e != 0) return std::unexpected(SysError{e});
  if (int e = stream(-1, STDERR_FILENO, O_WRONLY); e != 0) return std::unexpected(SysError{e});

  // The updater ignores SIGPIPE; a child must start with the default disposition.
  SpawnAttributes attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = options.program;
  std::vector<std::string> args = options.arguments;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int e = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (e != 0) return std::unexpected(SysError{e});
  return Child(pid);
}

Waiting real_waiting() {
  return Waiting{
      .now = [] { return std::chrono::steady_clock::now(); },
      // sleep_for resumes after an interrupting signal for the remaining time.
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only asks whether the process exists; EPERM means it exists but is not ours.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace platform
