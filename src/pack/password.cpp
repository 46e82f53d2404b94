/*
 * Reads a password from a file or the terminal into a buffer that is wiped before its memory is
 * freed. The choice of source comes first: a file named by option or environment, otherwise the
 * terminal. Either reader fills a fixed buffer, cuts it to its first line and checks the length
 * before moving it out to the caller. Failures come back as messages, and a named file that fails
 * is not followed by a prompt.
 */
#include "pack/password.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <span>
#include <utility>

#include "pack/members.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/terminal.h"

namespace pack {

namespace {

// The line a password file or a terminal gave: up to its first line feed, without a carriage return
// before it. Nothing of the buffer is copied; only the size changes.
void keep_first_line(Secret& buffer) {
  std::string_view bytes = buffer.view();
  // Without a line feed, find gives npos and the minimum keeps the whole buffer. For "secret\r\n"
  // the feed is at 7 and the carriage return at 6, so the size becomes 6.
  std::size_t end = std::min(bytes.find('\n'), bytes.size());
  if (end > 0 && bytes[end - 1] == '\r') --end;
  buffer.resize(end);
}

}  // namespace

// The trailing parentheses zero the array; the size starts at 0 until resize sets it.
Secret::Secret(std::size_t capacity) : bytes_(new unsigned char[capacity]()), capacity_(capacity) {}

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // Must come before the pointer is replaced, since that assignment frees the old buffer.
    wipe();
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::resize(std::size_t size) { size_ = std::min(size, capacity_); }

// sodium_memzero cannot be optimised away, unlike a memset of memory that is about to be freed.
void Secret::wipe() {
  // Covers the full capacity, not the size, because resize leaves the cut bytes in place. The
  // pointer is null after a move.
  if (bytes_) sodium_memzero(bytes_.get(), capacity_);
}

Secret secret_of(std::string_view text) {
  Secret secret(text.size());
  std::copy(text.begin(), text.end(), secret.data());
  secret.resize(text.size());
  return secret;
}

Outcome<Secret> password_from_file(const std::string& path, std::ostream& warnings) {
  // Without NON_BLOCK, opening a named pipe that has no writer would hang before the type check
  // below could refuse it.
  auto fd = platform::open_file(path, platform::Open::READ | platform::Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open the password file " + path, fd.error()));
  auto status = platform::status(fd->get());
  if (!status || status->type != platform::FileType::REGULAR) {
    return std::unexpected("the password file " + path + " is not a regular file");
  }
  // Tests only the read bits of group and others: 0640 warns, 0600 does not. The password is still
  // read.
  if ((status->mode & 044) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", status->mode & 07777);
    warnings << "orvandelle-pack: warning: the password file " << path << " can be read by group or others (mode "
             << mode << "); chmod 600 " << path << "\n";
  }
  // Room for the longest password and its CR LF: a longer first line is refused, not cut.
  Secret buffer(kMaxPasswordBytes + 2);
  auto n = platform::read_some(fd->get(), std::as_writable_bytes(std::span(buffer.data(), buffer.capacity())));
  if (!n) return std::unexpected(system_message("cannot read the password file " + path, n.error()));
  buffer.resize(*n);
  // Evaluated before the line feed is cut off. A 1024-byte password with CR LF fills all 1026
  // bytes and passes; a full buffer without a line feed means the line goes on.
  const bool whole_line = buffer.view().find('\n') != std::string_view::npos || *n < buffer.capacity();
  keep_first_line(buffer);
  if (!whole_line || buffer.size() > kMaxPasswordBytes) {
    return std::unexpected("the password in " + path + " is longer than " + std::to_string(kMaxPasswordBytes) +
                           " bytes");
  }
  return buffer;
}

Outcome<Secret> password_from_terminal(std::string_view prompt) {
  // Echo goes off before the prompt appears, so nothing typed in answer to it is shown.
  auto hidden = platform::HiddenInput::start(platform::kStandardInput);
  if (!hidden) return std::unexpected(system_message("cannot turn off the terminal's echo", hidden.error()));
  std::cerr << prompt << std::flush;
  Secret buffer(kMaxPasswordBytes + 2);
  std::size_t length = 0;
  bool too_long = false;
  for (;;) {
    unsigned char byte = 0;
    auto n = platform::read_once(platform::kStandardInput, std::as_writable_bytes(std::span(&byte, 1)));
    if (!n) return std::unexpected(system_message("cannot read the password from the terminal", n.error()));
    // End of input before any byte is an error, whereas a bare Enter gives an empty password. End
    // of input after some bytes ends the line like a line feed.
    if (*n == 0 && length == 0) return std::unexpected(std::string("no password was typed"));
    if (*n == 0 || byte == '\n') break;
    // A line past the buffer is read to its end, so its rest is not taken for the next answer.
    if (length < buffer.capacity()) {
      buffer.data()[length++] = byte;
    } else {
      too_long = true;
    }
    sodium_memzero(&byte, 1);
  }
  buffer.resize(length);
  keep_first_line(buffer);
  if (too_long || buffer.size() > kMaxPasswordBytes) {
    return std::unexpected("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
  }
  return buffer;
}

Outcome<Secret> tool_password(const std::optional<std::string>& file_option, PasswordUse use, std::ostream& warnings) {
  std::optional<std::string> file = file_option;
  if (!file) {
    // An empty variable counts as unset.
    if (auto named = platform::environment(kPasswordFileVariable); named && !named->empty()) file = std::move(named);
  }
  if (file) {
    auto password = password_from_file(*file, warnings);
    // Only a new key's password must not be empty; for UNLOCK an empty one is passed on.
    if (password && use == PasswordUse::CHOOSE && password->size() == 0) {
      return std::unexpected("the password file " + *file + " holds an empty password");
    }
    return password;
  }
  if (!platform::is_terminal(platform::kStandardInput)) {
    return std::unexpected("a password is needed and standard input is not a terminal: give --password-file FILE or "
                           "set " + std::string(kPasswordFileVariable));
  }
  if (use == PasswordUse::UNLOCK) return password_from_terminal("Password: ");
  auto first = password_from_terminal("Password: ");
  if (!first) return first;
  if (first->size() == 0) {
    return std::unexpected(std::string("an empty password protects nothing (-W makes a key without password)"));
  }
  auto again = password_from_terminal("Password (one more time): ");
  if (!again) return again;
  // Sizes are compared first because sodium_memcmp takes one length for both buffers; its time
  // does not depend on where they differ.
  if (first->size() != again->size() || sodium_memcmp(first->data(), again->data(), first->size()) != 0) {
    return std::unexpected(std::string("the passwords do not match"));
  }
  return first;
}

}  // namespace pack
