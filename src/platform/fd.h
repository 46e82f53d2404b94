// Descriptors and the platform's own result type. errno stops in the platform layer: every call returns
// a SysError holding the number, and the update modules decide which failure code it is, because the
// same failed call means different codes in different operations.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

struct FailedCall;

struct SysError {
  int number = 0;  // errno of the failed call; 0 when the failure was not a system call's
  // The call that failed, its path and the system's text for the error; null when no system call
  // failed (a refusal of the layer itself). For the diagnostic log of whoever turns this failure into
  // its own: no decision rests on it.
  std::shared_ptr<const FailedCall> call;

  // The questions update logic asks of a failure, so it never needs the errno names.
  [[nodiscard]] bool not_found() const;       // nothing at the path (ENOENT)
  [[nodiscard]] bool already_exists() const;  // an exclusive creation met an existing entry (EEXIST)
  [[nodiscard]] bool bad_descriptor() const;  // the descriptor is not open (EBADF)
  [[nodiscard]] bool would_block() const;     // a non-blocking lock or read found it busy
};

// The standard streams every process starts with.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardError = 2;
inline constexpr int kStandardOutput = 1;

template <typename T>
using SysResult = std::expected<T, SysError>;

// A call of the platform layer that failed: its name ("open", "full_sync"...), its path (for a call on
// a descriptor, the path the descriptor leads to; both paths of a rename) and the system's text for its
// error. Each failed call's SysError carries it.
struct FailedCall {
  std::string call;
  std::string path;
  std::string error;
};
// The last call of the platform layer that failed on this thread, whatever became of its failure (an
// expected "not found" counts like any other): what a failure means is decided where its SysError is
// turned into a code, which is where the diagnostic log takes its cause from.
[[nodiscard]] std::optional<FailedCall> last_failed_call();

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

}  // namespace platform
