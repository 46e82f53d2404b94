// The work directory of a bundle and the names it holds. ".orvandelle-update-" and 16 hex digits of the
// bundle path's SHA-256, beside the bundle: the locks, the candidate, the journal and the old bundle.
#pragma once

#include <string>
#include <string_view>

namespace updates::macos {

inline constexpr std::string_view kWorkPrefix = ".orvandelle-update-";

inline constexpr std::string_view kLock = "lock";
inline constexpr std::string_view kPending = "replace.pending";
inline constexpr std::string_view kPendingTemporary = "replace.pending.tmp";
inline constexpr std::string_view kComplete = "replace.complete";
inline constexpr std::string_view kPrevious = "previous.app";
inline constexpr std::string_view kCandidate = "candidate.app";
inline constexpr std::string_view kDestinationRecord = "destination.json";
// Prefix of the names an old bundle carries while it is being deleted.
inline constexpr std::string_view kDiscarded = "previous.removing";
// A new bundle that recovery moved aside is named by this prefix, a random UUID and this suffix.
inline constexpr std::string_view kUnconfirmedPrefix = "unconfirmed-";
inline constexpr std::string_view kUnconfirmedSuffix = ".app";

// ".orvandelle-update-" and the first 16 hex digits of the SHA-256 of the destination path.
[[nodiscard]] std::string work_directory_name(std::string_view destination);

// A bundle name: a normal path component whose extension (the text after the last dot, where that dot
// is not the first character) is exactly "app".
[[nodiscard]] bool is_bundle_name(std::string_view name);

}  // namespace updates::macos
