#include "updates/macos/cleanup.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/files.h"
#include "updates/macos/journal.h"
#include "updates/macos/work_directory.h"
#include "updates/path.h"
#include "updates/storage/directories.h"
#include "updates/storage/durable.h"

namespace updates::macos {

namespace {

// Leftovers that could not be swept yet: far more than any work directory ever holds.
constexpr int kMaxDiscarded = 64;

// The first of "previous.removing", "previous.removing-1", ... that is free. The name follows from what
// is on disk alone, so a run repeated from the same state makes the very same calls.
std::optional<std::string> free_discarded_name(const std::string& directory) {
  for (int i = 0; i < kMaxDiscarded; ++i) {
    std::string name(kDiscarded);
    if (i > 0) {
      // Two appends: a literal prepended to a temporary string ("-" + std::to_string(i)) draws a bogus
      // -Wrestrict from GCC 12 at -O3, and a newcomer's first build should be quiet.
      name += '-';
      name += std::to_string(i);
    }
    std::string candidate = path::join(directory, name);
    if (auto st = platform::status(candidate, platform::Follow::NO); !st && st.error().not_found()) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// A crash part-way through a removal in place would leave a half-deleted "previous.app" that can never
// again pass the checks guarding its deletion, so every later install would refuse. A crash now leaves a
// discarded name instead, which `sweep_discarded` removes on a later run. Each discarded bundle gets a
// name of its own, so a leftover that cannot be removed never blocks the next one.
//
// The rename is durable before the first file goes. That also lets the caller remove the journal that
// permitted the deletion without another synchronisation: whatever of the removal a power cut keeps, it
// only ever shortens a discarded tree, never "previous.app".
Result<void> discard_previous(const std::string& directory) {
  sweep_discarded(directory);
  const auto doomed = free_discarded_name(directory);
  if (!doomed) return fail(Code::CLEANUP_FAILED);
  TRY(checked(Code::CLEANUP_FAILED, platform::rename_entry(path::join(directory, kPrevious), *doomed)));
  TRY(storage::sync_directory(directory));
  TRY(checked(Code::CLEANUP_FAILED, platform::remove_tree(*doomed)));
  return {};
}

void sweep_discarded(const std::string& directory) {
  auto entries = platform::list_directory(directory);
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.name.starts_with(kDiscarded) && entry.type == platform::FileType::DIRECTORY) {
      (void)platform::remove_tree(path::join(directory, entry.name));
    }
  }
}

void sweep_unconfirmed(const std::string& directory) {
  auto entries = platform::list_directory(directory);
  if (!entries) return;
  struct Aside {
    std::string path;
    std::int64_t moved;  // when recovery moved it here: nothing else changes the bundle's root
  };
  std::vector<Aside> aside;
  for (const platform::DirectoryEntry& entry : *entries) {
    // Only real directories under the name recovery gives: a link or a file of that name is not ours.
    if (!entry.name.starts_with(kUnconfirmedPrefix) || !entry.name.ends_with(kUnconfirmedSuffix)) continue;
    if (entry.type != platform::FileType::DIRECTORY) continue;
    const std::string path = path::join(directory, entry.name);
    const auto st = platform::status(path, platform::Follow::NO);
    // Without every bundle's time the most recent one cannot be told: nothing is removed.
    if (!st) return;
    if (st->type == platform::FileType::DIRECTORY) aside.push_back(Aside{path, st->changed});
  }
  if (aside.size() < 2) return;
  std::int64_t newest = aside.front().moved;
  for (const Aside& a : aside) newest = std::max(newest, a.moved);

  // Each older bundle first gets a discarded name, durably: taking a bundle apart changes its root's
  // time, so one half removed under its own name could later pass for the most recent and outlive it.
  std::vector<std::string> doomed;
  for (const Aside& a : aside) {
    if (a.moved == newest) continue;  // bundles moved at the same instant are all kept: none is older
    const auto name = free_discarded_name(directory);
    if (!name || !platform::rename_entry(a.path, *name)) continue;
    doomed.push_back(*name);
  }
  if (doomed.empty() || !storage::sync_directory(directory)) return;  // a later sweep takes them
  for (const std::string& path : doomed) (void)platform::remove_tree(path);
}

Result<void> finish_completed(const std::string& directory) {
  const std::string complete = path::join(directory, kComplete);
  if (auto st = platform::status(complete, platform::Follow::YES); !st) {
    if (st.error().not_found()) return {};
    return fail(Code::CLEANUP_FAILED, st.error());
  }
  // A read failure stays UPDATE_REQUEST_INVALID; only wrong content is a recovery matter.
  if (!TRY_VALUE(journal_holds_line(complete))) return fail(Code::RECOVERY_INVALID);

  const std::string previous = path::join(directory, kPrevious);
  if (auto st = platform::status(previous, platform::Follow::YES); st) {
    TRY(storage::require_real_directory(previous));
    // Durable as a discarded name before the journal that permits its deletion goes.
    TRY(discard_previous(directory));
  } else if (!st.error().not_found()) {
    return fail(Code::CLEANUP_FAILED, st.error());
  }

  TRY(checked(Code::CLEANUP_FAILED, platform::remove_file(complete)));
  TRY(storage::sync_directory(directory));
  sweep_discarded(directory);
  return {};
}

}  // namespace updates::macos
