#include "updates/staging/paths.h"

#include <array>
#include <vector>

#include "platform/files.h"
#include "updates/path.h"
#include "updates/text.h"

namespace updates::staging {

namespace {

constexpr std::size_t kMaxPathBytes = 4096;

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool is_control(long code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F); }

// Text that a bundle path, or a link's content, may hold: well-formed UTF-8 without NUL, ':', '\' or
// control characters. Paths inside a description are UTF-8 text, so bytes that do not decode are
// refused rather than guessed at.
bool clean_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    long c = text::next_code_point(text, i);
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
  if (path::has_nul(root)) return fail(Code::PATH_UNAVAILABLE);
  std::string full = path::join(root, "");
  const std::size_t start = full.size();
  full.append(relative);
  // Examine every prefix, the whole path included, without following a link. The root itself is the
  // caller's and is not examined.
  for (std::size_t end = start; end <= full.size(); ++end) {
    if (end != full.size() && full[end] != '/') continue;
    auto st = platform::status(full.substr(0, end), platform::Follow::NO);
    if (!st) {
      // Something still to be created: the walk goes on so the rest is checked as far as it exists.
      if (st.error().not_found()) continue;
      return fail(Code::PATH_UNAVAILABLE, st.error());
    }
    if (st->type == platform::FileType::SYMLINK) return fail(Code::PATH_LINK);
  }
  return full;
}

Result<platform::UniqueFd> open_read(const std::string& file) {
  auto st = platform::status(file, platform::Follow::NO);
  if (!st) return fail(Code::FILE_UNAVAILABLE, st.error());
  if (st->type != platform::FileType::REGULAR) return fail(Code::FILE_TYPE_INVALID);
  // No-follow: a link swapped in after the check makes the open fail instead of being followed.
  // Non-blocking: a named pipe swapped in cannot hold the open; the status of what was opened is then
  // checked again.
  auto fd = platform::open_file(file, platform::Open::READ | platform::Open::NO_FOLLOW | platform::Open::NON_BLOCK);
  if (!fd) return fail(Code::FILE_UNAVAILABLE, fd.error());
  auto opened = platform::status(fd->get());
  if (!opened) return fail(Code::FILE_UNAVAILABLE, opened.error());
  if (opened->type != platform::FileType::REGULAR) return fail(Code::FILE_TYPE_INVALID);
  // Reads of a regular file never block; the flag is cleared so the caller gets a plain descriptor.
  TRY(checked(Code::FILE_UNAVAILABLE, platform::set_blocking(fd->get())));
  return std::move(*fd);
}

platform::HeldDirectory hold_root(const std::string& root) {
  auto held = platform::hold_directory(root, platform::Follow::YES);
  return held ? std::move(*held) : platform::HeldDirectory{{}, root};
}

Result<platform::UniqueFd> open_member(const platform::HeldDirectory& root, std::string_view relative,
                                       platform::Open how, unsigned mode, Code failed) {
  if (!valid_relative_path(relative)) return fail(Code::PATH_INVALID);
  auto fd = platform::open_beneath(root, std::string(relative), how, mode);
  if (fd) return std::move(*fd);
  // The open has refused already; the walk only says what it met, as it would have before opening.
  TRY(anchored(root.path, relative));
  return fail(platform::through_link(fd.error()) ? Code::PATH_LINK : failed, fd.error());
}

Result<ReadMember> read_member(const platform::HeldDirectory& root, std::string_view relative) {
  // Non-blocking, so a named pipe cannot hold the open. The flag stays: it changes nothing for the
  // reads of a regular file, and what was opened is refused below unless it is one.
  auto fd = open_member(root, relative, platform::Open::READ | platform::Open::NO_FOLLOW | platform::Open::NON_BLOCK,
                        0, Code::FILE_UNAVAILABLE);
  if (!fd) {
    // What could not be opened (a socket, say) may be no regular file: named as `open_read` names it.
    if (fd.error() == Code::FILE_UNAVAILABLE) {
      auto st = platform::status(path::join(root.path, relative), platform::Follow::NO);
      if (st && st->type != platform::FileType::REGULAR) return fail(Code::FILE_TYPE_INVALID);
    }
    return std::unexpected(fd.error());
  }
  auto st = platform::status(fd->get());
  if (!st) return fail(Code::FILE_UNAVAILABLE, st.error());
  if (st->type != platform::FileType::REGULAR) return fail(Code::FILE_TYPE_INVALID);
  return ReadMember{std::move(*fd), *st};
}

}  // namespace updates::staging
