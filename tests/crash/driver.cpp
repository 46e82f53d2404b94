// The program the crash-point harness (crash_points.py) drives. Every subcommand is one short process
// acting on a fixture directory, so the harness can kill it at any system call, inject failures into
// it, and look at what it left on disk with a fresh process.
//
//   setup DIR              releases 1.0.0, 1.1.0 and 1.2.0 under DIR/releases, their reference trees
//                          under DIR/trees, envelopes DIR/update-1.1.0.json (over 1.0.0) and
//                          DIR/update-1.2.0.json (over 1.1.0), DIR/Applications/Orvandelle.app = 1.0.0
//                          and the work directory's candidate.app = 1.1.0
//   install DIR [V]        open, install the package of release V (default 1.1.0), confirm_started
//   install-broken DIR     the same swap done wrongly on purpose: the old bundle is moved aside before
//                          the journal exists (the harness must catch it)
//   recover DIR            open, recover with the 1.1.0 package
//   check DIR [--new]      the crash invariant; with --new the destination must be release 1.1.0
//   settle DIR [--new]     recover, recover again (nothing may change), check: one process per point
//   live DIR               a later install succeeds: 1.1.0 over 1.0.0, or 1.2.0 over 1.1.0
//
// `install` and `recover` print one line "result: OK" or "result: <code>" and end with 0 on success,
// 3 on a failure code, 4 when the operation left a descriptor open or its lock held. `check`, `settle`
// and `live` print each violation on its own line ("violation: ...") and end with 1 when there is one.
// Usage errors and broken fixtures end with 2.
//
// Short writes: with ORVANDELLE_CRASH_SHORT_WRITE=K in the environment, the K-th write(2) of this
// process to a regular file writes only its first byte and reports 1, as a real short write does.
// strace's success injection cannot model this: it skips the call altogether, so the byte that the
// caller is told was written never reaches the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "crash/fixture.h"
#include "updates/macos/journal.h"
#include "updates/staging/cancel.h"

// ---- Short-write injection --------------------------------------------------------------------------

namespace {
long g_short_write_at = -1;  // the 1-based count of the regular-file write to shorten; -1: none
long g_regular_writes = 0;
}  // namespace

// Every write(2) of the update library reaches this definition (the executable's own symbol wins over
// the C library's), and goes to the kernel unchanged unless it is the one to shorten.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  if (g_short_write_at > 0 && count > 1) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ++g_regular_writes == g_short_write_at) count = 1;
  }
  return static_cast<ssize_t>(::syscall(SYS_write, fd, buffer, count));
}


namespace {

using crash_fixture::Fixture;
using crash_fixture::kNew;
using crash_fixture::Outcome;
using updates::macos::Replacement;
using updates::package::VerifiedPackage;

// Prints "result: <result>" as soon as the operation ends (the harness ignores what the process does
// after it), then each leak on its own line.
void announce(std::string_view result) { std::cout << "result: " << result << std::endl; }

int print(const Outcome& outcome) {
  for (const auto& leak : outcome.leaks) std::cout << "leak: " << leak << std::endl;
  return outcome.status;
}

int report(const std::vector<std::string>& violations) {
  for (const auto& violation : violations) std::cout << "violation: " << violation << std::endl;
  return violations.empty() ? 0 : 1;
}

int setup(const std::string& dir) {
  std::cout << crash_fixture::make_fixture(dir).work_directory() << std::endl;
  return 0;
}

int install(const Fixture& fixture, std::string_view version) {
  const VerifiedPackage package = crash_fixture::load_package(fixture, version);
  return print(crash_fixture::run_on_replacement(fixture, [&](Replacement& replacement) -> updates::Result<void> {
    const updates::staging::CancelFlag never_set{false};
    TRY(replacement.install(package, never_set));
    return replacement.confirm_started();
  }, announce));
}

// The swap in the wrong order: the destination is moved aside first and the journal written after, so
// a crash between the two leaves the destination empty with nothing that says how to put it back.
int install_broken(const Fixture& fixture) {
  const VerifiedPackage package = crash_fixture::load_package(fixture, kNew);
  return print(crash_fixture::run_on_replacement(fixture, [&](Replacement& replacement) -> updates::Result<void> {
    const std::string work = replacement.directory();
    const std::string previous = work + "/previous.app";
    auto sync = [](const std::string& path) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (::rename(replacement.destination().c_str(), previous.c_str()) != 0) return updates::fail(updates::Code::REPLACE_FAILED);
    const int fd = ::open((work + "/replace.pending").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return updates::fail(updates::Code::JOURNAL_FAILED);
    const auto& line = updates::macos::kJournalLine;
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || !sync(work)) return updates::fail(updates::Code::JOURNAL_FAILED);
    if (::rename((work + "/candidate.app").c_str(), replacement.destination().c_str()) != 0) {
      return updates::fail(updates::Code::REPLACE_FAILED);
    }
    if (!sync(fixture.applications()) || !sync(work)) return updates::fail(updates::Code::SYNC_FAILED);
    return replacement.confirm_started();
  }, announce));
}

int recover(const Fixture& fixture) {
  const VerifiedPackage package = crash_fixture::load_package(fixture, kNew);
  return print(crash_fixture::run_on_replacement(
      fixture, [&](Replacement& replacement) { return replacement.recover(package); }, announce));
}

int usage() {
  std::cerr << "usage: orvandelle-crash-driver setup|install|install-broken|recover|check|settle|live DIR [...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string dir = argv[2];
  if (const char* at = std::getenv("ORVANDELLE_CRASH_SHORT_WRITE"); at != nullptr && *at != '\0') {
    g_short_write_at = std::strtol(at, nullptr, 10);
  }
  if (command == "setup") return setup(dir);

  const auto fixture = crash_fixture::resolve(dir);
  if (!fixture) crash_fixture::broken_fixture("no fixture at " + dir);
  const bool expect_new = argc > 3 && std::string_view(argv[3]) == "--new";
  if (command == "install") return install(*fixture, argc > 3 ? std::string_view(argv[3]) : kNew);
  if (command == "install-broken") return install_broken(*fixture);
  if (command == "recover") return recover(*fixture);
  if (command == "check") return report(crash_fixture::invariant_violations(*fixture, expect_new));
  if (command == "settle") {
    return report(crash_fixture::settle_violations(*fixture, crash_fixture::load_package(*fixture, kNew), expect_new));
  }
  if (command == "live") return report(crash_fixture::live_violations(*fixture));
  return usage();
}
