// Failure codes: the one error type of the update library.
//
// Every failure leaves the process as exactly one short text. The set is closed: the texts below are
// the only ones that exist, an UpdateError can only be made from one of them, and no code is ever built
// by concatenation or carries an operating-system error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/fd.h"

namespace updates {

// X-macro of the upper-case codes; one row per code, in alphabetical order.
#define ORVANDELLE_UPDATE_CODES(X)                                   \
  X(ALREADY_RUNNING, "UPDATE_ALREADY_RUNNING")                       \
  X(APPLE_IDENTITY_MISSING, "UPDATE_APPLE_IDENTITY_MISSING")         \
  X(APPLE_VERIFICATION_FAILED, "UPDATE_APPLE_VERIFICATION_FAILED")   \
  X(APPLICATION_RUNNING, "UPDATE_APPLICATION_RUNNING")               \
  X(APP_PATH_INVALID, "UPDATE_APP_PATH_INVALID")                     \
  X(ARCHIVE_CONTENTS_INVALID, "UPDATE_ARCHIVE_CONTENTS_INVALID")     \
  X(ARCHIVE_INVALID, "UPDATE_ARCHIVE_INVALID")                       \
  X(BASE_INVALID, "UPDATE_BASE_INVALID")                             \
  X(BASE_UNAVAILABLE, "UPDATE_BASE_UNAVAILABLE")                     \
  X(BASE_UNSUPPORTED, "UPDATE_BASE_UNSUPPORTED")                     \
  X(BUNDLE_INVALID, "UPDATE_BUNDLE_INVALID")                         \
  X(CANCELLED, "UPDATE_CANCELLED")                                   \
  X(CANDIDATE_INVALID, "UPDATE_CANDIDATE_INVALID")                   \
  X(CLEANUP_FAILED, "UPDATE_CLEANUP_FAILED")                         \
  X(CONFIRMATION_FAILED, "UPDATE_CONFIRMATION_FAILED")               \
  X(CONFIRMATION_INVALID, "UPDATE_CONFIRMATION_INVALID")             \
  X(DIRECTORY_MISSING, "UPDATE_DIRECTORY_MISSING")                   \
  X(DIRECTORY_NOT_WRITABLE, "UPDATE_DIRECTORY_NOT_WRITABLE")         \
  X(DIRECTORY_UNAVAILABLE, "UPDATE_DIRECTORY_UNAVAILABLE")           \
  X(EXECUTABLE_MISSING, "UPDATE_EXECUTABLE_MISSING")                 \
  X(FILES_INVALID, "UPDATE_FILES_INVALID")                           \
  X(FILE_TYPE_INVALID, "UPDATE_FILE_TYPE_INVALID")                   \
  X(FILE_UNAVAILABLE, "UPDATE_FILE_UNAVAILABLE")                     \
  X(HASH_MISMATCH, "UPDATE_HASH_MISMATCH")                           \
  X(HELPER_IDENTITY_INVALID, "UPDATE_HELPER_IDENTITY_INVALID")       \
  X(HELPER_START_FAILED, "UPDATE_HELPER_START_FAILED")               \
  X(IDENTITY_MISMATCH, "UPDATE_IDENTITY_MISMATCH")                   \
  X(INSTALLATION_AMBIGUOUS, "UPDATE_INSTALLATION_AMBIGUOUS")         \
  X(INSTALLATION_NOT_FOUND, "UPDATE_INSTALLATION_NOT_FOUND")         \
  X(JOURNAL_FAILED, "UPDATE_JOURNAL_FAILED")                         \
  X(LINK_CYCLE, "UPDATE_LINK_CYCLE")                                 \
  X(LINK_INVALID, "UPDATE_LINK_INVALID")                             \
  X(LINK_OUTSIDE_BUNDLE, "UPDATE_LINK_OUTSIDE_BUNDLE")               \
  X(LINK_TARGET_MISSING, "UPDATE_LINK_TARGET_MISSING")               \
  X(LOCK_FAILED, "UPDATE_LOCK_FAILED")                               \
  X(MANIFEST_INVALID, "UPDATE_MANIFEST_INVALID")                     \
  X(MODE_MISMATCH, "UPDATE_MODE_MISMATCH")                           \
  X(PARENT_INVALID, "UPDATE_PARENT_INVALID")                         \
  X(PARENT_STILL_RUNNING, "UPDATE_PARENT_STILL_RUNNING")             \
  X(PATCH_BASE_MISMATCH, "UPDATE_PATCH_BASE_MISMATCH")             \
  X(PATH_INVALID, "UPDATE_PATH_INVALID")                             \
  X(PATH_LINK, "UPDATE_PATH_LINK")                                   \
  X(PATH_UNAVAILABLE, "UPDATE_PATH_UNAVAILABLE")                     \
  X(PLATFORM_UNAVAILABLE, "UPDATE_PLATFORM_UNAVAILABLE")             \
  X(READ_FAILED, "UPDATE_READ_FAILED")                               \
  X(RECOVERY_AMBIGUOUS, "UPDATE_RECOVERY_AMBIGUOUS")                 \
  X(RECOVERY_FAILED, "UPDATE_RECOVERY_FAILED")                       \
  X(RECOVERY_INVALID, "UPDATE_RECOVERY_INVALID")                     \
  X(RECOVERY_NOT_FOUND, "UPDATE_RECOVERY_NOT_FOUND")                 \
  X(RECOVERY_REQUIRED, "UPDATE_RECOVERY_REQUIRED")                   \
  X(RELEASE_EXECUTABLE_MISMATCH, "UPDATE_RELEASE_EXECUTABLE_MISMATCH") \
  X(RELEASE_FILES_MISSING, "UPDATE_RELEASE_FILES_MISSING")           \
  X(RELEASE_FILE_MISMATCH, "UPDATE_RELEASE_FILE_MISMATCH")           \
  X(RELEASE_FILE_MISSING, "UPDATE_RELEASE_FILE_MISSING")             \
  X(RELEASE_IDENTITY_MISMATCH, "UPDATE_RELEASE_IDENTITY_MISMATCH")   \
  X(RELEASE_INVALID, "UPDATE_RELEASE_INVALID")                       \
  X(RELEASE_SIGNATURE_INVALID, "UPDATE_RELEASE_SIGNATURE_INVALID")   \
  X(RELEASE_TOO_LARGE, "UPDATE_RELEASE_TOO_LARGE")                   \
  X(RELEASE_UNAVAILABLE, "UPDATE_RELEASE_UNAVAILABLE")               \
  X(REMOVALS_INVALID, "UPDATE_REMOVALS_INVALID")                     \
  X(REPLACE_FAILED, "UPDATE_REPLACE_FAILED")                         \
  X(REQUEST_INVALID, "UPDATE_REQUEST_INVALID")                       \
  X(RESTART_FAILED, "UPDATE_RESTART_FAILED")                         \
  X(RESTART_NOT_CONFIRMED, "UPDATE_RESTART_NOT_CONFIRMED")           \
  X(SELECTION_CHANGED, "UPDATE_SELECTION_CHANGED")                   \
  X(SIZE_INVALID, "UPDATE_SIZE_INVALID")                             \
  X(SIZE_MISMATCH, "UPDATE_SIZE_MISMATCH")                           \
  X(SPACE_CHECK_FAILED, "UPDATE_SPACE_CHECK_FAILED")                 \
  X(SPACE_INSUFFICIENT, "UPDATE_SPACE_INSUFFICIENT")                 \
  X(STAGING_CREATE_FAILED, "UPDATE_STAGING_CREATE_FAILED")           \
  X(STAGING_INSIDE_APP, "UPDATE_STAGING_INSIDE_APP")                 \
  X(STAGING_INVALID, "UPDATE_STAGING_INVALID")                       \
  X(SYNC_FAILED, "UPDATE_SYNC_FAILED")                               \
  X(UNEXPECTED_FILE, "UPDATE_UNEXPECTED_FILE")                       \
  X(WRITE_FAILED, "UPDATE_WRITE_FAILED")

// The plain texts of the signature, version and URL checks. They travel as codes unchanged.
#define ORVANDELLE_PLAIN_CODES(X)                               \
  X(SIGNED_DOCUMENT_TOO_LARGE, "signed document too large")     \
  X(INVALID_ENVELOPE, "invalid envelope")                       \
  X(INVALID_OBJECT, "invalid object")                           \
  X(UNEXPECTED_FIELDS, "unexpected fields")                     \
  X(MISSING_TEXT, "missing text")                               \
  X(INVALID_SIGNATURE, "invalid signature")                     \
  X(INVALID_KEY, "invalid key")                                 \
  X(INVALID_VERSION, "invalid version")                         \
  X(INVALID_URL, "invalid URL")                                 \
  X(UNTRUSTED_URL, "untrusted URL")

enum class Code : unsigned char {
#define ORVANDELLE_ENUM_ROW(name, text) name,
  ORVANDELLE_UPDATE_CODES(ORVANDELLE_ENUM_ROW) ORVANDELLE_PLAIN_CODES(ORVANDELLE_ENUM_ROW)
#undef ORVANDELLE_ENUM_ROW
};

// The text of a code, exactly as it leaves the process.
[[nodiscard]] std::string_view code_text(Code code);

// Every code of the catalogue, in declaration order (upper-case codes first).
[[nodiscard]] std::span<const Code> all_codes();

// The failure value of every fallible operation: one code, and that is all it is. Two failures are the
// same exactly when their codes are; the code is all that ever leaves the process as the outcome.
//
// For the diagnostic log alone it also remembers where its code was chosen from: the system call whose
// failure the operation turned into this code (`fail(code, sys_error)`), kept aside in a small record of
// this thread and found again by `cause_of`. A refusal that no failed call caused has none.
class UpdateError {
 public:
  constexpr UpdateError(Code code) : code_(code) {}  // NOLINT: implicit, so `return Code::X` reads well

  [[nodiscard]] constexpr Code code() const { return code_; }
  [[nodiscard]] std::string_view text() const { return code_text(code_); }

  friend constexpr bool operator==(UpdateError a, UpdateError b) { return a.code_ == b.code_; }

 private:
  friend UpdateError caused(Code code, const platform::SysError& error);
  friend UpdateError caused(Code code, UpdateError from);
  friend std::optional<platform::FailedCall> cause_of(UpdateError error);

  Code code_;
  std::uint32_t cause_ = 0;  // 0: no failed call chose this code
};

template <typename T>
using Result = std::expected<T, UpdateError>;

// `code`, chosen because the system call of `error` failed: the log names that call and its path.
[[nodiscard]] UpdateError caused(Code code, const platform::SysError& error);
// `code` in place of the failure `from` of a callee: the cause stays the callee's.
[[nodiscard]] UpdateError caused(Code code, UpdateError from);
// The failed call that chose the error's code; nullopt for a refusal no call caused (or when the cause
// was recorded on another thread, or so long ago that the record has moved on).
[[nodiscard]] std::optional<platform::FailedCall> cause_of(UpdateError error);

// A failed result with one code: `return fail(Code::LOCK_FAILED);` for a refusal of the operation's
// own, `return fail(Code::WRITE_FAILED, written.error());` where a failed call (or a callee's failure)
// made the operation choose this code.
[[nodiscard]] inline std::unexpected<UpdateError> fail(Code code) { return std::unexpected(UpdateError(code)); }
[[nodiscard]] inline std::unexpected<UpdateError> fail(Code code, const platform::SysError& error) {
  return std::unexpected(caused(code, error));
}
[[nodiscard]] inline std::unexpected<UpdateError> fail(Code code, UpdateError from) {
  return std::unexpected(caused(code, from));
}

// A platform call's result as the operation's own: its value, or `code` caused by the failed call.
//   TRY(checked(Code::WRITE_FAILED, platform::write_all(fd, bytes)));
template <typename T>
[[nodiscard]] Result<T> checked(Code code, platform::SysResult<T>&& result) {
  if (!result) return fail(code, result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace updates

// Passes a callee's failure on unchanged; the one early-exit idiom of the library.
//   TRY(storage::sync_directory(dir));
//   auto bytes = TRY_VALUE(storage::bounded(path, 128));  (GNU statement expression, GCC and clang)
#define TRY(expr)                                                      \
  do {                                                                 \
    if (auto try_result_ = (expr); !try_result_)                       \
      return std::unexpected(try_result_.error());                     \
  } while (false)

#define TRY_VALUE(expr)                                                \
  ({                                                                   \
    auto try_result_ = (expr);                                         \
    if (!try_result_) return std::unexpected(try_result_.error());     \
    std::move(*try_result_);                                           \
  })
