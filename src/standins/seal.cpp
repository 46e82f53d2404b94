/*
 * Records what a bundle directory holds in a JSON seal file inside it, and later checks the bundle
 * against that record. Sealing goes from a tree walk to a sorted member list, then to JSON text
 * and the file. Verifying parses the file back, takes a fresh member list through the same walk
 * and merges the two. Both directions rest on ascending byte order of paths: the walk's result is
 * sorted into it, the parser refuses anything else, and the merge depends on it. Failures travel
 * up as message text.
 */
#include "standins/seal.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/directory.h"
#include "platform/files.h"
#include "updates/digest.h"
#include "updates/path.h"

namespace standins {

namespace {

using platform::FileType;
using platform::Open;

std::string system_message(const std::string& what, const std::string& path, const platform::SysError& error) {
  return what + " " + path + ": " + std::strerror(error.number);
}

// SHA-256 of a regular file, opened without following a final link and without blocking on a fifo
// swapped in after the directory listing; and whether any execute bit is set.
SealResult<std::pair<std::string, bool>> hash_file(const std::string& path) {
  auto fd = platform::open_file(path, Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open", path, fd.error()));
  // Asks the open descriptor, not the path, so the type check, the digest and the mode bits below
  // concern the same file even if the path is replaced meanwhile.
  auto st = platform::status(fd->get());
  if (!st) return std::unexpected(system_message("cannot query", path, st.error()));
  if (st->type != FileType::REGULAR) return std::unexpected(path + ": changed while being sealed");
  const auto digest = updates::digest::sha256_of_file(fd->get());
  if (!digest) return std::unexpected("cannot read " + path);
  // Mode 0644 masked with 0111 gives 0, not executable; 0744 gives 0100, executable.
  return std::pair{digest->sha256, (st->mode & 0111) != 0};
}

// Fields that belong to one kind are written for that kind alone, which gives the fixed key counts
// member_from insists on.
nlohmann::json member_value(const Member& member) {
  nlohmann::json value = {{"kind", member.kind}, {"path", member.path}};
  if (member.kind == "file") {
    value["sha256"] = member.sha256;
    value["executable"] = member.executable;
  } else if (member.kind == "symlink") {
    value["target"] = member.target;
  }
  return value;
}

SealResult<Member> member_from(const nlohmann::json& value) {
  auto bad = [] { return std::unexpected(std::string("seal has a malformed member")); };
  if (!value.is_object()) return bad();
  auto kind = value.find("kind");
  auto path = value.find("path");
  if (kind == value.end() || !kind->is_string() || path == value.end() || !path->is_string()) return bad();
  Member member;
  member.kind = kind->get<std::string>();
  member.path = path->get<std::string>();
  // Counts "kind" and "path"; the branches below raise it to 4 for a file and 3 for a symlink.
  std::size_t expected_size = 2;
  if (member.kind == "file") {
    auto sha = value.find("sha256");
    auto executable = value.find("executable");
    if (sha == value.end() || !sha->is_string() || executable == value.end() || !executable->is_boolean())
      return bad();
    member.sha256 = sha->get<std::string>();
    member.executable = executable->get<bool>();
    expected_size = 4;
  } else if (member.kind == "symlink") {
    auto target = value.find("target");
    if (target == value.end() || !target->is_string()) return bad();
    member.target = target->get<std::string>();
    expected_size = 3;
  } else if (member.kind != "directory" && member.kind != "other") {
    return bad();
  }
  // The required keys were all found above, so an equal count rules out extra ones: a directory
  // that also carries "target" has 3 keys, not 2, and is refused.
  if (value.size() != expected_size) return bad();
  return member;
}

// One member as it is on disk now.
SealResult<Member> describe(const std::string& root, const std::string& relative, FileType type) {
  // The full path serves disk access and messages; the member keeps the relative one, so a sealed
  // bundle can be moved without breaking its seal.
  const std::string full = updates::path::join(root, relative);
  Member member;
  member.path = relative;
  switch (type) {
    case FileType::DIRECTORY:
      member.kind = "directory";
      break;
    case FileType::SYMLINK: {
      member.kind = "symlink";
      auto target = platform::read_link(full);
      if (!target) return std::unexpected(system_message("cannot read link", full, target.error()));
      member.target = std::move(*target);
      break;
    }
    case FileType::REGULAR: {
      member.kind = "file";
      auto hashed = hash_file(full);
      if (!hashed) return std::unexpected(hashed.error());
      member.sha256 = std::move(hashed->first);
      member.executable = hashed->second;
      break;
    }
    case FileType::OTHER:
      member.kind = "other";
      break;
  }
  return member;
}

}  // namespace

SealResult<std::vector<Member>> compute_members(const std::string& bundle) {
  auto root = platform::status(bundle, platform::Follow::NO);
  if (!root) return std::unexpected(system_message("cannot query", bundle, root.error()));
  if (root->type != FileType::DIRECTORY) return std::unexpected(bundle + ": not a bundle directory");
  std::vector<Member> members;
  // The visitor can return just a Visit, so a message from describe leaves the walk through this
  // variable. Empty can stand for "no failure" because each of those messages contains fixed text.
  std::string failure;
  auto walked = platform::walk_tree(bundle, [&](const std::string& relative, FileType type) {
    // The seal cannot list itself: its text depends on the member list, and writing it would at
    // once make the sealed state differ from the bundle.
    if (relative == kSealPath) return platform::Visit::SKIP;
    // The seal's own directory is not listed, but anything it holds besides the seal is.
    if (relative == kSealDirectory && type == FileType::DIRECTORY) return platform::Visit::DESCEND;
    auto member = describe(bundle, relative, type);
    if (!member) {
      failure = member.error();
      return platform::Visit::STOP;
    }
    members.push_back(std::move(*member));
    return platform::Visit::DESCEND;
  });
  if (!walked) return std::unexpected(system_message("cannot list", bundle, walked.error()));
  if (!failure.empty()) return std::unexpected(failure);
  // A depth-first walk does not yield this order by itself: "a-b" sorts before "a/x", since '-' is
  // 0x2D and '/' is 0x2F, although "a/x" is reached from "a".
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.path < b.path; });
  return members;
}

// The seal file's text for `seal`. Fails only for a path or text that is not UTF-8.
SealResult<std::string> seal_text(const Seal& seal) {
  // The JSON library's dump() throws on a string that is not valid UTF-8; the catch turns that
  // into an ordinary error result.
  try {
    nlohmann::json members = nlohmann::json::array();
    for (const Member& member : seal.members) members.push_back(member_value(member));
    // The library's default object type keeps keys sorted and dump() without an indent is compact,
    // so equal seals give identical bytes.
    nlohmann::json value = {{"assessment", seal.refused ? "refuse" : "accept"},
                            {"format", kSealFormat},
                            {"members", std::move(members)},
                            {"requirement", seal.requirement}};
    return value.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("a member path, link text or the requirement is not UTF-8"));
  }
}

// Parses a seal file's text strictly: the declared members only, known kinds, sorted unique paths.
SealResult<Seal> parse_seal(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which the check below catches.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto bad = [](const char* why) { return std::unexpected(std::string("seal is malformed: ") + why); };
  if (value.is_discarded() || !value.is_object()) return bad("not a JSON object");
  if (value.size() != 4) return bad("unexpected members");
  auto assessment = value.find("assessment");
  auto format = value.find("format");
  auto members = value.find("members");
  auto requirement = value.find("requirement");
  if (assessment == value.end() || !assessment->is_string()) return bad("no assessment");
  if (format == value.end() || !format->is_string() || format->get<std::string>() != kSealFormat)
    return bad("unknown format");
  if (members == value.end() || !members->is_array()) return bad("no member list");
  if (requirement == value.end() || !requirement->is_string()) return bad("no requirement");
  Seal seal;
  const std::string verdict = assessment->get<std::string>();
  if (verdict != "accept" && verdict != "refuse") return bad("unknown assessment");
  seal.refused = verdict == "refuse";
  seal.requirement = requirement->get<std::string>();
  for (const nlohmann::json& element : *members) {
    auto member = member_from(element);
    if (!member) return std::unexpected(member.error());
    // Strictly ascending, so a repeat fails as well: after "a", a second "a" is not greater. The
    // merge in verify_seal needs both properties.
    if (!seal.members.empty() && !(seal.members.back().path < member->path)) return bad("members out of order");
    seal.members.push_back(std::move(*member));
  }
  return seal;
}

SealResult<void> write_seal(const std::string& bundle, std::string_view requirement, Assessment assessment) {
  // Parent first, and both before the members are computed: a Contents created later would be
  // absent from the list and show up as added on verification.
  for (std::string_view directory : {std::string_view("Contents"), kSealDirectory}) {
    const std::string path = updates::path::join(bundle, directory);
    if (auto made = platform::make_directory(path, 0755); !made && !made.error().already_exists()) {
      return std::unexpected(system_message("cannot create", path, made.error()));
    }
    // "Already exists" may also mean a file or a link, so the entry itself is examined before
    // anything is written beneath it.
    auto st = platform::status(path, platform::Follow::NO);
    if (!st || st->type != FileType::DIRECTORY) return std::unexpected(path + ": not a directory");
  }
  // Member list and text are finished before the open below truncates an earlier seal, so a
  // failure in either leaves that seal as it was.
  auto members = compute_members(bundle);
  if (!members) return std::unexpected(members.error());
  auto text = seal_text(Seal{std::string(requirement), assessment == Assessment::REFUSE, std::move(*members)});
  if (!text) return std::unexpected(text.error());

  const std::string path = updates::path::join(bundle, kSealPath);
  auto fd = platform::open_file(path, Open::WRITE | Open::CREATE | Open::TRUNCATE | Open::NO_FOLLOW, 0644);
  if (!fd) return std::unexpected(system_message("cannot create", path, fd.error()));
  if (auto written = platform::write_all(fd->get(), *text); !written) {
    return std::unexpected(system_message("cannot write", path, written.error()));
  }
  if (auto synced = platform::full_sync(fd->get()); !synced) {
    return std::unexpected(system_message("cannot sync", path, synced.error()));
  }
  return {};
}

SealResult<Seal> read_seal(const std::string& bundle) {
  // Shared by the cases where no usable seal file is found; read, size and parse failures get
  // messages of their own.
  const std::string unsigned_bundle = "code object is not signed at all";
  for (std::string_view directory : {std::string_view("Contents"), kSealDirectory}) {
    // A linked Contents or _CodeSignature would let the seal come from outside the bundle.
    auto st = platform::status(updates::path::join(bundle, directory), platform::Follow::NO);
    if (!st || st->type != FileType::DIRECTORY) return std::unexpected(unsigned_bundle);
  }
  const std::string path = updates::path::join(bundle, kSealPath);
  auto fd = platform::open_file(path, Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!fd) return std::unexpected(unsigned_bundle);
  auto st = platform::status(fd->get());
  if (!st || st->type != FileType::REGULAR) return std::unexpected(unsigned_bundle);
  auto text = platform::read_up_to(fd->get(), kMaxSealFile);
  if (!text) return std::unexpected(system_message("cannot read", path, text.error()));
  // The limit itself is allowed: a text of 67108864 bytes passes this check, one byte more does
  // not.
  if (text->size() > kMaxSealFile) return std::unexpected(std::string("seal is too large"));
  return parse_seal(*text);
}

// What `codesign --verify --deep --strict -R =REQUIREMENT` decides: the seal exists and parses, names
// exactly `requirement`, and the bundle's members are exactly the sealed ones.
SealResult<void> verify_seal(const std::string& bundle, std::string_view requirement) {
  auto seal = read_seal(bundle);
  if (!seal) return std::unexpected(seal.error());
  // Compared as plain text, byte for byte, and before the walk, so a mismatch costs no hashing.
  if (seal->requirement != requirement) return std::unexpected(std::string("test-requirement: code failed to satisfy specified code requirement(s)"));
  auto members = compute_members(bundle);
  if (!members) return std::unexpected(members.error());
  // Report the first difference the way the real tool names it.
  const auto& sealed = seal->members;
  const auto& now = *members;
  // Merges two sorted lists. Sealed a, c against a, b, c on disk: a matches, then b < c reports b
  // as added. Sealed a, b, c against a, c: b < c reports b as missing.
  std::size_t i = 0, j = 0;
  while (i < sealed.size() || j < now.size()) {
    // When the disk list is used up, the loop condition guarantees a sealed entry is left, so
    // sealed[i] is valid. The order of the tests keeps both indexes in range.
    if (j == now.size() || (i < sealed.size() && sealed[i].path < now[j].path))
      return std::unexpected("file missing: " + sealed[i].path);
    if (i == sealed.size() || now[j].path < sealed[i].path)
      return std::unexpected("file added: " + now[j].path);
    // Neither path is smaller here, so they are equal and any difference lies in kind, digest,
    // execute flag or link target. Setting an execute bit on a file sealed without one is enough.
    if (!(sealed[i] == now[j])) return std::unexpected("file modified: " + now[j].path);
    ++i;
    ++j;
  }
  return {};
}

// What `spctl --assess --type execute` decides: a parsable seal whose verdict is "accept".
SealResult<void> assess_seal(const std::string& bundle) {
  auto seal = read_seal(bundle);
  if (!seal) return std::unexpected(seal.error());
  // The stored verdict alone decides; comparing the members and the requirement is left to
  // verify_seal.
  if (seal->refused) return std::unexpected(std::string("rejected"));
  return {};
}

}  // namespace standins
