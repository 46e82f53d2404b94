// Passwords for protected secret keys: a buffer that leaves no copy of a secret behind, and where the
// release tool takes a password from (a file for CI, otherwise the terminal, never the command line,
// where any user of the machine could read it in the process list).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "pack/pack.h"

namespace pack {

// Bytes that must not outlive their use: a password, a decrypted key. The buffer is allocated once at
// its full capacity and never grows, so no reallocation leaves a copy in freed memory, and it is wiped
// when it dies. Move-only.
class Secret {
 public:
  explicit Secret(std::size_t capacity);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  [[nodiscard]] unsigned char* data() { return bytes_.get(); }
  [[nodiscard]] const unsigned char* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }
  // Sets the size, at most the capacity; bytes past it keep their value until the buffer dies.
  void resize(std::size_t size);

 private:
  void wipe();
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// A Secret holding `text` (for tests and callers that already hold the password).
[[nodiscard]] Secret secret_of(std::string_view text);

// minisign's own limit on a password's length.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// The environment variable that names a password file when --password-file is not given.
inline constexpr const char* kPasswordFileVariable = "ORVANDELLE_PACK_PASSWORD_FILE";

// The password in the first line of the file at `path` (a final CR LF or LF is not part of it), as
// `minisign` reads it from a pipe. Warns on `warnings` when the file's group or others may read it.
[[nodiscard]] Outcome<Secret> password_from_file(const std::string& path, std::ostream& warnings);

// Asks with `prompt` on standard error and reads one line from the terminal at standard input, its
// echo off.
[[nodiscard]] Outcome<Secret> password_from_terminal(std::string_view prompt);

// Whether a password is asked for a key that exists, or chosen for a new one (typed twice on a
// terminal, and never empty).
enum class PasswordUse { UNLOCK, CHOOSE };

// The release tool's password: from the file `file_option` names (--password-file), else from the file
// ORVANDELLE_PACK_PASSWORD_FILE names, else from the terminal when standard input is one. A named file
// wins over the terminal: who names one means it, and a terminal prompt would stall a job that was
// given a terminal.
[[nodiscard]] Outcome<Secret> tool_password(const std::optional<std::string>& file_option, PasswordUse use,
                                            std::ostream& warnings);

}  // namespace pack
