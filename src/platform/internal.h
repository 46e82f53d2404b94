// Shared by the platform's implementation files only; nothing above the platform layer includes it.
//
// Every system call of the layer runs through one path: `admit` (the refusal of a NUL path and the
// observer's verdict), `take` (the call, repeated while interrupted, with errno taken once, right after
// it returns, before anything else can run and change it), and `finish` (the observer hears how it
// ended, and a failure is remembered as the last failed call). `checked` is the three in a row.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/seam.h"

namespace platform::internal {

// The refusal of a path holding a NUL byte: the system would take it for a shorter path.
[[nodiscard]] inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// What a call returned and the errno it left (0 when it succeeded).
template <typename R>
struct Taken {
  R value;
  int error;
};

// How most calls report a failure: -1 and errno.
inline constexpr auto kMinusOne = [](auto value) { return value == -1 ? errno : 0; };
// How calls that return a pointer report one: a null pointer and errno.
inline constexpr auto kNullPointer = [](const auto* value) { return value == nullptr ? errno : 0; };

// Makes one system call. `error_of` reads the failure from the returned value and is asked at once,
// so errno is taken before any other code runs. An interrupted call is repeated; `close` never comes
// here (on Linux its descriptor is gone even after EINTR).
template <typename F, typename ErrorOf>
auto take(F&& call, ErrorOf&& error_of) {
  for (;;) {
    errno = 0;
    auto value = call();
    const int error = error_of(value);
    if (error != EINTR) return Taken<decltype(value)>{value, error};
  }
}

// Asks the installed observer, if any, whether `call` may happen; the errno to fail it with otherwise.
std::optional<int> intercept(const CallInfo& call);

// Before a call: the errno it fails with without being made (a NUL in a path, or the observer's
// choice), remembered like any other failure; nullopt to go ahead.
[[nodiscard]] std::optional<int> admit(const CallInfo& info);

// After a call that was made: tells the observer, remembers a failure, and hands the error back.
int finish(const CallInfo& info, int error);

// ---- What each system does its own way: one definition in linux.cpp, one in darwin.cpp ----------
// Everything around these calls (the seam, errno, retries, descriptors) is shared in posix.cpp, so the
// code the proofs run here is the code macOS runs. The calls return -1 and set errno on failure, and
// are made inside `take`.

// The call that makes one file's data and metadata durable on the drive itself (`full_sync`).
int sync_file(int fd);

// The call that starts one file's data on its way to the drive, to be made durable by a later
// `sync_file_system` on its file system (`write_out`).
int start_write_back(int fd);

// The call that makes everything written out on the file system of `fd` durable (`barrier`).
int sync_file_system(int fd);

// The system's own open of `relative` below the directory `dir_fd` that follows no symbolic link in
// any component and cannot leave the directory.
int open_beneath(int dir_fd, const char* relative, int flags, unsigned mode);

// The path an open descriptor leads to, or empty; only for naming a failed call.
[[nodiscard]] std::string descriptor_path(int fd);

// The user's temporary directory as the system reports it, when TMPDIR names none.
[[nodiscard]] std::string system_temp_dir();

// The diagnostic log's folder, relative to the home folder.
[[nodiscard]] std::string_view log_folder_in_home();

// Remembers a failed call that has no kind of its own at the seam (a duplicate descriptor, a pipe...).
void remember_failure(std::string_view call, std::string_view path, int error);

// The content of the link `name` relative to `dir_fd` (AT_FDCWD for a path), never following it, read
// under the seam as `info`, with room enough however long it is.
[[nodiscard]] SysResult<std::string> read_link_at(const CallInfo& info, int dir_fd, const char* name);

// A failed result of the given errno, carrying the call that was just remembered as failing with it
// (its record is handed over once); a failure that no remembered call explains carries none.
[[nodiscard]] std::unexpected<SysError> failure(int error);

// Runs one call under the seam and returns what it returned. `error_of` as for `take`.
template <typename F, typename ErrorOf>
auto checked_value(const CallInfo& info, F&& call, ErrorOf&& error_of)
    -> SysResult<decltype(take(call, error_of).value)> {
  if (auto refused = admit(info)) return failure(*refused);
  const auto taken = take(call, error_of);
  if (finish(info, taken.error) != 0) return failure(taken.error);
  return taken.value;
}

// Runs one call that returns -1 and sets errno on failure, under the seam.
template <typename F>
SysResult<void> checked(const CallInfo& info, F&& call) {
  auto done = checked_value(info, call, kMinusOne);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Runs one call that has no kind at the seam (no observer sees it): the same errno discipline, and a
// failure is still remembered under `name`.
template <typename F, typename ErrorOf>
auto unobserved(std::string_view name, std::string_view path, F&& call, ErrorOf&& error_of)
    -> SysResult<decltype(take(call, error_of).value)> {
  const auto taken = take(call, error_of);
  if (taken.error != 0) {
    remember_failure(name, path, taken.error);
    return failure(taken.error);
  }
  return taken.value;
}

}  // namespace platform::internal
