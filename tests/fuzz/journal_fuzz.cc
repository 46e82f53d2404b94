// The journal file and the destination record of a work directory. Both sit in a folder beside the
// bundle that other programs of the user can write into, and recovery reads them after any crash, so
// they must be read safely whatever they hold. The input is written as both files into a scratch
// directory (under TMPDIR) that the target removes when it ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "updates/macos/journal.h"
#include "updates/macos/work_directory.h"

namespace macos = updates::macos;
using updates::Code;

namespace {

// The limits the readers apply; one byte more is refused whatever the bytes are.
constexpr std::size_t kJournalLimit = 128;
constexpr std::size_t kDestinationLimit = 4096;

// Kept for the whole run (and for the removal at exit, after static objects are gone).
const std::string& scratch() {
  static const std::string* const directory = [] {
    const char* base = std::getenv("TMPDIR");
    auto* made = new std::string(std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                                 "/orvandelle-fuzz-XXXXXX");
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return made;
  }();
  return *directory;
}

void write_file(const std::string& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& directory = scratch();

  const std::string journal = directory + "/" + std::string(macos::kPending);
  write_file(journal, bytes);
  auto holds = macos::journal_holds_line(journal);
  if (size > kJournalLimit) {
    if (holds || holds.error().code() != Code::REQUEST_INVALID) __builtin_trap();
  } else if (!holds || *holds != (bytes == macos::kJournalLine)) {
    __builtin_trap();
  }

  write_file(directory + "/" + std::string(macos::kDestinationRecord), bytes);
  auto name = macos::read_destination_record(directory);
  if (size > kDestinationLimit) {
    if (name || name.error().code() != Code::REQUEST_INVALID) __builtin_trap();
    return 0;
  }
  if (!name) {
    if (name.error().code() != Code::RECOVERY_INVALID) __builtin_trap();
    return 0;
  }
  // A name read back is one bundle name, and writing it again gives a record that reads as the same name.
  if (!macos::is_bundle_name(*name)) __builtin_trap();
  if (!macos::write_destination_record(directory, *name)) std::abort();
  auto again = macos::read_destination_record(directory);
  if (!again || *again != *name) __builtin_trap();
  return 0;
}
