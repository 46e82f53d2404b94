// Bundle paths and tree verification.
//
// Every member of a bundle on disk is reached through `anchored` (which refuses to pass through a
// symbolic link) and read through `open_read` (which refuses to follow one), so a link planted inside a
// bundle or a work directory can never redirect a read or a check to somewhere else.
#include "updates/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/evp.h>

#include "updates/package.h"

namespace updates::staging {

namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kReadBuffer = 128 * 1024;

// The system's calls take NUL-terminated paths: a path holding a NUL byte would silently name a
// shorter path, so it is refused wherever a path reaches the system.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`. Returns the code point, or -1 for anything
// that is not well-formed UTF-8: stray continuation bytes, truncated sequences, overlong forms,
// surrogates and values above U+10FFFF.
long next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  long value = 0;
  long minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return -1;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (text.size() - i < length) return -1;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return -1;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  i += length;
  return value;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next_code_point(text, i) < 0) return false;
  }
  return true;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool is_control(long code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F); }

// Text that a bundle path, or a link's content, may hold: well-formed UTF-8 without NUL, ':', '\' or
// control characters. Paths inside a description are UTF-8 text, so bytes that do not decode are
// refused rather than guessed at.
bool clean_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    long c = next_code_point(text, i);
    if (c < 0 || c == ':' || c == '\\' || is_control(c)) return false;  // NUL is a control
  }
  return true;
}

// Names that Windows reserves for devices, refused as the stem of any component so that one
// description means the same tree on every platform.
bool reserved_stem(std::string_view component) {
  static constexpr std::array<std::string_view, 24> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",    "COM5",    "COM6", "COM7", "COM8",
      "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",    "LPT8",    "LPT9", "CONIN$",
      "CONOUT$"};
  std::string_view stem = component.substr(0, component.find('.'));
  if (stem.empty()) return false;  // ".con": a component that begins with "." has no stem
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view name : kReserved) {
    if (upper == name) return true;
  }
  return false;
}

// The pieces of `text` between "/" separators, empty pieces included.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

std::string join(const std::string& root, std::string_view relative) {
  std::string out = root;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// Link contents compared as paths: repeated and trailing separators make no difference, a leading one
// (an absolute link) does.
bool same_link_path(std::string_view a, std::string_view b) {
  if (a.starts_with('/') != b.starts_with('/')) return false;
  auto pieces = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view piece : split(text)) {
      if (!piece.empty()) out.push_back(piece);
    }
    return out;
  };
  return pieces(a) == pieces(b);
}

// The content of the link at `path`, or nothing when it is missing or not a link.
std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly truncated: read again with more room
  }
}

// Owns a directory stream; closing it also closes the descriptor it was opened from.
class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* dir) : dir_(dir) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Opens a directory for listing. Members below the root are opened without following a link, so a
// link swapped in for a directory after it was listed cannot take the walk outside the tree.
Result<std::unique_ptr<DirectoryStream>> open_directory(const std::string& path, bool follow) {
  if (has_nul(path)) return fail(Code::DIRECTORY_UNAVAILABLE);
  auto fd = platform::open_file(path, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
  if (!fd) return fail(Code::DIRECTORY_UNAVAILABLE);
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return fail(Code::DIRECTORY_UNAVAILABLE);
  fd->release();  // the stream owns it now
  return std::make_unique<DirectoryStream>(dir);
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// A digest context that cannot be made or driven means the process is out of memory or its crypto
// library is broken; neither has a failure code, so the process ends.
[[noreturn]] void digest_abort() {
  std::fputs("SHA-256 digest unavailable\n", stderr);
  std::abort();
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// What one `verify_tree` call needs for hashing: one buffer and one digest context, reused for every
// file, so memory does not grow with the number or size of the files.
class Hasher {
 public:
  Hasher() : buffer_(std::make_unique_for_overwrite<std::byte[]>(kReadBuffer)), context_(EVP_MD_CTX_new()) {
    if (!context_) digest_abort();
  }

  // Reads the file to its end and compares it with `file`.
  Result<void> check(int fd, const package::File& file, const CancelFlag& cancel) {
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint: larger read-ahead
#endif
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) digest_abort();
    std::uint64_t total = 0;
    for (;;) {
      if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
      ssize_t n = platform::retry_eintr([&] { return ::read(fd, buffer_.get(), kReadBuffer); });
      if (n < 0) return fail(Code::READ_FAILED);
      if (n == 0) break;
      if (__builtin_add_overflow(total, static_cast<std::uint64_t>(n), &total)) return fail(Code::SIZE_INVALID);
      // Stop at once: a file larger than announced is never read to its end.
      if (total > file.size) return fail(Code::SIZE_MISMATCH);
      if (EVP_DigestUpdate(context_.get(), buffer_.get(), static_cast<std::size_t>(n)) != 1) digest_abort();
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) digest_abort();
    if (total != file.size) return fail(Code::HASH_MISMATCH);
    if (hex(std::span(digest.data(), length)) != file.sha256) return fail(Code::HASH_MISMATCH);
    return {};
  }

 private:
  std::unique_ptr<std::byte[]> buffer_;
  DigestContext context_;
};

constexpr mode_t kExecuteBits = 0111;
constexpr mode_t kSpecialBits = 07000;

Result<void> verify_directory(const std::string& root, const package::Directory& entry) {
  std::string path = TRY_VALUE(anchored(root, entry.path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Code::DIRECTORY_MISSING);
  return {};
}

Result<void> verify_symlink(const std::string& root, const package::Symlink& entry) {
  std::size_t slash = entry.path.rfind('/');
  // A link directly in the bundle's top directory is refused.
  if (slash == std::string::npos) return fail(Code::LINK_INVALID);
  // The parent is anchored and the name appended, because anchoring the whole path would refuse the
  // very link being checked. The whole path is held to the path rule first, so the appended name
  // cannot be "..", hold a NUL or otherwise step outside what anchoring would have allowed.
  if (!valid_relative_path(entry.path)) return fail(Code::PATH_INVALID);
  std::string parent = TRY_VALUE(anchored(root, std::string_view(entry.path).substr(0, slash)));
  std::string path = parent + "/" + entry.path.substr(slash + 1);
  auto content = read_link(path);
  if (!content || !same_link_path(*content, entry.target)) return fail(Code::LINK_INVALID);
  return {};
}

Result<void> verify_file(const std::string& root, const package::File& entry, Hasher& hasher,
                         const CancelFlag& cancel) {
  std::string path = TRY_VALUE(anchored(root, entry.path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Code::FILE_UNAVAILABLE);
  if (!S_ISREG(st.st_mode)) return fail(Code::FILE_TYPE_INVALID);
  if ((st.st_mode & kSpecialBits) != 0) return fail(Code::MODE_MISMATCH);
  if (((st.st_mode & kExecuteBits) != 0) != entry.executable) return fail(Code::MODE_MISMATCH);
  platform::UniqueFd fd = TRY_VALUE(open_read(path));
  return hasher.check(fd.get(), entry, cancel);  // fd closes here, before the next entry
}

// Lists the tree depth first with a stack of directories (paths relative to the root, the root itself
// as the empty path) and refuses any member whose path the description does not list.
Result<void> walk(const std::string& root, const std::unordered_set<std::string_view>& paths,
                  const CancelFlag& cancel) {
  std::vector<std::string> stack;
  stack.emplace_back();
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    const bool is_root = current.empty();
    auto stream = TRY_VALUE(open_directory(is_root ? root : join(root, current), is_root));
    for (;;) {
      if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
      errno = 0;
      const dirent* member = ::readdir(stream->get());
      if (member == nullptr) {
        if (errno != 0) return fail(Code::DIRECTORY_UNAVAILABLE);
        break;
      }
      std::string_view name(member->d_name);
      if (name == "." || name == "..") continue;
      if (!valid_utf8(name)) return fail(Code::PATH_INVALID);
      // A backslash in a name would be looked up with "/" in its place, as on a file system that
      // separates with it. Here it separates nothing: if that path is listed, the first phase has
      // already proven the real member at that path, so this one would be a second member that was
      // never checked. It is therefore always unexpected.
      if (name.find('\\') != std::string_view::npos) return fail(Code::UNEXPECTED_FILE);
      std::string path = is_root ? std::string(name) : current + "/" + std::string(name);
      if (!paths.contains(path)) return fail(Code::UNEXPECTED_FILE);

      bool directory = false;
#ifdef DT_UNKNOWN
      if (member->d_type != DT_UNKNOWN) {
        directory = member->d_type == DT_DIR;
      } else
#endif
      {
        struct stat st;
        if (::fstatat(::dirfd(stream->get()), member->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(Code::FILE_TYPE_INVALID);
        }
        directory = S_ISDIR(st.st_mode);
      }
      // Links are never descended: a listed link is checked by its content alone.
      if (directory) stack.push_back(std::move(path));
    }
  }
  return {};
}

}  // namespace

bool valid_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (!clean_text(path)) return false;
  for (std::string_view component : split(path)) {
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == ' ' || component.back() == '.') return false;
    if (reserved_stem(component)) return false;
  }
  return true;
}

Result<std::string> resolve_link(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.starts_with('/') || !clean_text(target)) return fail(Code::LINK_INVALID);
  std::vector<std::string_view> stack = split(link_path);
  stack.pop_back();  // the link's own name
  for (std::string_view piece : split(target)) {
    if (piece.empty()) return fail(Code::LINK_INVALID);
    if (piece == ".") continue;
    if (piece == "..") {
      if (stack.empty()) return fail(Code::LINK_OUTSIDE_BUNDLE);
      stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  std::string resolved;
  for (std::string_view piece : stack) {
    if (!resolved.empty()) resolved.push_back('/');
    resolved.append(piece);
  }
  // An empty result is the bundle's top directory itself, which no link may name.
  if (!valid_relative_path(resolved)) return fail(Code::LINK_INVALID);
  return resolved;
}

Result<std::string> anchored(const std::string& root, std::string_view relative) {
  if (!valid_relative_path(relative)) return fail(Code::PATH_INVALID);
  if (has_nul(root)) return fail(Code::PATH_UNAVAILABLE);
  std::string path = root;
  if (path.empty() || path.back() != '/') path.push_back('/');
  const std::size_t start = path.size();
  path.append(relative);
  // Examine every prefix, the whole path included, without following a link. The root itself is the
  // caller's and is not examined.
  for (std::size_t end = start; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    std::string prefix = path.substr(0, end);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      // Something still to be created: the walk goes on so the rest is checked as far as it exists.
      if (errno == ENOENT) continue;
      return fail(Code::PATH_UNAVAILABLE);
    }
    if (S_ISLNK(st.st_mode)) return fail(Code::PATH_LINK);
  }
  return path;
}

Result<platform::UniqueFd> open_read(const std::string& path) {
  if (has_nul(path)) return fail(Code::FILE_UNAVAILABLE);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Code::FILE_UNAVAILABLE);
  if (!S_ISREG(st.st_mode)) return fail(Code::FILE_TYPE_INVALID);
  // No-follow: a link swapped in after the check makes the open fail instead of being followed.
  // Non-blocking: a named pipe swapped in cannot hold the open; the status of what was opened is then
  // checked again.
  auto fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(Code::FILE_UNAVAILABLE);
  if (::fstat(fd->get(), &st) != 0) return fail(Code::FILE_UNAVAILABLE);
  if (!S_ISREG(st.st_mode)) return fail(Code::FILE_TYPE_INVALID);
  // Reads of a regular file never block; the flag is cleared so the caller gets a plain descriptor.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Code::FILE_UNAVAILABLE);
  return std::move(*fd);
}

Result<void> verify_tree(const std::string& root, const package::Description& description,
                         const CancelFlag& cancel) {
  Hasher hasher;
  for (const package::Entry& entry : description.files) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    if (const auto* directory = std::get_if<package::Directory>(&entry)) {
      TRY(verify_directory(root, *directory));
    } else if (const auto* link = std::get_if<package::Symlink>(&entry)) {
      TRY(verify_symlink(root, *link));
    } else {
      TRY(verify_file(root, std::get<package::File>(entry), hasher, cancel));
    }
  }

  std::unordered_set<std::string_view> paths;
  paths.reserve(description.files.size());
  for (const package::Entry& entry : description.files) paths.insert(package::entry_path(entry));

  return walk(root, paths, cancel);
}

}  // namespace updates::staging
