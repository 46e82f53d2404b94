/*
 * Turns a bundle directory into a sorted member list, stores that list as JSON inside the bundle
 * with a requirement, an identifier and a verdict, and later compares the stored list with a fresh
 * walk of the tree. Sealing and verifying both go through compute_members, so the two lists are
 * built and ordered alike and can be compared in step. The requirement text passes through a small
 * tokenizer and parser that judges identifier clauses only. Failures travel up as message strings,
 * and a caller tests each result before using its value.
 */
#include "standins/seal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/directory.h"
#include "platform/files.h"
#include "updates/digest.h"
#include "updates/path.h"

namespace standins {

namespace {

using platform::FileType;
using platform::Open;

constexpr std::string_view kInfoPlist = "Contents/Info.plist";
// 1,048,576 bytes. The test in info_plist_string is a plain greater-than, so a file of exactly
// this size is still accepted.
constexpr std::uint64_t kMaxInfoPlist = 1 << 20;

std::string system_message(const std::string& what, const std::string& path, const platform::SysError& error) {
  return what + " " + path + ": " + std::strerror(error.number);
}

// SHA-256 of a regular file, opened without following a final link and without blocking on a fifo
// swapped in after the directory listing; and whether any execute bit is set.
SealResult<std::pair<std::string, bool>> hash_file(const std::string& path) {
  auto fd = platform::open_file(path, Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open", path, fd.error()));
  // The type is asked of the open descriptor, not of the path, so the file that is checked is the
  // one that is hashed even if the path is replaced meanwhile.
  auto st = platform::status(fd->get());
  if (!st) return std::unexpected(system_message("cannot query", path, st.error()));
  if (st->type != FileType::REGULAR) return std::unexpected(path + ": changed while being sealed");
  const auto digest = updates::digest::sha256_of_file(fd->get());
  if (!digest) return std::unexpected("cannot read " + path);
  // Mode 0644 gives false, while 0755 and 0700 both give true, so a change between the last two
  // leaves the member equal.
  return std::pair{digest->sha256, (st->mode & 0111) != 0};
}

// Writes only the fields that belong to the member's kind: four for a file, three for a symlink,
// two otherwise. member_from counts on exactly these numbers, so a new field has to be added in
// both.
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
  // "kind" and "path" make two. The branches below raise the number for the fields they have
  // found, and the final size test then proves that nothing else is present: a directory with a
  // "target" has three entries and is refused.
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
  if (value.size() != expected_size) return bad();
  return member;
}

// One member as it is on disk now.
SealResult<Member> describe(const std::string& root, const std::string& relative, FileType type) {
  const std::string full = updates::path::join(root, relative);
  Member member;
  member.path = relative;
  switch (type) {
    case FileType::DIRECTORY:
      member.kind = "directory";
      break;
    case FileType::SYMLINK: {
      member.kind = "symlink";
      // The link's own text is what gets sealed. Pointing the link elsewhere changes the member,
      // while a change to the content it points at does not.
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

// The text of a property list's <string> element starting at `at`, its five predefined entities
// decoded; nullopt when there is none or it holds any other markup.
std::optional<std::string> plist_string(std::string_view plist, std::size_t at) {
  static constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  // `at` may equal the size of the text, where substr gives an empty view and the test fails. A
  // larger value would make substr throw; the caller's whitespace loop stops at the size.
  if (!plist.substr(at).starts_with(kOpen)) return std::nullopt;
  const std::size_t begin = at + kOpen.size();
  const std::size_t end = plist.find(kClose, begin);
  if (end == std::string_view::npos) return std::nullopt;
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  for (std::size_t i = begin; i < end;) {
    // `end` is the first closing tag, so a "<" before it means a nested element, a comment or a
    // CDATA section, none of which is interpreted.
    if (plist[i] == '<') return std::nullopt;
    if (plist[i] != '&') {
      text.push_back(plist[i++]);
      continue;
    }
    // No entity contains "<", so a match cannot run past `end` into the closing tag. Numeric
    // references such as "&#38;" are not in the table and make the whole string unreadable.
    const auto entity = std::ranges::find_if(kEntities, [&](const auto& e) { return plist.substr(i).starts_with(e.first); });
    if (entity == std::end(kEntities)) return std::nullopt;
    // Each entity is decoded once and skipped whole: "a&amp;b" becomes "a&b", and "&amp;lt;"
    // becomes the text "&lt;", not "<".
    text.push_back(entity->second);
    i += entity->first.size();
  }
  return text;
}

// ---- Code requirements ----------------------------------------------------------------------------

// Words, quoted strings (their text, escapes resolved) and the one-character tokens "(", ")" and "!".
struct Token {
  std::string text;
  bool quoted = false;
  // A quoted token never acts as a keyword or bracket, so an identifier value written as "and" or
  // "(" in quotes stays plain text.
  bool is(std::string_view word) const { return !quoted && text == word; }
};

// Gives nullopt for a comment or quoted string that is not closed. Each branch moves `i` forward,
// which ends the loop. For example, `identifier "a b" and !anchor` yields identifier, the quoted a
// b, and, !, anchor.
std::optional<std::vector<Token>> tokens_of(std::string_view text) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (text.substr(i).starts_with("/*")) {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (c == '(' || c == ')' || c == '!') {
      tokens.push_back({std::string(1, c)});
      ++i;
    } else if (c == '"') {
      Token token{.quoted = true};
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash is dropped and the character after it is taken literally, so an escaped
        // quote does not end the string. A backslash as the very last character has nothing to
        // escape and fails the text.
        if (text[i] == '\\' && ++i == text.size()) return std::nullopt;
        token.text.push_back(text[i]);
      }
      if (i == text.size()) return std::nullopt;
      ++i;
      tokens.push_back(std::move(token));
    } else {
      Token token;
      while (i < text.size() && std::string_view(" \t\n\r()!\"").find(text[i]) == std::string_view::npos) {
        token.text.push_back(text[i++]);
      }
      tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

// A recursive descent over the requirement grammar: or-expressions of and-expressions of negations,
// groups and clauses.
class Requirement {
 public:
  // The tokens are owned, but the identifier is only viewed, so its text must outlive this object.
  // requirement_holds builds and evaluates the object within one expression.
  Requirement(std::vector<Token> tokens, std::string_view identifier)
      : tokens_(std::move(tokens)), identifier_(identifier) {}

  // nullopt means the text does not parse, which is distinct from a parsed text that is false.
  // Leftover tokens count as a parse failure: in `anchor ) x` the parser stops at ")" before the
  // end. The position is not reset, so an object is good for one evaluation.
  std::optional<bool> evaluate() {
    auto value = disjunction();
    if (!value || at_ != tokens_.size()) return std::nullopt;
    return value;
  }

 private:
  bool next_is(std::string_view word) const { return at_ < tokens_.size() && tokens_[at_].is(word); }

  // "or" binds loosest, so `a or b and c` is read as a or (b and c). The right side is parsed even
  // when the left is already true, because its tokens must be consumed and an error in it must
  // fail the whole text.
  std::optional<bool> disjunction() {
    auto value = conjunction();
    while (value && next_is("or")) {
      ++at_;
      const auto right = conjunction();
      if (!right) return std::nullopt;
      value = *value || *right;
    }
    return value;
  }

  // Parses the right side regardless of the left value, for the same reason as disjunction.
  std::optional<bool> conjunction() {
    auto value = unary();
    while (value && next_is("and")) {
      ++at_;
      const auto right = unary();
      if (!right) return std::nullopt;
      value = *value && *right;
    }
    return value;
  }

  // "!" applies to the next clause or group only: `! a and b` is (not a) and b. A clause that is
  // not about the identifier counts as true, so its negation counts as false.
  std::optional<bool> unary() {
    if (next_is("!")) {
      ++at_;
      const auto value = unary();
      if (!value) return std::nullopt;
      return !*value;
    }
    if (next_is("(")) {
      ++at_;
      const auto value = disjunction();
      // The nested disjunction stops at the first token it cannot use, which must be the closing
      // bracket of this group.
      if (!value || !next_is(")")) return std::nullopt;
      ++at_;
      return value;
    }
    return clause();
  }

  // A clause runs to the next "and", "or", ")" or the end. Only an identifier clause is judged here.
  std::optional<bool> clause() {
    // Stopping at "(" or "!" as well means that `anchor ! x` leaves "!" unread, no caller accepts
    // it there, and evaluate refuses the text.
    const std::size_t begin = at_;
    while (at_ < tokens_.size() && !next_is("and") && !next_is("or") && !next_is(")") && !next_is("(") &&
           !next_is("!")) {
      ++at_;
    }
    // No token was taken, as with an empty text, "()" or an operator without an operand.
    if (at_ == begin) return std::nullopt;
    if (!tokens_[begin].is("identifier")) return true;
    std::size_t value = begin + 1;
    if (value < at_ && tokens_[value].is("=")) ++value;
    // Exactly one token must remain after the optional "=". For `identifier = a`, value is 2 and
    // the clause ends at 3, which fits; for `identifier a b`, value is 1 and the end is 3, which
    // does not; a bare `identifier` fails too.
    if (value + 1 != at_) return std::nullopt;
    return !identifier_.empty() && tokens_[value].text == identifier_;
  }

  std::vector<Token> tokens_;
  std::string_view identifier_;
  std::size_t at_ = 0;
};

}  // namespace

// Searches the file's text for the literal key tag instead of parsing the property list, so
// key_name must be spelled as it stands in the file.
SealResult<std::string> info_plist_string(const std::string& bundle, std::string_view key_name) {
  const std::string path = updates::path::join(bundle, kInfoPlist);
  auto fd = platform::open_file(path, Open::READ | Open::NO_FOLLOW | Open::NON_BLOCK);
  if (!fd) return std::unexpected(system_message("cannot open", path, fd.error()));
  auto st = platform::status(fd->get());
  if (!st) return std::unexpected(system_message("cannot query", path, st.error()));
  if (st->type != FileType::REGULAR) return std::unexpected(path + ": not a regular file");
  auto plist = platform::read_up_to(fd->get(), kMaxInfoPlist);
  if (!plist) return std::unexpected(system_message("cannot read", path, plist.error()));
  if (plist->size() > kMaxInfoPlist) return std::unexpected(path + ": too large");

  const std::string name(key_name);
  const std::string tag = "<key>" + name + "</key>";
  const std::string_view text = *plist;
  const std::size_t key = text.find(tag);
  if (key == std::string_view::npos) return std::unexpected(path + ": no " + name);
  // A second occurrence anywhere in the text, even in a nested dictionary, is refused, since a
  // text search cannot tell which of them applies.
  if (text.find(tag, key + 1) != std::string_view::npos) {
    return std::unexpected(path + ": more than one " + name);
  }
  // The value has to follow its key directly, with nothing but whitespace between. Any other
  // element there ends in the "is no string" message.
  std::size_t value = key + tag.size();
  while (value < text.size() && std::string_view(" \t\n\r").find(text[value]) != std::string_view::npos) ++value;
  auto string = plist_string(text, value);
  // An empty string is refused like a missing one, because an empty identifier in a Seal stands
  // for "none was sealed".
  if (!string || string->empty()) return std::unexpected(path + ": " + name + " is no string");
  return std::move(*string);
}

SealResult<std::string> bundle_identifier(const std::string& bundle) {
  return info_plist_string(bundle, "CFBundleIdentifier");
}

bool requirement_holds(std::string_view requirement, std::string_view identifier) {
  auto tokens = tokens_of(requirement);
  if (!tokens) return false;
  // Any parse failure makes the whole result false, so a "!" in front of a malformed part cannot
  // turn it into true.
  return Requirement(std::move(*tokens), identifier).evaluate().value_or(false);
}

SealResult<std::vector<Member>> compute_members(const std::string& bundle) {
  auto root = platform::status(bundle, platform::Follow::NO);
  if (!root) return std::unexpected(system_message("cannot query", bundle, root.error()));
  if (root->type != FileType::DIRECTORY) return std::unexpected(bundle + ": not a bundle directory");
  std::vector<Member> members;
  // The walk's callback can only say how to go on, so the message of a failed member is kept here
  // and returned after the walk has stopped.
  std::string failure;
  auto walked = platform::walk_tree(bundle, [&](const std::string& relative, FileType type,
                                                const platform::HeldDirectory& /*root*/) {
    // The seal file cannot list its own digest, and leaving it out gives the same list before and
    // after sealing. The directory exception below asks for a real directory, so a link or file of
    // that name is recorded as a member.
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
  // verify_seal and parse_seal both rely on this order. It compares whole paths, so "A", "A.txt"
  // and "A/b" sort in that sequence, because "." comes before "/"; a directory's children need not
  // follow it immediately.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.path < b.path; });
  return members;
}

// The seal file's text for `seal`. Fails only for a path or text that is not UTF-8.
SealResult<std::string> seal_text(const Seal& seal) {
  // dump() throws on a string that is not valid UTF-8. The exception is turned into a message here
  // so that it does not leave this function.
  try {
    nlohmann::json members = nlohmann::json::array();
    for (const Member& member : seal.members) members.push_back(member_value(member));
    nlohmann::json value = {{"assessment", seal.refused ? "refuse" : "accept"},
                            {"format", kSealFormat},
                            {"members", std::move(members)},
                            {"requirement", seal.requirement}};
    // An empty identifier is left out and not written as "", which parse_seal would refuse.
    if (!seal.identifier.empty()) value["identifier"] = seal.identifier;
    return value.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("a member path, link text or the requirement is not UTF-8"));
  }
}

// Parses a seal file's text strictly: the declared members only, known kinds, sorted unique paths.
SealResult<Seal> parse_seal(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto bad = [](const char* why) { return std::unexpected(std::string("seal is malformed: ") + why); };
  if (value.is_discarded() || !value.is_object()) return bad("not a JSON object");
  const auto identifier = value.find("identifier");
  // Four members are required and "identifier" is the optional fifth. Each required one is looked
  // up below, so the right count also means that there is no unknown one.
  if (value.size() != (identifier == value.end() ? 4u : 5u)) return bad("unexpected members");
  if (identifier != value.end() && (!identifier->is_string() || identifier->get<std::string>().empty())) {
    return bad("no identifier");
  }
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
  if (identifier != value.end()) seal.identifier = identifier->get<std::string>();
  for (const nlohmann::json& element : *members) {
    auto member = member_from(element);
    if (!member) return std::unexpected(member.error());
    // The comparison is strict, so a repeated path fails just as an unsorted one does.
    if (!seal.members.empty() && !(seal.members.back().path < member->path)) return bad("members out of order");
    seal.members.push_back(std::move(*member));
  }
  return seal;
}

SealResult<void> write_seal(const std::string& bundle, std::string_view requirement, Assessment assessment) {
  // The parent comes first, since the second directory is created inside it.
  for (std::string_view directory : {std::string_view("Contents"), kSealDirectory}) {
    const std::string path = updates::path::join(bundle, directory);
    if (auto made = platform::make_directory(path, 0755); !made && !made.error().already_exists()) {
      return std::unexpected(system_message("cannot create", path, made.error()));
    }
    // "Already exists" is also reported when a file or link has the name, so the type is checked
    // without following a link.
    auto st = platform::status(path, platform::Follow::NO);
    if (!st || st->type != FileType::DIRECTORY) return std::unexpected(path + ": not a directory");
  }
  auto identifier = bundle_identifier(bundle);
  if (!identifier) return std::unexpected(identifier.error());
  auto members = compute_members(bundle);
  if (!members) return std::unexpected(members.error());
  // The values are matched to Seal's fields by position. Requirement and identifier are both
  // strings, so swapping them would still compile.
  auto text = seal_text(Seal{std::string(requirement), std::move(*identifier), assessment == Assessment::REFUSE,
                             std::move(*members)});
  if (!text) return std::unexpected(text.error());

  const std::string path = updates::path::join(bundle, kSealPath);
  // Opening truncates an earlier seal. Identifier, members and text are all ready by now, so a
  // failure in any of those steps leaves the earlier seal's content as it was.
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
  // One message serves for a missing directory, a seal file that cannot be opened and one that is
  // not a regular file. Read, size and parse failures get messages of their own.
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
  if (text->size() > kMaxSealFile) return std::unexpected(std::string("seal is too large"));
  return parse_seal(*text);
}

// What `codesign --verify --deep --strict -R =REQUIREMENT` decides: the seal exists and parses, names
// exactly `requirement`, and the bundle's members are exactly the sealed ones.
SealResult<void> verify_seal(const std::string& bundle, std::string_view requirement) {
  auto seal = read_seal(bundle);
  if (!seal) return std::unexpected(seal.error());
  // The sealed requirement stands for the signer's identity; the identifier is judged as the real tool
  // judges it, against what the bundle's Info.plist stated when it was sealed (and an Info.plist changed
  // since is a modified member below).
  if (seal->requirement != requirement || !requirement_holds(requirement, seal->identifier)) {
    return std::unexpected(std::string("test-requirement: code failed to satisfy specified code requirement(s)"));
  }
  // This walk hashes every regular file in the bundle, so it comes after the tests that need only
  // the seal.
  auto members = compute_members(bundle);
  if (!members) return std::unexpected(members.error());
  // Report the first difference the way the real tool names it.
  const auto& sealed = seal->members;
  const auto& now = *members;
  std::size_t i = 0, j = 0;
  // Both lists are sorted, so one pass finds the first difference. With a, c sealed and a, b, c on
  // disk, the first pair matches, then b sorts before c and is reported as added. With a, b, c
  // sealed and a, c on disk, b is reported as missing.
  while (i < sealed.size() || j < now.size()) {
    // The end-of-list tests come first in both conditions, so neither list is indexed past its
    // end.
    if (j == now.size() || (i < sealed.size() && sealed[i].path < now[j].path))
      return std::unexpected("file missing: " + sealed[i].path);
    if (i == sealed.size() || now[j].path < sealed[i].path)
      return std::unexpected("file added: " + now[j].path);
    // The paths are equal at this point. The comparison covers the other fields too, so a changed
    // kind, link text or execute flag counts as modified, not just changed content.
    if (!(sealed[i] == now[j])) return std::unexpected("file modified: " + now[j].path);
    ++i;
    ++j;
  }
  return {};
}

// What `spctl --assess --type execute` decides: a parsable seal whose verdict is "accept".
SealResult<void> assess_seal(const std::string& bundle) {
  // Only the stored verdict matters here; comparing the members with the disk is left to
  // verify_seal.
  auto seal = read_seal(bundle);
  if (!seal) return std::unexpected(seal.error());
  if (seal->refused) return std::unexpected(std::string("rejected"));
  return {};
}

}  // namespace standins
