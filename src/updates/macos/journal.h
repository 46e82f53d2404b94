// The journal files of a replacement and the destination record beside them.
#pragma once

#include <string>
#include <string_view>

#include "updates/error.h"

namespace updates::macos {

// The one line both journal files hold.
inline constexpr std::string_view kJournalLine = "orvandelle-bundle-replacement-v1\n";

// Reads a journal file and tells whether it holds exactly the journal line. The read's own failure
// (UPDATE_REQUEST_INVALID) is passed on; callers map it where their behaviour asks for another code.
[[nodiscard]] Result<bool> journal_holds_line(const std::string& path);

// Writes the journal line as "replace.pending" in `directory` so that the name appears whole or not at
// all. The caller synchronises the directory afterwards. UPDATE_JOURNAL_FAILED.
[[nodiscard]] Result<void> create_pending_journal(const std::string& directory);

// Writes "destination.json" (the bundle's name as a JSON string), durably. UPDATE_JOURNAL_FAILED.
[[nodiscard]] Result<void> write_destination_record(const std::string& directory, std::string_view name);

// The bundle name "destination.json" in `directory` records. Read failures as `bounded` reports them;
// UPDATE_RECOVERY_INVALID for anything but a JSON string holding a bundle name.
[[nodiscard]] Result<std::string> read_destination_record(const std::string& directory);

}  // namespace updates::macos
