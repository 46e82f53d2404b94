// Child processes: posix_spawn with null or given streams and a changed environment.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string_view>
#include <tuple>

#include "platform/internal.h"

// Starting a child first passes the admission check, then collects stream actions, signal
// attributes, environment and arguments, and hands them all to a single posix_spawn call. The
// resulting Child carries just the process identifier, which the waiting methods pass to waitpid
// and decode with one shared helper. Failures come back as error values, whether the system call
// reports them through errno or as its return value.
extern char** environ;

namespace platform {

namespace {

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The environment of a child: ours, with names removed and set as asked.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" makes find return npos, so the whole entry counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& n : options.unset_environment) drop = drop || n == name;
    // Inherited entries that will be set are dropped here, so the child doesn't see two values:
    // with PATH=/bin inherited and PATH=/x asked for, only PATH=/x remains. A name both unset and
    // set ends up set, because removal touches inherited entries alone.
    for (const auto& [n, v] : options.set_environment) drop = drop || n == name;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [n, v] : options.set_environment) env.push_back(n + "=" + v);
  return env;
}

// Owns a posix_spawn_file_actions_t for the length of one spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  // A copy would destroy the same actions twice.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

SysResult<int> Child::wait() {
  int status = 0;
  auto r = internal::unobserved("wait", "", [&] { return ::waitpid(static_cast<pid_t>(pid_), &status, 0); },
                                internal::kMinusOne);
  if (!r) return std::unexpected(r.error());
  return exit_status(status);
}

SysResult<std::optional<int>> Child::try_wait() {
  int status = 0;
  auto r = internal::unobserved("wait", "", [&] { return ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG); },
                                internal::kMinusOne);
  if (!r) return std::unexpected(r.error());
  // With WNOHANG, waitpid returns 0 while the child still runs and status holds nothing to decode.
  // A nonzero result has reaped the child, so the system may reuse its identifier.
  if (*r == 0) return std::optional<int>();
  return std::optional<int>(exit_status(status));
}

SysResult<Child> spawn(const SpawnOptions& options) {
  const CallInfo info{.call = Call::SPAWN, .path = options.program};
  if (auto refused = internal::admit(info)) return internal::failure(*refused);
  FileActions actions;
  // Records one step for the child to perform, leaving this process's own descriptors alone: fd 5
  // for target 0 becomes dup2(5, 0), while -1 opens /dev/null at 0.
  auto stream = [&](int fd, int target, int mode) {
    if (fd >= 0) return posix_spawn_file_actions_adddup2(actions.get(), fd, target);
    return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", mode, 0);
  };
  // These return their error number instead of setting errno.
  for (const auto& [fd, target, mode] : {std::tuple{options.stdin_fd, STDIN_FILENO, O_RDONLY},
                                         std::tuple{options.stdout_fd, STDOUT_FILENO, O_WRONLY},
                                         std::tuple{-1, STDERR_FILENO, O_WRONLY}}) {
    if (const int e = stream(fd, target, mode); e != 0) {
      internal::remember_failure("spawn", options.program, e);
      return internal::failure(e);
    }
  }

  // The updater ignores SIGPIPE; a child must start with the default disposition.
  SpawnAttributes attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // Without this flag posix_spawn disregards the signal set stored above.
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must stay unchanged until the spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // argv needs writable char pointers, which the const options can't give, hence the copies.
  std::string program = options.program;
  std::vector<std::string> args = options.arguments;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const auto taken = internal::take(
      [&] { return posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data()); },
      [](int e) { return e; });
  if (internal::finish(info, taken.error) != 0) return internal::failure(taken.error);
  return Child(pid);
}

bool process_exists(ProcessId pid) {
  // kill gives 0 and negative values a group meaning, and the cast could wrap: with a 32-bit
  // pid_t, 4294967297 would become 1.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only asks whether the process exists; EPERM means it exists but is not ours.
  const auto taken = internal::take([&] { return ::kill(static_cast<pid_t>(pid), 0); }, internal::kMinusOne);
  // A child that has ended but isn't yet reaped still counts as existing.
  return taken.error == 0 || taken.error == EPERM;
}

ProcessId current_process() { return static_cast<ProcessId>(::getpid()); }

}  // namespace platform
