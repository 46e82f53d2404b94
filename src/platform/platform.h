// The platform seam: everything the update logic needs from the operating system that differs between
// macOS and the Linux machines the project is built and tested on. One implementation file per system,
// chosen by CMake. errno stops here: calls return a SysError holding the number, and the update modules
// decide which failure code that is, because the same failed call means different codes in different
// operations.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct SysError {
  int number = 0;  // errno of the failed call; 0 when the failure was not a system call's
};

template <typename T>
using SysResult = std::expected<T, SysError>;

// The SysError of the current errno.
[[nodiscard]] std::unexpected<SysError> last_error();

// Retries a call that fails with EINTR. Never wrap `close` in it.
template <typename F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// A move-only owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports whether close itself failed (a delayed write error, for example).
  [[nodiscard]] SysResult<void> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added; EINTR retried.
[[nodiscard]] SysResult<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0);

// Writes every byte, repeating partial writes; a write that reports zero bytes is a failure.
[[nodiscard]] SysResult<void> write_all(int fd, std::string_view bytes);

// Reads until end of file but never more than `limit` + 1 bytes in total, so a caller can tell "larger
// than the limit" without reading a large file. EINTR retried; a read error fails.
[[nodiscard]] SysResult<std::string> read_up_to(int fd, std::uint64_t limit);

// Reads as many bytes as fit into `buffer` (fewer only at end of file).
[[nodiscard]] SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer);

// Forces a file's or directory's data and metadata to stable storage: F_FULLFSYNC on macOS (the plain
// fsync there only reaches the drive's cache), fsync here. EINTR retried; a failure is never retried
// into a success.
[[nodiscard]] SysResult<void> full_sync(int fd);

// The absolute path of the running executable.
[[nodiscard]] SysResult<std::string> executable_path();

// The process's temporary directory: TMPDIR when set and non-empty, otherwise the user's temporary
// directory reported by the system.
[[nodiscard]] std::string user_temp_dir();

// One process of the system; `executable` is empty when its path could not be obtained.
struct ProcessInfo {
  pid_t pid = 0;
  std::string executable;
};

// A fresh snapshot of every process with its executable path.
[[nodiscard]] std::vector<ProcessInfo> process_table();

// Whether a process with this identifier exists right now.
[[nodiscard]] bool process_exists(pid_t pid);

// Fills `out` from the system random source; aborts the process with the message
// "could not retrieve random bytes for uuid: " and the system's error text if the source fails.
void random_bytes(std::span<std::byte> out);

// A fresh random (version 4) UUID in its 36-character lower-case hyphenated form.
[[nodiscard]] std::string uuid_v4();

// A child process. It is never killed by its owner; destroying a Child without waiting leaves the
// process running (the relaunched application must outlive the updater).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Blocks until the child ends; its exit status, or -1 when it ended by a signal.
  [[nodiscard]] SysResult<int> wait();
  // Non-blocking status query: nullopt while it runs, else its exit status (-1 for a signal).
  [[nodiscard]] SysResult<std::optional<int>> try_wait();

 private:
  pid_t pid_ = -1;
};

struct SpawnOptions {
  std::string program;                 // absolute path, not searched in PATH
  std::vector<std::string> arguments;  // not including argv[0], which is `program`
  // Environment changes applied to this process's own environment.
  std::vector<std::pair<std::string, std::string>> set_environment;
  std::vector<std::string> unset_environment;
  // Descriptors the child gets as standard input and output; -1 means the null device. Standard error
  // always goes to the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts a child with posix_spawn. Fails when it cannot be started.
[[nodiscard]] SysResult<Child> spawn(const SpawnOptions& options);

// Clock and sleep as values, so waiting code can be driven by tests without waiting.
struct Waiting {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;  // resumes an interrupted sleep
};

// The real monotonic clock and sleep.
[[nodiscard]] Waiting real_waiting();

}  // namespace platform
