// Installation discovery: which installed application bundle an update is for, and the selection token
// that keeps the user's choice stable between looking at it and acting on it.
//
// Discovery only reads. It gathers candidate bundle paths from the running processes, the Applications
// folders and the Spotlight index (in falling priority), qualifies each by the bundle's own signed
// release file, and never guesses between two equally good answers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "updates/error.h"

namespace updates::discovery {

// One qualified installed bundle.
struct Installation {
  // The real path of the bundle's parent directory joined with the bundle's own name, which is not
  // resolved: the swap works on that directory entry, wherever the folder was reached from.
  std::string path;
  // The "version" of the bundle's release file, exactly as stored there.
  std::string version;
  // A journaled replacement of this bundle was started and not finished.
  bool pending = false;

  // The selection token for an update to `target_version`: the compact JSON array
  // [path, version, target version, pending]. `selected` accepts only this exact text.
  [[nodiscard]] std::string selection(std::string_view target_version) const;
};

// Where `find` looks. The build's own sources serve the updater; tests hand in their own.
struct Sources {
  // The Applications folders, searched in this order.
  std::vector<std::string> folders;
  // The metadata search tool, asked for every bundle with the application's bundle identifier.
  std::string spotlight;
  // A fresh process table (each process with its executable path, empty where unreadable).
  std::function<std::vector<platform::ProcessInfo>()> processes;
};

// The sources of this build: the build's Applications folder, then HOME's "Applications" when HOME is
// set; the build's Spotlight tool; the system's process table.
[[nodiscard]] Sources build_sources();

// The one installed bundle that an update for `target` applies to, found through the build's sources.
// UPDATE_INSTALLATION_NOT_FOUND or UPDATE_INSTALLATION_AMBIGUOUS.
[[nodiscard]] Result<Installation> find(std::string_view target);
[[nodiscard]] Result<Installation> find(std::string_view target, const Sources& sources);

// Re-resolves a token made earlier by `Installation::selection`: the same bundle must still qualify with
// the same installed version, target version and pending state. Fails only with
// UPDATE_SELECTION_CHANGED. It reads none of the sources of `find`, only the bundle the token names.
[[nodiscard]] Result<Installation> selected(std::string_view token, std::string_view target,
                                            std::string_view target_version);

}  // namespace updates::discovery
