// The inner steps of discovery: gathering candidates, qualifying one bundle, and choosing among them.
// Private to the discovery module; only its own source and its tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/discovery/installation.h"
#include "updates/error.h"

namespace updates::discovery {

// Candidate classes; a lower number is a better source.
inline constexpr std::uint8_t kRunningProcess = 0;
inline constexpr std::uint8_t kApplicationsFolder = 1;
inline constexpr std::uint8_t kSpotlightIndex = 2;

// A bundle path worth inspecting and the class of the source that named it.
struct Candidate {
  std::uint8_t priority = 0;
  std::string path;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// What the Spotlight tool is asked: every item with the application's bundle identifier.
inline constexpr std::string_view kSpotlightQuery = "kMDItemCFBundleIdentifier == 'com.tolmir.orvandelle'";
// Larger Spotlight output is discarded whole rather than parsed.
inline constexpr std::uint64_t kMaxSpotlightOutput = 1'048'576;

// Every candidate the sources name, in gathering order: running processes, then each folder's *.app
// entries followed by its recovery destination, then the Spotlight tool's output. Failing sources add
// nothing.
[[nodiscard]] std::vector<Candidate> gather(const Sources& sources);

// Qualifies one bundle path for a target: the Installation, or the code of the first rule it breaks.
[[nodiscard]] Result<Installation> inspect_bundle(const std::string& path, std::string_view target);

// The one best qualified candidate: the list is sorted stably by class, a worse class is never inspected
// once a better one qualified, and two different bundles of the best class are ambiguous.
// UPDATE_INSTALLATION_NOT_FOUND or UPDATE_INSTALLATION_AMBIGUOUS.
using Qualify = std::function<Result<Installation>(const std::string& path)>;
[[nodiscard]] Result<Installation> choose(std::vector<Candidate> candidates, const Qualify& qualify);

}  // namespace updates::discovery
