// The power-loss proof of the journaled swap and its recovery.
//
// Each flow (an install with its confirmation, and recovery from the states a crash leaves) runs once on
// the crash fixture under the disk model's recorder. At every point between two of its changes, each
// state a power cut may leave (ordered and weak models) is rebuilt in place, then recovered twice and
// checked: the destination is exactly the old or the new release, no bundle is lost, no journal remains,
// discovery finds a pending swap, and a later install succeeds. Where a flow has returned, the state must
// be the one it promised: a swap reported done must survive the power cut.
//
// Teeth: every flow is run again once per full synchronisation or barrier it makes, with that one dropped
// through the platform seam; and each barrier is moved before the last file write that preceded it, as a
// batch ended one file too early would leave it. Each such variant must be caught (at least one
// violation); a variant that is not marks a synchronisation the model cannot see.
//
// Prints one line per flow and model: "crash points N, states explored S, recovered R, violations V",
// a total, and one line per dropped synchronisation. Exit status 0 only when the real code has no
// violation and every weakened variant is caught.
//
// Usage: orvandelle-power-loss [--seed N] [--sample N] [--keep DIR] [--only TEXT]
#include <stdio.h>
#include <stdlib.h>
#include <limits.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

#include "crash/disk_model.h"
#include "crash/fixture.h"
#include "updates/helper/run.h"
#include "updates/macos/journal.h"
#include "updates/macos/recovery.h"
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/bundles.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/reconstruct.h"

namespace {

using crash_fixture::Fixture;
using crash_fixture::kNew;
using crash_fixture::kOld;
using crash_fixture::present;
using crash_fixture::release_at;
using disk_model::Model;
using disk_model::Op;
using disk_model::Recorder;
using disk_model::Trace;
using updates::macos::Replacement;
using updates::package::VerifiedPackage;

// What a flow has promised at a mark.
constexpr std::string_view kInstalled = "installed";  // install returned: Installed, unconfirmed, durably
constexpr std::string_view kConfirmed = "confirmed";  // confirm_started returned: the new release, final
constexpr std::string_view kRecovered = "recovered";  // recover returned: the old release, no journal

struct Flow {
  std::string name;
  crash_fixture::Candidate candidate;
  // Brings the pristine fixture to the flow's first state, unrecorded.
  std::function<void(const Fixture&)> prepare;
  // The recorded part; marks what it has promised as it goes.
  std::function<updates::Result<void>(const Fixture&, Recorder&)> run;
};

const updates::staging::CancelFlag kNeverCancelled{false};

// Runs `operation` on the fixture's open replacement; a failure here is the fixture's, not a finding.
template <typename Operation>
void must(const Fixture& fixture, std::string_view what, Operation&& operation) {
  const auto outcome = crash_fixture::run_on_replacement(fixture, operation);
  if (outcome.status != 0) crash_fixture::broken_fixture(std::string(what) + ": " + outcome.text);
}

// The standalone run's part that changes the disk: the candidate rebuilt from the installed bundle and a
// blob archive, swapped in and confirmed.
struct Archived {
  updates::package::Description description;
  std::string archive;
};

Archived archive_release(const Fixture& fixture, const std::string& scratch) {
  testing_support::DescriptionSpec spec;
  spec.fromVersions = {std::string(kOld)};
  spec.oldBundle = fixture.release(kOld);
  // The changed library travels as a patch against the installed one.
  spec.patchAgainst = {fixture.release(kOld)};
  const auto release = testing_support::make_archived_release(fixture.release(kNew), spec, scratch + "/update.zip");
  auto description = updates::package::Description::decode(release.description);
  if (!description) crash_fixture::broken_fixture("the archived release does not decode");
  int error = 0;
  zip_t* zip = zip_open(release.archive.c_str(), ZIP_RDONLY, &error);
  const bool patched = zip != nullptr && zip_name_locate(zip, "patches.json", 0) >= 0;
  if (zip != nullptr) zip_discard(zip);
  if (!patched) crash_fixture::broken_fixture("the archived release carries no patch");
  return {std::move(*description), release.archive};
}

// The application's part of helper mode: the candidate built the way an application may build it,
// with plain writes and no synchronisation, through the platform layer so that the recorder sees every
// change and the model knows that none of it is durable yet. It stages under a mask of 000: every
// directory and file writable by everyone (executables 0777, other files 0666), which the updater
// must bring to the release's modes durably before the swap.
void stage_as_an_application(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) crash_fixture::broken_fixture("cannot read " + from);
  const unsigned mode = S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0 ? 0777u : 0666u;
  bool made = false;
  if (S_ISDIR(st.st_mode)) {
    made = platform::make_directory(to, 0755).has_value();
    for (const auto& name : crash_fixture::names_in(from)) stage_as_an_application(from + "/" + name, to + "/" + name);
    made = made && platform::change_mode(to, mode).has_value();
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    target.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    made = n > 0 && platform::make_symlink(target, to).has_value();
  } else {
    using platform::Open;
    auto fd = platform::open_file(to, Open::WRITE | Open::CREATE | Open::EXCLUSIVE, 0644);
    made = fd && platform::write_all(fd->get(), crash_fixture::slurp(from).value_or("")).has_value() &&
           platform::change_mode(fd->get(), mode).has_value() && fd->close().has_value();
  }
  if (!made) crash_fixture::broken_fixture("cannot stage " + to);
}

// A process identifier that names no process: a child that has ended and was reaped.
std::uint32_t gone_pid() {
  auto child = platform::spawn({.program = "/bin/true"});
  if (!child || !child->wait()) crash_fixture::broken_fixture("cannot run /bin/true");
  return static_cast<std::uint32_t>(child->pid());
}

// A helper-mode request for 1.1.0 over 1.0.0, in a folder of its own outside the recorded one.
std::string write_request(const Fixture& fixture, const std::string& folder) {
  crash_fixture::remove_tree(folder);
  if (::mkdir(folder.c_str(), 0700) != 0) crash_fixture::broken_fixture("cannot create " + folder);
  const nlohmann::json request = {{"destination", fixture.destination()},
                                  {"candidate", fixture.work_directory() + "/candidate.app"},
                                  {"manifest", fixture.envelope(kNew)},
                                  {"currentVersion", std::string(kOld)},
                                  {"version", std::string(kNew)},
                                  {"parentPid", gone_pid()}};
  crash_fixture::put(folder + "/request.json", request.dump());
  return folder + "/request.json";
}

// The swap of the staged candidate and its confirmation, each marked where it has returned.
updates::Result<void> install_and_confirm(const Fixture& fixture, const VerifiedPackage& package, Recorder& recorder) {
  auto replacement = TRY_VALUE(Replacement::open(fixture.destination()));
  TRY(replacement.install(package, kNeverCancelled));
  recorder.mark(std::string(kInstalled));
  TRY(replacement.confirm_started());
  recorder.mark(std::string(kConfirmed));
  return {};
}

std::vector<Flow> flows(const VerifiedPackage& package, const Archived& archived, const std::string& scratch) {
  auto install = [&package](const Fixture& fixture) {
    must(fixture, "install", [&](Replacement& r) { return r.install(package, kNeverCancelled); });
  };
  return {
      Flow{"reconstruct, install and confirm", crash_fixture::Candidate::MAY_BE_PARTIAL,
           [](const Fixture& fixture) { crash_fixture::remove_tree(fixture.work_directory() + "/candidate.app"); },
           [&package, &archived](const Fixture& fixture, Recorder& recorder) -> updates::Result<void> {
             TRY(updates::staging::reconstruct(fixture.destination(), fixture.work_directory() + "/candidate.app",
                                               archived.archive, archived.description, kNeverCancelled, {}));
             return install_and_confirm(fixture, package, recorder);
           }},
      // From the application's staging to the confirmed start: the request accepted, the candidate made
      // durable, the swap, the new release started and confirming, the old bundle deleted.
      Flow{"helper mode, staging to confirmed start", crash_fixture::Candidate::MAY_BE_PARTIAL,
           [](const Fixture& fixture) { crash_fixture::remove_tree(fixture.work_directory() + "/candidate.app"); },
           [scratch](const Fixture& fixture, Recorder& recorder) -> updates::Result<void> {
             const std::string request = write_request(fixture, scratch + "/request");
             stage_as_an_application(fixture.release(kNew), fixture.work_directory() + "/candidate.app");
             TRY(updates::helper::run(request, platform::real_waiting()));
             recorder.mark(std::string(kConfirmed));
             return {};
           }},
      Flow{"install and confirm", crash_fixture::Candidate::KEPT_WHOLE, [](const Fixture&) {},
           [&package](const Fixture& fixture, Recorder& recorder) {
             return install_and_confirm(fixture, package, recorder);
           }},
      Flow{"recovery of an unconfirmed install", crash_fixture::Candidate::KEPT_WHOLE, install,
           [&package](const Fixture& fixture, Recorder& recorder) -> updates::Result<void> {
             auto replacement = TRY_VALUE(Replacement::open(fixture.destination()));
             TRY(replacement.recover(package));
             recorder.mark(std::string(kRecovered));
             return {};
           }},
      // The crash between the two renames: the destination is empty, the old bundle is "previous.app".
      Flow{"recovery of a moved-aside swap", crash_fixture::Candidate::KEPT_WHOLE,
           [install](const Fixture& fixture) {
             install(fixture);
             if (::rename(fixture.destination().c_str(), (fixture.work_directory() + "/candidate.app").c_str()) != 0) {
               crash_fixture::broken_fixture("cannot move the new bundle back");
             }
           },
           [&package](const Fixture& fixture, Recorder& recorder) -> updates::Result<void> {
             auto replacement = TRY_VALUE(Replacement::open(fixture.destination()));
             TRY(replacement.recover(package));
             recorder.mark(std::string(kRecovered));
             return {};
           }},
  };
}

// ---- Checking one state ------------------------------------------------------------------------------

// What the disk must show, before any recovery, right after a flow kept a promise.
std::vector<std::string> promise_violations(const Fixture& fixture, std::string_view promise) {
  const std::string work = fixture.work_directory();
  const auto destination = release_at(fixture, fixture.destination());
  std::vector<std::string> violations;
  auto require = [&](bool holds, const std::string& what) {
    if (!holds) violations.push_back("after \"" + std::string(promise) + "\": " + what);
  };
  if (promise == kInstalled) {
    require(destination == kNew, "the destination is not the new release");
    require(release_at(fixture, work + "/previous.app") == kOld, "previous.app is not the old release");
    require(crash_fixture::slurp(work + "/replace.pending") == updates::macos::kJournalLine,
            "replace.pending does not hold the journal line");
    require(crash_fixture::slurp(work + "/destination.json") == "\"Orvandelle.app\"",
            "destination.json does not name the bundle");
    require(!present(work + "/candidate.app"), "candidate.app is still there");
  } else if (promise == kConfirmed || promise == kRecovered) {
    require(destination == (promise == kConfirmed ? kNew : kOld),
            promise == kConfirmed ? "the destination is not the new release" : "the destination is not the old release");
    for (const char* leftover : {"replace.pending", "replace.complete", "previous.app"}) {
      require(!present(work + "/" + leftover), std::string(leftover) + " is still there");
    }
  }
  return violations;
}

class Checker {
 public:
  Checker(const Fixture& fixture, const VerifiedPackage& package, std::string store)
      : fixture_(fixture), package_(package), store_(std::move(store)) {}

  // How many states were rebuilt on disk and checked (the others shared a verdict).
  [[nodiscard]] std::size_t materialised() const { return materialised_; }

  // What a whole candidate looks like: the new release as the flow finally installed it.
  void expect_candidate(const Trace& trace) {
    const disk_model::Nodes end = disk_model::apply(trace, std::vector<bool>(trace.ops.size(), true));
    whole_candidate_ = disk_model::subtree(end, "./" + destination_name()).value_or("");
  }

  // Rebuilds `nodes` at the fixture's folder, recovers and checks; verdicts are remembered per state.
  // States that differ only in what is left of a discarded old bundle share one verdict (nothing but
  // the sweep ever looks into one), and so do states that differ only in how much of a candidate is
  // built where a half-built one is allowed (recovery never reads it, the invariant allows it, and a
  // later install replaces it).
  const std::vector<std::string>& check(const disk_model::Nodes& nodes, std::string_view promise,
                                        crash_fixture::Candidate candidate) {
    std::string key = std::to_string(static_cast<int>(candidate)) + std::string(promise) + "\n";
    std::vector<std::string> elide = discarded(nodes);
    if (candidate == crash_fixture::Candidate::MAY_BE_PARTIAL) {
      const std::string at = "./" + candidate_name();
      elide.push_back(at);
      const auto staged = disk_model::subtree(nodes, at);
      key += !staged ? "none\n" : *staged == whole_candidate_ ? "whole\n" : "partial\n";
    }
    key += disk_model::canonical(nodes, elide);
    if (const auto found = verdicts_.find(key); found != verdicts_.end()) return found->second;
    ++materialised_;
    disk_model::materialise(nodes, fixture_.applications(), store_);
    return verdicts_[key] = settle(promise, candidate);
  }

 private:
  std::vector<std::string> settle(std::string_view promise, crash_fixture::Candidate candidate) {
    std::vector<std::string> violations = promise_violations(fixture_, promise);
    // With the bundle gone from its folder, discovery finds it only through the journal and the
    // destination record.
    if (present(fixture_.work_directory() + "/replace.pending") && !present(fixture_.destination())) {
      const auto found = updates::macos::recovery_destination(fixture_.applications());
      if (!found || *found != fixture_.destination()) {
        violations.push_back("a pending swap is not found: " +
                             std::string(found ? "another bundle" : found.error().text()));
      }
    }
    for (auto& v : crash_fixture::settle_violations(fixture_, package_, promise == kConfirmed, candidate)) {
      violations.push_back(std::move(v));
    }
    if (!violations.empty()) return violations;
    // Whether a later install goes through depends only on what recovery left; of a candidate only on
    // whether it is the new release (the next install replaces any other).
    const std::string recovered = recovered_key();
    if (auto live = lively_.find(recovered); live != lively_.end()) return live->second;
    return lively_[recovered] = crash_fixture::live_violations(fixture_);
  }

  std::string destination_name() const { return fixture_.destination().substr(fixture_.applications().size() + 1); }
  std::string candidate_name() const {
    return fixture_.work_directory().substr(fixture_.applications().size() + 1) + "/candidate.app";
  }

  // The discarded old bundles of a state ("previous.removing", "previous.removing-1", ...).
  std::vector<std::string> discarded(const disk_model::Nodes& nodes) const {
    std::vector<std::string> out;
    const std::string work = fixture_.work_directory().substr(fixture_.applications().size() + 1);
    const auto top = nodes.at(disk_model::kRoot).entries.find(work);
    if (top == nodes.at(disk_model::kRoot).entries.end()) return out;
    for (const auto& [name, id] : nodes.at(top->second).entries) {
      if (name.starts_with(updates::macos::kDiscarded)) out.push_back("./" + work + "/" + name);
    }
    return out;
  }

  std::string recovered_key() const {
    const std::string candidate = fixture_.work_directory() + "/candidate.app";
    const std::string below = candidate.substr(fixture_.applications().size() + 1) + "/";
    std::string key;
    const std::string tree = crash_fixture::describe_tree(fixture_.applications()).value_or("?");
    for (std::string_view rest = tree; !rest.empty();) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.find(" " + below) == std::string_view::npos) key.append(line).push_back('\n');
    }
    if (present(candidate)) key += release_at(fixture_, candidate) == kNew ? "candidate: whole\n" : "candidate: other\n";
    return key;
  }

  const Fixture& fixture_;
  const VerifiedPackage& package_;
  std::string store_;
  std::string whole_candidate_;
  std::size_t materialised_ = 0;
  std::map<std::string, std::vector<std::string>> verdicts_;
  std::map<std::string, std::vector<std::string>> lively_;
};

// ---- Exploring a trace -------------------------------------------------------------------------------

struct Figures {
  std::size_t points = 0;
  std::size_t explored = 0;
  std::size_t recovered = 0;
  std::size_t violations = 0;
  std::vector<std::string> examples;  // the first few, for the report
};

std::string describe(const Trace& trace, std::size_t k) {
  if (k == 0) return "before the first change";
  static constexpr const char* kTypes[] = {"create", "link",  "unlink",  "rename", "write",
                                           "chmod",  "sync", "barrier", "mark"};
  const Op& op = trace.ops[k - 1];
  std::string text = "after op " + std::to_string(k) + " (" + kTypes[static_cast<int>(op.type)];
  if (!op.name.empty()) text += " " + op.name;
  if (!op.name2.empty()) text += " -> " + op.name2;
  if (!op.where.empty()) text += " " + op.where;
  if (!op.text.empty() && op.type == Op::Type::MARK) text += " " + op.text;
  return text + ")";
}

// Explores every crash point of `trace` under `model`. With `first_only`, stops at the first violation
// and goes from the last point back: a dropped synchronisation mostly shows where the flow has returned.
Figures explore(const Trace& trace, crash_fixture::Candidate candidate, Model model, Checker& checker,
                std::mt19937_64& random, std::size_t sample, bool first_only) {
  Figures figures;
  std::set<std::string> seen;
  for (std::size_t step = 0; step <= trace.ops.size(); ++step) {
    const std::size_t k = first_only ? trace.ops.size() - step : step;
    const bool after_mark = k > 0 && trace.ops[k - 1].type == Op::Type::MARK;
    const std::string_view promise = after_mark ? std::string_view(trace.ops[k - 1].text) : std::string_view();
    ++figures.points;
    for (const auto& kept : disk_model::crash_states(trace, k, model, random, sample)) {
      const disk_model::Nodes nodes = disk_model::apply(trace, kept);
      if (!seen.insert(std::string(promise) + "\n" + disk_model::canonical(nodes)).second) continue;
      ++figures.explored;
      const auto& violations = checker.check(nodes, promise, candidate);
      if (violations.empty()) {
        ++figures.recovered;
        continue;
      }
      ++figures.violations;
      if (figures.examples.size() < 3) figures.examples.push_back(describe(trace, k) + ": " + violations.front());
      if (first_only) return figures;
    }
  }
  return figures;
}

constexpr const char* model_name(Model model) { return model == Model::ORDERED ? "ordered" : "weak"; }

// ---- The run -----------------------------------------------------------------------------------------

struct Options {
  std::uint64_t seed = 1;
  std::size_t sample = 64;
  std::string keep;
  std::string only;  // runs only the flows whose name holds this text
};

// Records `flow` from the pristine fixture, optionally without its `drop`-th synchronisation.
Recorder* record(const Fixture& fixture, const std::string& pristine, const Flow& flow, std::optional<int> drop,
                 std::unique_ptr<Recorder>& out) {
  crash_fixture::remove_tree(fixture.applications());
  crash_fixture::copy_tree(pristine, fixture.applications());
  flow.prepare(fixture);
  out.reset();  // a recorder uninstalls itself when it goes: the old one must go before the new one starts
  out = std::make_unique<Recorder>(fixture.applications(), drop);
  const auto result = flow.run(fixture, *out);
  platform::set_observer(nullptr);
  if (!result) crash_fixture::broken_fixture(flow.name + " failed: " + std::string(result.error().text()));
  if (!out->unknown().empty()) {
    crash_fixture::broken_fixture(flow.name + ": a change outside the recorder's view: " + out->unknown().front());
  }
  return out.get();
}

long seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

int run(const Options& options) {
  std::string scratch = options.keep;
  if (scratch.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvandelle-power-loss-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) crash_fixture::broken_fixture("cannot make a scratch folder");
    scratch = pattern;
  }
  const Fixture fixture = crash_fixture::make_fixture(scratch + "/fixture");
  // The flows run under the mask that leaves the most to the updater: whatever it creates, only the
  // modes it sets itself can give it the release's modes the invariant compares.
  ::umask(0);
  // Helper mode's launch directory, outside the recorded folder.
  const std::string tmp = scratch + "/tmp";
  if (::mkdir(tmp.c_str(), 0700) != 0 || ::setenv("TMPDIR", tmp.c_str(), 1) != 0) {
    crash_fixture::broken_fixture("cannot create " + tmp);
  }
  const std::string pristine = scratch + "/pristine";
  crash_fixture::copy_tree(fixture.applications(), pristine);
  const VerifiedPackage package = crash_fixture::load_package(fixture, kNew);

  std::mt19937_64 random(options.seed);
  const std::string store = scratch + "/store";
  if (::mkdir(store.c_str(), 0700) != 0) crash_fixture::broken_fixture("cannot create " + store);
  Checker checker(fixture, package, store);
  Figures total;
  bool sound = true;
  std::cout << "power loss: seed " << options.seed << ", weak-model sample " << options.sample << std::endl;

  const Archived archived = archive_release(fixture, scratch);
  for (const Flow& flow : flows(package, archived, scratch)) {
    if (flow.name.find(options.only) == std::string::npos) continue;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Recorder> recorder;
    const Trace trace = record(fixture, pristine, flow, std::nullopt, recorder)->trace();
    const int syncs = recorder->syncs();
    checker.expect_candidate(trace);
    for (Model model : {Model::ORDERED, Model::WEAK}) {
      const Figures figures = explore(trace, flow.candidate, model, checker, random, options.sample, false);
      std::cout << "power loss, " << flow.name << ", " << model_name(model) << ": " << trace.ops.size()
                << " changes, crash points " << figures.points << ", states explored " << figures.explored
                << ", recovered " << figures.recovered << ", violations " << figures.violations << " ("
                << seconds_since(started) << " s)" << std::endl;
      for (const auto& example : figures.examples) std::cout << "  violation " << example << std::endl;
      total.explored += figures.explored;
      total.recovered += figures.recovered;
      total.violations += figures.violations;
    }

    // Teeth: each synchronisation of the flow, dropped alone, must show.
    std::vector<std::string> synced;
    int barriers = 0;
    for (const Op& op : trace.ops) {
      if (op.type == Op::Type::SYNC) synced.push_back(op.where);
      if (op.type == Op::Type::BARRIER) synced.push_back("barrier on " + op.where);
      if (op.type == Op::Type::BARRIER) ++barriers;
    }
    int caught_count = 0;
    for (int drop = 1; drop <= syncs; ++drop) {
      const Trace weakened = record(fixture, pristine, flow, drop, recorder)->trace();
      const std::string where = static_cast<std::size_t>(drop) <= synced.size() ? synced[drop - 1] : "?";
      Figures caught = explore(weakened, flow.candidate, Model::ORDERED, checker, random, options.sample, true);
      if (caught.violations == 0) caught = explore(weakened, flow.candidate, Model::WEAK, checker, random, options.sample, true);
      std::cout << "teeth, " << flow.name << ", without synchronisation " << drop << " (" << where << "): "
                << (caught.violations == 0 ? "NOT CAUGHT" : "caught, " + caught.examples.front()) << std::endl;
      if (caught.violations == 0) sound = false;
      if (caught.violations != 0) ++caught_count;
    }
    // A barrier that comes before the last file of its batch was written.
    for (int barrier = 1; barrier <= barriers; ++barrier) {
      const auto moved = disk_model::barrier_before_last_write(trace, barrier);
      if (!moved) continue;
      Figures caught = explore(*moved, flow.candidate, Model::ORDERED, checker, random, options.sample, true);
      if (caught.violations == 0) caught = explore(*moved, flow.candidate, Model::WEAK, checker, random, options.sample, true);
      std::cout << "teeth, " << flow.name << ", barrier " << barrier << " before the last write: "
                << (caught.violations == 0 ? "NOT CAUGHT" : "caught, " + caught.examples.front()) << std::endl;
      if (caught.violations == 0) sound = false;
    }
    std::cout << "power loss, " << flow.name << ": " << syncs << " synchronisations dropped in turn, "
              << caught_count << " caught (" << seconds_since(started) << " s)" << std::endl;
  }

  std::cout << "power loss: states explored " << total.explored << ", recovered " << total.recovered
            << ", violations " << total.violations << " (" << checker.materialised() << " rebuilt on disk)"
            << std::endl;
  if (options.keep.empty()) crash_fixture::remove_tree(scratch);
  return total.violations == 0 && sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seed") {
      options.seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--sample") {
      options.sample = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--keep") {
      options.keep = argv[i + 1];
    } else if (flag == "--only") {
      options.only = argv[i + 1];
    } else {
      std::cerr << "usage: orvandelle-power-loss [--seed N] [--sample N] [--keep DIR] [--only TEXT]\n";
      return 2;
    }
  }
  return run(options);
}
