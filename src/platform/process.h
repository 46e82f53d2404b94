// Processes: starting and waiting for children, the process table, and the running executable's path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace platform {

// A process identifier, kept as a plain integer so no caller needs the system's types.
using ProcessId = std::int64_t;

// A child process. It is never killed by its owner; destroying a Child without waiting leaves the
// process running (the relaunched application must outlive the updater).
class Child {
 public:
  Child() = default;
  explicit Child(ProcessId pid) : pid_(pid) {}
  [[nodiscard]] ProcessId pid() const { return pid_; }

  // Blocks until the child ends; its exit status, or -1 when it ended by a signal.
  [[nodiscard]] SysResult<int> wait();
  // Non-blocking status query: nullopt while it runs, else its exit status (-1 for a signal).
  [[nodiscard]] SysResult<std::optional<int>> try_wait();

 private:
  ProcessId pid_ = -1;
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

// Starts a child with posix_spawn, with the default disposition of SIGPIPE. Fails when it cannot be
// started.
[[nodiscard]] SysResult<Child> spawn(const SpawnOptions& options);

// One process of the system; `executable` is empty when its path could not be obtained.
struct ProcessInfo {
  ProcessId pid = 0;
  std::string executable;
};

// A fresh snapshot of every process with its executable path.
[[nodiscard]] std::vector<ProcessInfo> process_table();

// Whether a process with this identifier exists right now (identifiers the system cannot hold name
// no process).
[[nodiscard]] bool process_exists(ProcessId pid);

// This process's own identifier.
[[nodiscard]] ProcessId current_process();

// When the process `pid` started, as a number that only grows with time (its unit is the system's);
// nullopt when no such process exists or its start cannot be read. With the identifier it tells one
// process from a later one that was given the same identifier.
[[nodiscard]] std::optional<std::uint64_t> process_started(ProcessId pid);

// Whether the process `pid` that started at `started` (as process_started tells it) may still run:
// false only when no process of that identifier runs (none has it, or the one that has it has ended and
// waits to be reaped) or the one that has it started at another time. A process whose start cannot be
// read may still run.
[[nodiscard]] bool may_still_run(ProcessId pid, std::uint64_t started);

// The absolute path of the running executable.
[[nodiscard]] SysResult<std::string> executable_path();

}  // namespace platform
