// The code seal of the Linux stand-ins for the platform's code-signing tools.
//
// A bundle is "signed" when it holds Contents/_CodeSignature/CodeResources, written by the release tool
// (`pack::seal`, through `write_seal`). As the real signing tool does, sealing records the bundle
// identifier its Contents/Info.plist states, and refuses a bundle whose Info.plist states none.
// `orvandelle-codesign` accepts a bundle only when the seal names the requirement it is asked about, the
// requirement's identifier clauses hold for the sealed identifier, and every member of the bundle (its
// Info.plist among them) is still exactly what was sealed; `orvandelle-spctl` accepts a bundle only when
// its seal says assessment accepts it. Verdicts come from the bundle's content alone, as they do for the
// real tools.
//
// Seal file format: one compact JSON object followed by a line feed, members in ascending byte order:
//
//   {"assessment":"accept"|"refuse",
//    "format":"orvandelle-seal-1",
//    "identifier":"bundle identifier",   // absent only in a seal made before identifiers were sealed
//    "members":[ MEMBER, ... ],          // sorted by "path" in byte order, no repeats
//    "requirement":"designated requirement text"}
//
//   MEMBER is one of
//     {"kind":"directory","path":P}
//     {"executable":true|false,"kind":"file","path":P,"sha256":64 lower-case hex digits of the content}
//     {"kind":"symlink","path":P,"target":link text, never followed}
//     {"kind":"other","path":P}           // fifo, socket or device: present, never opened
//
// P is the member's path relative to the bundle root, "/"-separated, without "." or ".." components. Every
// member below the bundle root is listed except the seal file itself and its directory
// "Contents/_CodeSignature"; any other file placed in that directory is a member like any other, so it
// breaks the seal. "executable" is whether any execute bit (0o111) is set, as the updater counts it.
// Directory modes and times are not sealed.
//
// Everything here reports failures as a short message for the tool's standard error; nothing throws.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace standins {

inline constexpr std::string_view kSealDirectory = "Contents/_CodeSignature";
inline constexpr std::string_view kSealPath = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view kSealFormat = "orvandelle-seal-1";
// Largest seal file read; far above any bundle this project builds.
inline constexpr std::size_t kMaxSealFile = 64u * 1024u * 1024u;

template <typename T>
using SealResult = std::expected<T, std::string>;

// The verdict the assessment stand-in gives a sealed bundle.
enum class Assessment { ACCEPT, REFUSE };

struct Member {
  std::string path;
  std::string kind;  // "file", "directory", "symlink" or "other"
  std::string sha256;  // files only
  bool executable = false;  // files only
  std::string target;  // symlinks only

  friend bool operator==(const Member&, const Member&) = default;
};

struct Seal {
  std::string requirement;
  std::string identifier;  // empty: none was sealed, and no identifier clause holds
  bool refused = false;  // "assessment":"refuse"
  std::vector<Member> members;
};

// The string the bundle's Contents/Info.plist (a regular file, never a link) states for `key`: the
// <string> after its one <key>`key`</key>. A message naming the file and what is missing otherwise.
[[nodiscard]] SealResult<std::string> info_plist_string(const std::string& bundle, std::string_view key);

// The CFBundleIdentifier that the bundle's Contents/Info.plist states (info_plist_string).
[[nodiscard]] SealResult<std::string> bundle_identifier(const std::string& bundle);

// Whether a code requirement text holds for code of `identifier`, as far as the seal can tell: its
// `identifier` clauses (`identifier "X"`, `identifier = X`) are compared with `identifier`, every other
// clause (anchors, certificates, info and entitlement tests) is left to the sealed requirement text and
// holds here; `and`, `or`, `!` and parentheses combine them. A text that does not parse holds for nothing.
[[nodiscard]] bool requirement_holds(std::string_view requirement, std::string_view identifier);

// Every member of the bundle at `bundle` (see the format above), sorted by path in byte order.
// Symbolic links are recorded, never followed; the bundle root itself must be a real directory.
[[nodiscard]] SealResult<std::vector<Member>> compute_members(const std::string& bundle);

// The seal file's text for `seal`. Fails only for a path or text that is not UTF-8.
[[nodiscard]] SealResult<std::string> seal_text(const Seal& seal);

// Parses a seal file's text strictly: the declared members only, known kinds, sorted unique paths.
[[nodiscard]] SealResult<Seal> parse_seal(std::string_view text);

// Seals the bundle: creates Contents/_CodeSignature when missing and writes CodeResources with the
// requirement, the assessment verdict, the bundle identifier and every current member. An earlier seal
// is replaced. A bundle whose Info.plist states no identifier is not sealed.
[[nodiscard]] SealResult<void> write_seal(const std::string& bundle, std::string_view requirement,
                                          Assessment assessment);

// Reads and parses the bundle's seal; the seal file must be a regular file (never a link).
[[nodiscard]] SealResult<Seal> read_seal(const std::string& bundle);

// What `codesign --verify --deep --strict -R =REQUIREMENT` decides: the seal exists and parses, names
// exactly `requirement`, which holds for the sealed identifier, and the bundle's members are exactly the
// sealed ones.
[[nodiscard]] SealResult<void> verify_seal(const std::string& bundle, std::string_view requirement);

// What `spctl --assess --type execute` decides: a parsable seal whose verdict is "accept".
[[nodiscard]] SealResult<void> assess_seal(const std::string& bundle);

}  // namespace standins
