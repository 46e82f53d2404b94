// The code seal of the Linux stand-ins for the platform's code-signing tools.
//
// A bundle is "signed" when it holds Contents/_CodeSignature/CodeResources, written by the release tool
// (`pack::seal`, through `write_seal`). `orvandelle-codesign` accepts a bundle only when the seal names
// the requirement it is asked about and every member of the bundle is still exactly what was sealed;
// `orvandelle-spctl` accepts a bundle only when its seal says assessment accepts it. Verdicts come from
// the bundle's content alone, as they do for the real tools.
//
// Seal file format: one compact JSON object followed by a line feed, members in ascending byte order:
//
//   {"assessment":"accept"|"refuse",
//    "format":"orvandelle-seal-1",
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

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace standins {

inline constexpr std::string_view kSealDirectory = "Contents/_CodeSignature";
inline constexpr std::string_view kSealPath = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view kSealFormat = "orvandelle-seal-1";
// Largest seal file read; far above any bundle this project builds.
inline constexpr std::size_t kMaxSealFile = 64u * 1024u * 1024u;

template <typename T>
using SealResult = std::expected<T, std::string>;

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
  bool refused = false;  // "assessment":"refuse"
  std::vector<Member> members;
};

namespace seal_detail {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline std::string join(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

inline std::string system_message(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

inline ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (!(n < 0 && errno == EINTR)) return n;
  }
}

// SHA-256 of a regular file, opened without following a final link and without blocking on a fifo
// swapped in after the directory listing.
inline SealResult<std::pair<std::string, bool>> hash_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_message("cannot open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_message("cannot query", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": changed while being sealed");

  struct FreeContext {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 unavailable"));
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    ssize_t n = read_retrying(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(system_message("cannot read", path));
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
      return std::unexpected(std::string("SHA-256 failed"));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    return std::unexpected(std::string("SHA-256 failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return std::pair{text, (st.st_mode & 0111) != 0};
}

inline SealResult<std::vector<std::string>> list_directory(const std::string& path) {
  // O_NOFOLLOW: a directory replaced by a link after lstat is not entered.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_message("cannot open directory", path));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::unexpected(system_message("cannot list", path));
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> owned(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(system_message("cannot list", path));
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

inline SealResult<void> walk(const std::string& root, const std::string& relative, std::vector<Member>& out) {
  auto names = list_directory(join(root, relative));
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    std::string member_path = relative.empty() ? name : relative + "/" + name;
    if (member_path == kSealPath) continue;
    std::string full = join(root, member_path);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return std::unexpected(system_message("cannot query", full));
    if (member_path == kSealDirectory && S_ISDIR(st.st_mode)) {
      // The seal's own directory is not listed, but anything it holds besides the seal is.
      auto inner = walk(root, member_path, out);
      if (!inner) return inner;
      continue;
    }
    Member member;
    member.path = member_path;
    if (S_ISDIR(st.st_mode)) {
      member.kind = "directory";
      out.push_back(std::move(member));
      auto inner = walk(root, member_path, out);
      if (!inner) return inner;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      member.kind = "symlink";
      std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 4096);
      ssize_t n = ::readlink(full.c_str(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(system_message("cannot read link", full));
      if (static_cast<std::size_t>(n) == buffer.size()) return std::unexpected(full + ": link changed");
      member.target.assign(buffer.data(), static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      member.kind = "file";
      auto hashed = hash_file(full);
      if (!hashed) return std::unexpected(hashed.error());
      member.sha256 = std::move(hashed->first);
      member.executable = hashed->second;
    } else {
      member.kind = "other";
    }
    out.push_back(std::move(member));
  }
  return {};
}

inline nlohmann::json member_value(const Member& member) {
  nlohmann::json value = {{"kind", member.kind}, {"path", member.path}};
  if (member.kind == "file") {
    value["sha256"] = member.sha256;
    value["executable"] = member.executable;
  } else if (member.kind == "symlink") {
    value["target"] = member.target;
  }
  return value;
}

inline SealResult<Member> member_from(const nlohmann::json& value) {
  auto bad = [] { return std::unexpected(std::string("seal has a malformed member")); };
  if (!value.is_object()) return bad();
  auto kind = value.find("kind");
  auto path = value.find("path");
  if (kind == value.end() || !kind->is_string() || path == value.end() || !path->is_string()) return bad();
  Member member;
  member.kind = kind->get<std::string>();
  member.path = path->get<std::string>();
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

}  // namespace seal_detail

// Every member of the bundle at `bundle` (see the format above), sorted by path in byte order.
// Symbolic links are recorded, never followed; the bundle root itself must be a real directory.
inline SealResult<std::vector<Member>> compute_members(const std::string& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return std::unexpected(seal_detail::system_message("cannot query", bundle));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(bundle + ": not a bundle directory");
  std::vector<Member> members;
  auto walked = seal_detail::walk(bundle, "", members);
  if (!walked) return std::unexpected(walked.error());
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.path < b.path; });
  return members;
}

// The seal file's text for `seal`. Fails only for a path or text that is not UTF-8.
inline SealResult<std::string> seal_text(const Seal& seal) {
  try {
    nlohmann::json members = nlohmann::json::array();
    for (const Member& member : seal.members) members.push_back(seal_detail::member_value(member));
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
inline SealResult<Seal> parse_seal(std::string_view text) {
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
    auto member = seal_detail::member_from(element);
    if (!member) return std::unexpected(member.error());
    if (!seal.members.empty() && !(seal.members.back().path < member->path)) return bad("members out of order");
    seal.members.push_back(std::move(*member));
  }
  return seal;
}

// Seals the bundle: creates Contents/_CodeSignature when missing and writes CodeResources with the
// requirement, the assessment verdict and every current member. An earlier seal is replaced.
inline SealResult<void> write_seal(const std::string& bundle, std::string_view requirement, bool refused) {
  for (std::string_view directory : {std::string_view("Contents"), kSealDirectory}) {
    std::string path = bundle + "/" + std::string(directory);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(seal_detail::system_message("cannot create", path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(path + ": not a directory");
  }
  auto members = compute_members(bundle);
  if (!members) return std::unexpected(members.error());
  auto text = seal_text(Seal{std::string(requirement), refused, std::move(*members)});
  if (!text) return std::unexpected(text.error());

  std::string path = bundle + "/" + std::string(kSealPath);
  seal_detail::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(seal_detail::system_message("cannot create", path));
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(seal_detail::system_message("cannot write", path));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(seal_detail::system_message("cannot sync", path));
  return {};
}

// Reads and parses the bundle's seal; the seal file must be a regular file (never a link).
inline SealResult<Seal> read_seal(const std::string& bundle) {
  std::string path = bundle + "/" + std::string(kSealPath);
  for (std::string_view directory : {std::string_view("Contents"), kSealDirectory}) {
    // A linked Contents or _CodeSignature would let the seal come from outside the bundle.
    std::string step = bundle + "/" + std::string(directory);
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string("code object is not signed at all"));
  }
  seal_detail::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::string("code object is not signed at all"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("code object is not signed at all"));
  std::string text;
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = seal_detail::read_retrying(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(seal_detail::system_message("cannot read", path));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxSealFile) return std::unexpected(std::string("seal is too large"));
  }
  return parse_seal(text);
}

// What `codesign --verify --deep --strict -R =REQUIREMENT` decides: the seal exists and parses, names
// exactly `requirement`, and the bundle's members are exactly the sealed ones.
inline SealResult<void> verify_seal(const std::string& bundle, std::string_view requirement) {
  auto seal = read_seal(bundle);
  if (!seal) return std::unexpected(seal.error());
  if (seal->requirement != requirement) return std::unexpected(std::string("test-requirement: code failed to satisfy specified code requirement(s)"));
  auto members = compute_members(bundle);
  if (!members) return std::unexpected(members.error());
  // Report the first difference the way the real tool names it.
  const auto& sealed = seal->members;
  const auto& now = *members;
  std::size_t i = 0, j = 0;
  while (i < sealed.size() || j < now.size()) {
    if (j == now.size() || (i < sealed.size() && sealed[i].path < now[j].path))
      return std::unexpected("file missing: " + sealed[i].path);
    if (i == sealed.size() || now[j].path < sealed[i].path)
      return std::unexpected("file added: " + now[j].path);
    if (!(sealed[i] == now[j])) return std::unexpected("file modified: " + now[j].path);
    ++i;
    ++j;
  }
  return {};
}

// What `spctl --assess --type execute` decides: a parsable seal whose verdict is "accept".
inline SealResult<void> assess_seal(const std::string& bundle) {
  auto seal = read_seal(bundle);
  if (!seal) return std::unexpected(seal.error());
  if (seal->refused) return std::unexpected(std::string("rejected"));
  return {};
}

}  // namespace standins
