// Linux stand-in for the platform's metadata search tool. It answers exactly the question the updater
// asks, `mdfind -0 "kMDItemCFBundleIdentifier == 'com.tolmir.orvandelle'"`: every directory named *.app
// below the search roots whose Contents/Info.plist names that bundle identifier, each path followed by a
// NUL byte, in walk order. Any other command line: status 2 and nothing on standard output.
//
// The index it stands in for is the search roots, one per line, in the file named by
// ORVANDELLE_MDFIND_ROOTS; without the variable or the file it finds nothing and exits 0. It follows no
// symbolic link while searching (a root that is a link included), and a directory it cannot open is
// skipped like one the index never saw.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "standins/seal.h"

namespace {

constexpr std::string_view kQuery = "kMDItemCFBundleIdentifier == 'com.tolmir.orvandelle'";
constexpr std::string_view kIdentifier = "com.tolmir.orvandelle";
constexpr std::uint64_t kMaxRootsFile = 1 << 20;

// The whole of a regular file at `path`, reached without following a final link; nullopt otherwise.
std::optional<std::string> read_regular(const std::string& path, std::uint64_t limit) {
  auto fd = platform::open_file(path, platform::Open::READ | platform::Open::NO_FOLLOW | platform::Open::NON_BLOCK);
  if (!fd) return std::nullopt;
  auto found = platform::status(fd->get());
  if (!found || found->type != platform::FileType::REGULAR) return std::nullopt;
  auto bytes = platform::read_up_to(fd->get(), limit);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

bool is_bundle_name(std::string_view name) { return name.size() > 4 && name.ends_with(".app"); }

// Whether the directory `bundle` is one of the application's bundles.
bool is_application(const std::string& bundle) {
  auto contents = platform::status(bundle + "/Contents", platform::Follow::NO);
  if (!contents || contents->type != platform::FileType::DIRECTORY) return false;
  // The identifier as the code seal records it.
  const auto identifier = standins::bundle_identifier(bundle);
  return identifier && *identifier == kIdentifier;
}

// Depth first below `root`, directories in listing order, no link followed.
void search(const std::string& root, std::string& out) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string directory = std::move(pending.back());
    pending.pop_back();
    auto stream = platform::DirectoryStream::open(directory, platform::Follow::NO);
    if (!stream) continue;
    std::vector<std::string> children;
    for (;;) {
      auto entry = stream->next();
      if (!entry || !*entry) break;
      if ((*entry)->type != platform::FileType::DIRECTORY) continue;
      std::string path = directory.ends_with('/') ? directory + (*entry)->name : directory + "/" + (*entry)->name;
      if (is_bundle_name((*entry)->name) && is_application(path)) {
        out += path;
        out.push_back('\0');
      }
      children.push_back(std::move(path));
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-0" || std::string_view(argv[2]) != kQuery) {
    std::fputs("usage: orvandelle-mdfind -0 \"kMDItemCFBundleIdentifier == 'com.tolmir.orvandelle'\"\n", stderr);
    return 2;
  }
  const std::optional<std::string> roots_file = platform::environment("ORVANDELLE_MDFIND_ROOTS");
  if (!roots_file) return 0;
  const std::optional<std::string> roots = read_regular(*roots_file, kMaxRootsFile);
  if (!roots) return 0;

  std::string out;
  std::string_view rest = *roots;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (end > 0) search(std::string(rest.substr(0, end)), out);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (!platform::write_all(1, out)) return 1;
  return 0;
}
