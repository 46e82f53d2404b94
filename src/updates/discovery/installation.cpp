#include "updates/discovery/installation.h"

#include <algorithm>
#include <optional>
#include <utility>


#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "updates/build_config.h"
#include "updates/discovery/choose.h"
#include "updates/json.h"
#include "updates/path.h"
#include "updates/text.h"
#include "updates/catalog/versions.h"
#include "updates/verification/release.h"
#include "updates/macos/recovery.h"
#include "updates/macos/work_directory.h"

namespace updates::discovery {

namespace {

// The application's main executable: BUNDLE/Contents/MacOS/Orvandelle.
constexpr std::string_view kExecutableName = "Orvandelle";
constexpr int kExecutableDepth = 3;
// Bundles on mounted volumes (an opened disk image) and in the trash are never offered.
constexpr std::string_view kVolumes = "/Volumes";
constexpr std::string_view kTrash = ".Trash";

// ---- Gathering ------------------------------------------------------------------------------------

void add_running(const Sources& sources, std::vector<Candidate>& out) {
  if (!sources.processes) return;
  for (const platform::ProcessInfo& process : sources.processes()) {
    if (process.executable.empty()) continue;
    const std::string_view name = path::last_component(process.executable);
    if (!path::is_normal_name(name) || name != kExecutableName) continue;
    // The two directories in between are not compared with anything: the bundle is what the
    // executable's path says it is, and inspection decides whether it qualifies.
    std::optional<std::string> bundle = process.executable;
    for (int step = 0; step < kExecutableDepth && bundle; ++step) bundle = path::parent(*bundle);
    if (bundle) out.push_back({kRunningProcess, std::move(*bundle)});
  }
}

void add_folder(const std::string& folder, std::vector<Candidate>& out) {
  // The folder itself may be a link (a home Applications folder pointing at the system's one); its
  // entries are only named here, never opened, so none of them is followed.
  if (auto stream = platform::DirectoryStream::open(folder, platform::Follow::YES)) {
    for (;;) {
      auto entry = stream->next();
      // An entry that cannot be read ends the listing; what was listed before it still counts.
      if (!entry || !*entry) break;
      if (macos::is_bundle_name((*entry)->name)) out.push_back({kApplicationsFolder, path::join(folder, (*entry)->name)});
    }
  }
  // Asked even when the listing failed: during an interrupted swap the bundle may be missing from its
  // folder, and only its work directory still names it.
  if (auto destination = macos::recovery_destination(folder)) {
    out.push_back({kApplicationsFolder, std::move(*destination)});
  }
}

void add_spotlight(const std::string& tool, std::vector<Candidate>& out) {
  if (tool.empty()) return;
  auto pipe = platform::make_pipe();
  if (!pipe) return;
  auto child = platform::spawn({.program = tool,
                                .arguments = {"-0", std::string(kSpotlightQuery)},
                                .stdout_fd = pipe->write.get()});
  // The child has its own copy; ours must go so that the read sees end of file when the tool exits.
  pipe->write.reset();
  if (!child) return;
  auto output = platform::read_up_to(pipe->read.get(), kMaxSpotlightOutput);
  // Closed before the wait: a tool with more to say than the limit meets a broken pipe rather than
  // blocking for ever on a reader that stopped.
  pipe->read.reset();
  const auto status = child->wait();
  if (!output || output->size() > kMaxSpotlightOutput || !status || *status != 0) return;

  std::string_view rest = *output;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    if (end > 0) out.push_back({kSpotlightIndex, std::string(rest.substr(0, end))});
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

// ---- Qualifying -----------------------------------------------------------------------------------

// A path that leads to a mounted volume or into a trash folder.
bool out_of_reach(std::string_view bundle) {
  if (path::has_prefix(bundle, kVolumes)) return true;
  const auto parts = path::components(bundle);
  return std::ranges::find(parts, kTrash) != parts.end();
}

// The installed version a release file states, when it is a release of this product for `target`.
Result<std::string> qualified_version(const verification::Release& release, std::string_view target) {
  if (release.target != target || !verification::is_product(release, build::kProductId)) {
    return fail(Code::RELEASE_IDENTITY_MISMATCH);
  }
  if (!release.version) return fail(Code::RELEASE_INVALID);
  TRY(catalog::version(*release.version));
  return *release.version;
}

// The release file of the bundle directory at `root`. The root must not be a symbolic link or anything
// but a directory: a link planted under a bundle's name would otherwise lend it another bundle's release
// file, and the swap would then act on the link. A missing root is left to the read, which fails.
Result<verification::Release> read_release(const std::string& root, std::string_view target) {
  if (auto found = platform::status(root, platform::Follow::NO)) {
    if (found->type == platform::FileType::SYMLINK) return fail(Code::PATH_LINK);
    if (found->type != platform::FileType::DIRECTORY) return fail(Code::BUNDLE_INVALID);
  }
  return verification::load_release(root, target, verification::installed_release_keys());
}

// The path named by a selection token: the first of exactly four values (string, string, string,
// boolean). The other three count only through the comparison of the whole rebuilt token.
std::optional<std::string> token_path(std::string_view token) {
  std::vector<json::Scalar> values;
  json::ArrayFrame elements(
      [&values](json::Scalar&& value) {
        const auto expected = values.size() < 3 ? json::Scalar::Kind::STRING : json::Scalar::Kind::BOOLEAN;
        if (values.size() >= 4 || value.kind != expected) return false;
        values.push_back(std::move(value));
        return true;
      },
      {}, [&values] { return values.size() == 4; });
  json::TopFrame top([&elements](bool is_object) -> json::Frame* { return is_object ? nullptr : &elements; });
  if (!json::decode(token, top)) return std::nullopt;
  return std::move(values.front().text);
}

}  // namespace

// ---- Module-internal steps ------------------------------------------------------------------------

Sources build_sources() {
  Sources sources;
  sources.folders.emplace_back(build::kApplicationsDir);
  if (auto home = platform::environment("HOME")) sources.folders.push_back(path::join(*home, "Applications"));
  sources.spotlight = std::string(build::kMdfind);
  sources.processes = [] { return platform::process_table(); };
  return sources;
}

std::vector<Candidate> gather(const Sources& sources) {
  std::vector<Candidate> candidates;
  add_running(sources, candidates);
  for (const std::string& folder : sources.folders) add_folder(folder, candidates);
  add_spotlight(sources.spotlight, candidates);
  return candidates;
}

Result<Installation> inspect_bundle(const std::string& path, std::string_view target) {
  if (path.empty() || path.front() != '/') return fail(Code::APP_PATH_INVALID);
  if (out_of_reach(path)) return fail(Code::APP_PATH_INVALID);
  const std::optional<std::string> parent = path::parent(path);
  if (!parent) return fail(Code::DIRECTORY_UNAVAILABLE);
  auto real_parent = platform::real_path(*parent);  // refuses a path holding a NUL byte
  if (!real_parent) return fail(Code::DIRECTORY_UNAVAILABLE, real_parent.error());
  const std::string_view name = path::last_component(path);
  if (!path::is_normal_name(name)) return fail(Code::APP_PATH_INVALID);

  Installation found;
  found.path = path::join(*real_parent, name);
  // The path travels in the selection token as JSON text, which can only carry UTF-8.
  if (!text::is_utf8(found.path)) return fail(Code::APP_PATH_INVALID);
  // The same rule again on the resolved path: a linked folder must not lead to a mounted volume or the
  // trash, and `selected`, which only ever sees the resolved path, must agree with `find`.
  if (out_of_reach(found.path)) return fail(Code::APP_PATH_INVALID);

  const std::string work = path::join(*real_parent, macos::work_directory_name(found.path));
  // A journal that cannot be looked at counts as pending: the bundle is then offered for recovery,
  // never for an install over a swap that may be half done.
  found.pending = platform::exists(path::join(work, macos::kPending)).value_or(true);

  // While a swap is pending, the old release in "previous.app" is what stays installed if the swap is
  // rolled back; the destination may hold the unconfirmed new release, or nothing at all.
  Result<verification::Release> release = fail(Code::RELEASE_UNAVAILABLE);
  if (found.pending) release = read_release(path::join(work, macos::kPrevious), target);
  if (!release) release = read_release(found.path, target);
  if (!release) return std::unexpected(release.error());
  found.version = TRY_VALUE(qualified_version(*release, target));
  return found;
}

Result<Installation> choose(std::vector<Candidate> candidates, const Qualify& qualify) {
  std::ranges::stable_sort(candidates, {}, &Candidate::priority);
  std::optional<Installation> found;
  std::uint8_t found_priority = 0;
  for (const Candidate& candidate : candidates) {
    // A worse source is not even inspected once a better one has answered.
    if (found && candidate.priority > found_priority) break;
    auto installation = qualify(candidate.path);
    if (!installation) continue;
    if (!found) {
      found = std::move(*installation);
      found_priority = candidate.priority;
      continue;
    }
    // The same bundle reached by two routes is one answer; two bundles are a guess we refuse to make.
    if (!path::same_path(found->path, installation->path)) return fail(Code::INSTALLATION_AMBIGUOUS);
  }
  if (!found) return fail(Code::INSTALLATION_NOT_FOUND);
  return std::move(*found);
}

// ---- Public operations ----------------------------------------------------------------------------

std::string Installation::selection(std::string_view target_version) const {
  std::string token = "[";
  token += json::quote(path);
  token += ',';
  token += json::quote(version);
  token += ',';
  token += json::quote(target_version);
  token += pending ? ",true]" : ",false]";
  return token;
}

Result<Installation> find(std::string_view target) { return find(target, build_sources()); }

Result<Installation> find(std::string_view target, const Sources& sources) {
  return choose(gather(sources), [target](const std::string& path) { return inspect_bundle(path, target); });
}

Result<Installation> selected(std::string_view token, std::string_view target, std::string_view target_version) {
  const std::optional<std::string> path = token_path(token);
  if (!path) return fail(Code::SELECTION_CHANGED);
  // Whichever rule the bundle now breaks, for the user it is the same news: the choice they made is gone.
  auto installation = inspect_bundle(*path, target);
  if (!installation) return fail(Code::SELECTION_CHANGED, installation.error());
  // One byte-for-byte comparison catches a changed installed version, another update on offer, and a
  // replacement that started or finished meanwhile.
  if (installation->selection(target_version) != token) return fail(Code::SELECTION_CHANGED);
  return installation;
}

}  // namespace updates::discovery
