// The fixture the crash proofs share: three signed releases, an installed 1.0.0 with 1.1.0 staged as
// its candidate, and the invariant every crashed state must settle into. The strace-driven driver and
// the power-loss model both build on it, so they prove the same promise.
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "updates/error.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/package/verified_package.h"

namespace crash_fixture {

inline constexpr std::string_view kTarget = "darwin-arm64";
inline constexpr std::string_view kOld = "1.0.0";
inline constexpr std::string_view kNew = "1.1.0";
inline constexpr std::string_view kNext = "1.2.0";

// The paths of one fixture directory.
struct Fixture {
  std::string root;  // resolved

  [[nodiscard]] std::string applications() const { return root + "/Applications"; }
  [[nodiscard]] std::string destination() const { return applications() + "/Orvandelle.app"; }
  [[nodiscard]] std::string release(std::string_view version) const {
    return root + "/releases/" + std::string(version) + ".app";
  }
  [[nodiscard]] std::string tree(std::string_view version) const {
    return root + "/trees/" + std::string(version) + ".txt";
  }
  [[nodiscard]] std::string envelope(std::string_view version) const {
    return root + "/update-" + std::string(version) + ".json";
  }
  [[nodiscard]] std::string work_directory() const {
    return applications() + "/" + updates::macos::work_directory_name(destination());
  }
};

// Ends the process with status 2: the fixture, not the code under test, is broken.
[[noreturn]] void broken_fixture(const std::string& what);

// Creates the fixture in `dir`, which must not exist: releases 1.0.0, 1.1.0 and 1.2.0 under releases/,
// their reference trees under trees/, the envelopes of 1.1.0 (over 1.0.0) and 1.2.0 (over 1.1.0),
// Applications/Orvandelle.app = 1.0.0 and the work directory's candidate.app = 1.1.0.
Fixture make_fixture(const std::string& dir);
std::optional<Fixture> resolve(const std::string& dir);

// Plain file-system helpers of the harness, outside the code under test.
bool present(const std::string& path);
std::optional<std::string> slurp(const std::string& path);
void put(const std::string& path, std::string_view bytes);
std::vector<std::string> names_in(const std::string& dir);
void copy_tree(const std::string& from, const std::string& to);
void remove_tree(const std::string& path);

// One line per entry below `root`, sorted by path: kind, mode (special bits included), path, and the content digest
// of a file or the text of a link. Two bundles are the same release exactly when these texts are equal.
// nullopt when an entry cannot be read or is of another kind.
std::optional<std::string> describe_tree(const std::string& root);

// Which reference release the tree at `path` is, if any.
std::optional<std::string_view> release_at(const Fixture& fixture, const std::string& path);

updates::package::VerifiedPackage load_package(const Fixture& fixture, std::string_view version);

// The descriptors open right now.
std::set<int> open_descriptors();

// What one operation ended with: "OK" or its code, the exit status a driver gives it (0, 3, or 4 for a
// leak), and what it left behind.
struct Outcome {
  std::string text;
  int status = 0;
  std::vector<std::string> leaks;
};

// Runs one operation on an open replacement. Afterwards the replacement is released, every descriptor it
// opened must be closed again, and the bundle must be lockable at once (flock belongs to the open file
// description, so a second open in this process finds a lock that was not released). `announce`, when
// set, hears the result before those checks make calls of their own, so a trace can end the operation
// there.
template <typename Operation>
Outcome run_on_replacement(const Fixture& fixture, Operation&& operation,
                           const std::function<void(std::string_view)>& announce = {}) {
  using updates::macos::Replacement;
  const std::set<int> before = open_descriptors();
  updates::Result<void> result;
  {
    auto replacement = Replacement::open(fixture.destination());
    if (!replacement) {
      result = std::unexpected(replacement.error());
    } else {
      result = operation(*replacement);
    }
  }
  Outcome outcome{std::string(result ? std::string_view("OK") : result.error().text()), result ? 0 : 3, {}};
  if (announce) announce(outcome.text);
  if (open_descriptors() != before) outcome.leaks.emplace_back("a descriptor stayed open");
  if (auto again = Replacement::open(fixture.destination());
      !again && again.error().code() == updates::Code::ALREADY_RUNNING) {
    outcome.leaks.emplace_back("the lock stayed held");
  }
  if (!outcome.leaks.empty()) outcome.status = 4;
  return outcome;
}

// What the flow under test may do to "candidate.app": a swap leaves it whole or takes it, a
// reconstruction may also leave it half built (the next run removes it).
enum class Candidate { KEPT_WHOLE, MAY_BE_PARTIAL };

// The crash invariant on the disk as it is now: the destination is exactly 1.0.0 or 1.1.0 (1.1.0 with
// `expect_new`) with the old bundle's permission bits (its set-id and sticky bits only while it is the
// old one), every member at its release's mode, nothing appears beside it, no journal is
// pending, no old bundle is left without a journal, and every bundle kept aside is 1.1.0.
std::vector<std::string> invariant_violations(const Fixture& fixture, bool expect_new,
                                              Candidate candidate = Candidate::KEPT_WHOLE);

// Recovers, recovers again (it must succeed and change nothing), then checks the invariant.
std::vector<std::string> settle_violations(const Fixture& fixture, const updates::package::VerifiedPackage& package,
                                           bool expect_new, Candidate candidate = Candidate::KEPT_WHOLE);

// A later update must go through from whatever release recovery left: 1.1.0 over 1.0.0 (with the staged
// candidate when it is still there), or 1.2.0 over 1.1.0 after a confirmed swap.
std::vector<std::string> live_violations(const Fixture& fixture);

}  // namespace crash_fixture
