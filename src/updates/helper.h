// Worker and helper mode: the library's entry, the worker line protocol, the helper request, and
// stopping, relaunching and confirming the application.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "updates/error.h"

namespace updates::package {
struct VerifiedPackage;
}

namespace updates {

// The worker's one input line.
struct Intent {
  std::string action;                    // "inspect", "install", "recover" (others are refused by the run)
  std::optional<std::string> selection;  // absent means null
};

// One output line of a worker. `state` is always present; the other members only where the state
// has them. Printed compactly with members in ascending byte order.
struct Projection {
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> currentVersion;
  std::optional<std::string> targetVersion;
  std::optional<std::string> selection;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> totalBytes;

  // The compact JSON text, without the line feed.
  [[nodiscard]] std::string text() const;

  [[nodiscard]] static Projection failed(std::string_view code);
};

// How a run reports a step; never fails.
using Emit = std::function<void(const Projection&)>;

}  // namespace updates

namespace updates::helper {

// The process entry for worker and helper mode; returns the exit status.
[[nodiscard]] int main(int argc, char** argv);

// Longest accepted intent line, its line feed included.
inline constexpr std::size_t kMaxIntentLine = 32'768;

// Reads and decodes the one intent line from `fd` (standard input in a worker).
// UPDATE_REQUEST_INVALID.
[[nodiscard]] Result<Intent> read_intent(int fd);
// Decodes an intent from the bytes read (the line, its line feed included if there was one).
[[nodiscard]] Result<Intent> decode_intent(std::string_view line);

// Prints one projection line on standard output and flushes; write errors are ignored.
void emit(const Projection& projection);

// Reads a small file with a size limit, refusing a final symbolic link and never blocking on a pipe.
// UPDATE_REQUEST_INVALID.
[[nodiscard]] Result<std::string> bounded(const std::string& path, std::uint64_t limit);

// The request the running application hands over.
struct Request {
  std::string destination;
  std::string candidate;
  std::string manifest;
  std::string currentVersion;
  std::string version;
  std::uint32_t parentPid = 0;  // 0 when the standalone run builds the request
};

// Strict decoding of a request file's bytes, object or array form. UPDATE_REQUEST_INVALID.
[[nodiscard]] Result<Request> decode_request(std::string_view text);

// Largest request file read.
inline constexpr std::uint64_t kMaxRequestFile = 32'768;

// The helper run for a request file, waiting on the real clock.
[[nodiscard]] Result<void> run(const std::string& request_path);
// The same with the clock and sleep given, so the waits can be driven by tests.
[[nodiscard]] Result<void> run(const std::string& request_path, const platform::Waiting& waiting);

// Reads the distribution identity and requires this build's target and public key.
// UPDATE_HELPER_IDENTITY_INVALID.
[[nodiscard]] Result<void> require_identity();

// The lexical parent of a path: the last component dropped. "" (the current directory) for a single
// relative component; nullopt for the root alone and for the empty path, which have no parent.
[[nodiscard]] std::optional<std::string> parent_directory(std::string_view path);

// Fails with UPDATE_APPLICATION_RUNNING while any process runs an executable inside `bundle`.
[[nodiscard]] Result<void> ensure_stopped(const std::string& bundle);

// Outcome of one launch with start confirmation.
enum class Launch { CONFIRMED, NOT_CONFIRMED };

// Starts the bundle's application with the ready-file handshake and waits for its confirmation.
// UPDATE_RESTART_FAILED.
[[nodiscard]] Result<Launch> launch_and_confirm(const std::string& bundle, const platform::Waiting& waiting);

// Restarts the old release after a failure, only when it verifiably is the release that ran before.
void launch_installed(const Request& request, std::string_view target);

// Swaps the candidate in, relaunches and confirms, or rolls back.
[[nodiscard]] Result<void> install_and_launch(const Request& request, const package::VerifiedPackage& package,
                                              const platform::Waiting& waiting);

}  // namespace updates::helper
