// Absolute URL parsing after the WHATWG URL Standard's basic URL parser, without a base URL.
//
// The input is a byte string. It is decoded as UTF-8 the way a browser decodes bytes into a string:
// every invalid sequence (maximal subpart) becomes one U+FFFD, which later percent-encodes as
// %EF%BF%BD in a path, query or fragment and makes a domain fail. The parser then works on code
// points, exactly as the standard's state machine does. Every component it produces is ASCII.
//
// Domains go through UTS #46 (ICU) with the browser options: non-transitional, CheckBidi and
// CheckJoiners on; STD3 rules, hyphen checks and DNS length checks off.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/catalog/url.h"
#include "updates/text.h"

namespace updates::catalog {
namespace {

// Stands for each position outside the input, so a state handles the end like one more code point.
// States test for it before they encode: all the percent-encode sets contain it, and append_utf8
// would write bytes for it.
constexpr char32_t kEof = 0x110000;  // beyond Unicode: the end of the input

// ---- Code points -----------------------------------------------------------------------------------

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Needs a digit that is_ascii_hex accepts. 'F' is lowered to 'f', 5 past 'a', and gives 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// Bytes to code points as the Encoding Standard's UTF-8 decoder does it (each broken sequence one
// U+FFFD, no BOM strip): the shared lossy decoding, read back as code points.
std::u32string decode_utf8(std::string_view bytes) {
  const std::string text = text::to_utf8_lossy(bytes);
  std::u32string out;
  out.reserve(text.size());
  // The loop header has no increment because next_code_point moves i itself. A code point takes at
  // least one byte, so the reservation above is large enough.
  for (std::size_t i = 0; i < text.size();) out += static_cast<char32_t>(text::next_code_point(text, i));
  return out;
}

// Cuts the code point into six-bit groups and marks the length in the first byte. U+00E9 takes two
// bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The range is not checked here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_ascii(std::u32string_view text) {
  for (const char32_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Only for text known to be ASCII.
std::string narrow(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) out += static_cast<char>(c);
  return out;
}

// ---- Percent-encoding --------------------------------------------------------------------------------

// The standard's percent-encode sets, by the component they serve.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_query_set(char32_t c) {
  return c <= 0x1F || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }

// Every set holds all code points above 0x7E, so whatever percent_encode leaves alone fits in one
// byte. No set holds '%', so escapes already present in the text are kept and not encoded twice.
bool in_encode_set(char32_t c, EncodeSet set) {
  switch (set) {
    case EncodeSet::c0_control:
      return c <= 0x1F || c > 0x7E;
    case EncodeSet::fragment:
      return c <= 0x1F || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return in_query_set(c);
    case EncodeSet::special_query:
      return in_query_set(c) || c == '\'';
    case EncodeSet::path:
      return in_path_set(c);
    case EncodeSet::userinfo:
      return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Appends `c`, or the %XX form of each of its UTF-8 bytes when `set` contains it.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (const char byte : bytes) {
    // char may be signed; the unsigned value keeps both table indexes between 0 and 15.
    const auto value = static_cast<unsigned char>(byte);
    out += '%';
    out += kHex[value >> 4];
    out += kHex[value & 0x0F];
  }
}

// %XX with two hexadecimal digits becomes that byte; everything else stays as it is.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" stays as written. "%41" gives 4 * 16 +
    // 1 = 65, an 'A'. Decoded bytes are not scanned again: "%2541" becomes "%41".
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

// ---- Hosts ------------------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Checked on the mapped domain, after percent-decoding, so it also catches a delimiter that was
// hidden in an escape.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns one part more than there are dots, empty parts included: "1.2." gives "1", "2" and "".
// The result is therefore never empty and callers may use back(). The parts are views into `text`,
// which must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// One part of an IPv4 address: decimal, 0x-prefixed hexadecimal or 0-prefixed octal. Values beyond
// 2^32 are held at a ceiling that every caller refuses, so long digit strings cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves no digits and counts as 0. A single "0" is too short for either prefix and
  // is read as decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // For radix 8 the bound '0' + radix admits '0' to '7', so "08" is no number.
    const bool digit = radix == 16 ? is_ascii_hex(c) : (c >= '0' && c < '0' + radix);
    if (!digit) return std::nullopt;
    // Before this step value is at most 2^40, so value * 16 + 15 stays far below 2^64.
    value = std::min(kCeiling, value * radix + static_cast<unsigned>(hex_value(c)));
  }
  return value;
}

// Tells parse_host whether a domain must be an IPv4 address. Only the last label counts, after
// dropping one trailing dot.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits is enough even where the number is malformed: "a.09" counts as numeric, parse_ipv4
  // then refuses it, and the URL fails instead of keeping it as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, with one trailing dot ignored. "127.1" gives the numbers 127 and 1;
// the last may use three bytes, so the address is 1 + (127 << 24), or 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split_on_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills every byte that the parts before it left over.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // With one part the limit is 2^32, with four it is 2^8. The check also keeps the last number
  // from overlapping the bytes of the parts before it, so the sum below fits in 32 bits.
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into two pieces; `p` points at its first digit.
bool parse_ipv6_ipv4_tail(std::u32string_view text, std::size_t p, Ipv6& address, std::size_t& piece) {
  // The tail fills two pieces, so at most six may be taken before it.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (p < text.size()) {
    // Each number after the first needs a dot before it, and a fifth is refused.
    if (numbers_seen > 0) {
      if (text[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= text.size() || !is_ascii_digit(text[p])) return false;
    std::optional<unsigned> value;
    while (p < text.size() && is_ascii_digit(text[p])) {
      const unsigned digit = text[p] - '0';
      if (!value) {
        value = digit;
      } else if (*value == 0) {
        return false;  // no leading zeros
      } else {
        value = *value * 10 + digit;
      }
      if (*value > 255) return false;
      ++p;
    }
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// Takes the text between the brackets. `piece` is the next slot to fill and `compress` the slot
// just after a "::", which may occur once. Without "::" exactly eight pieces are required.
std::optional<Ipv6> parse_ipv6(std::u32string_view text) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" takes up one zero piece itself, so the pieces after it start one slot later.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the size of each gap undecided.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is neither ':' nor the end and fails below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The digits just read as hexadecimal were the first decimal number of the tail, so reading
      // starts over at p - length and `value` is dropped.
      if (length == 0 || !parse_ipv6_ipv4_tail(text, p - length, address, piece)) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // One colon must be followed by something, so "1:" fails. In "1::" the second colon is still
      // there, and the next round takes it as the compression.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end; the gap they leave is zeros.
    std::size_t swaps = piece - *compress;
    // "::1" has compress 1 and its value in address[1]; the single swap exchanges that slot with
    // address[7]. Going from the last piece backwards keeps the pieces in order.
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(address[i], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a single zero piece written as "0". The strict comparison below keeps the
  // earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    // A nonzero piece advances by one; a run of zeros is skipped whole, so its shorter tails are
    // not measured again.
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // The piece before the run has already written its own ':', so one more completes the "::".
      // At the start nothing was written and both are needed.
      out += i == 0 ? "::" : ":";
      // Together with the loop's own ++i this skips exactly the `best` zero pieces.
      i += best - 1;
      continue;
    }
    std::array<char, 4> piece{};
    const auto end = std::to_chars(piece.data(), piece.data() + piece.size(), address[i], 16).ptr;
    out.append(piece.data(), end);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Hosts of non-special schemes are kept nearly as written.
std::optional<std::string> parse_opaque_host(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    // Escapes control characters, DEL and non-ASCII only; letter case and existing %XX stay as
    // they were. An empty text gives an empty host, which is valid for a non-special scheme.
    percent_encode(out, c, EncodeSet::c0_control);
  }
  return out;
}

// One UTS #46 object for the process; ICU documents it as immutable and usable from any thread.
class Uts46 {
 public:
  Uts46() {
    UErrorCode status = U_ZERO_ERROR;
    idna_ = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
    // A failed open leaves a null handle, which makes to_ascii refuse every domain and the
    // destructor skip the close.
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~Uts46() {
    if (idna_ != nullptr) uidna_close(idna_);
  }
  // The object owns the ICU handle; a copy would close it twice.
  Uts46(const Uts46&) = delete;
  Uts46& operator=(const Uts46&) = delete;

  [[nodiscard]] std::optional<std::string> to_ascii(const std::string& utf8) const;

 private:
  UIDNA* idna_ = nullptr;
};

// Browsers do not enforce the hyphen rules or DNS lengths (empty labels included); ICU 72 has no
// switch for them, so their error bits are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::optional<std::string> Uts46::to_ascii(const std::string& utf8) const {
  // The size bound keeps the casts to int32_t in range, for the input as well as for the output
  // buffer of twice the size plus 64.
  if (idna_ == nullptr || utf8.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(utf8.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna_, utf8.data(), static_cast<int32_t>(utf8.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has room. The buffer
      // then has no space for a terminator, which ICU reports as a warning and not as a failure.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // ICU reports problems of the name itself in info.errors while status still says success, so
    // both must be checked.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// An ASCII domain without "xn--" labels maps to its lower-case form, so ICU is not needed for it.
bool needs_idna(std::u32string_view domain) {
  if (!is_ascii(domain)) return true;
  const std::string ascii = narrow(domain);
  for (const std::string_view label : split_on_dots(ascii)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  std::string ascii;
  if (needs_idna(domain)) {
    // Opened by the first domain that needs it and kept until the process ends; the language makes
    // this initialisation thread-safe.
    static const Uts46 uts46;
    std::optional<std::string> mapped = uts46.to_ascii(encode_utf8(domain));
    if (!mapped) return std::nullopt;
    ascii = std::move(*mapped);
  } else {
    for (const char32_t c : domain) ascii += static_cast<char>(ascii_lower(c));
  }
  // Mapping can remove code points altogether, so a domain that was not empty may be empty here.
  if (ascii.empty()) return std::nullopt;
  for (const char c : ascii) {
    // With the STD3 rules off, ICU lets ASCII punctuation through. This is where "a%2Fb", decoded
    // to "a/b", is refused.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return ascii;
}

// The serialised host for the host text between "//" (and any user info) and the port or path.
std::optional<std::string> parse_host(std::u32string_view text, bool special) {
  // Brackets mean IPv6 for special and other schemes alike; the result gets its brackets back from
  // serialize_ipv6.
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    const std::optional<Ipv6> address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(text);
  // Escapes stand for bytes, so the text goes to UTF-8, is decoded there and read back as code
  // points. Escaped bytes that are not valid UTF-8 turn into U+FFFD and make the mapping fail.
  const std::u32string domain = decode_utf8(percent_decode(encode_utf8(text)));
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const std::optional<std::uint32_t> address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---- Schemes and paths --------------------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" has no default, so the comparison in Parser::port can never match for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// The path set leaves '%' alone, so an escaped dot reaches this test still written as "%2e" or
// "%2E".
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// ---- The state machine --------------------------------------------------------------------------------

enum class State {
  // The state names what the next code point is read as. All runs begin here, and a URL passes
  // through only the states its scheme and parts call for.
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  // After "scheme:/" of a non-special scheme: a second slash starts an authority, anything else
  // belongs to the path.
  path_or_authority,
  // Looks ahead for '@' only; the host text is read again by the host state.
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  // The text after the colon of a non-special scheme without a slash, as in "mailto:a"; it is not
  // split into segments.
  opaque_path,
  query,
  fragment,
};

// Runs the states over the input one code point at a time. run() advances pointer_ after each
// step, so a state that wants the next one to see the same code point decrements it first. A state
// function returning false ends the parse without a URL. url_ is filled in as parts complete,
// except that a segmented path is joined at the end.
class Parser {
 public:
  explicit Parser(std::u32string input) : input_(std::move(input)) {}

  std::optional<Url> run();

 private:
  // Positions outside the input give kEof, so looking one code point ahead needs no bounds check.
  [[nodiscard]] char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  [[nodiscard]] bool remaining_starts_with(char32_t c) const { return at(pointer_ + 1) == c; }
  // special_ is set once the scheme is complete; before that a backslash would not count as a
  // slash.
  [[nodiscard]] bool is_slash(char32_t c) const { return c == '/' || (special_ && c == '\\'); }
  // Where the authority, host or port ends.
  [[nodiscard]] bool ends_authority(char32_t c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  bool step(char32_t c);
  bool scheme_start(char32_t c);
  bool scheme(char32_t c);
  void special_authority_slashes(char32_t c);
  void special_authority_ignore_slashes(char32_t c);
  void path_or_authority(char32_t c);
  bool authority(char32_t c);
  void take_user_info();
  bool host(char32_t c);
  bool port(char32_t c);
  void file(char32_t c);
  void file_slash(char32_t c);
  bool file_host(char32_t c);
  void path_start(char32_t c);
  void path(char32_t c);
  void shorten_path();
  void opaque_path(char32_t c);
  void query(char32_t c);
  void fragment(char32_t c);

  std::u32string input_;
  // Signed, because states step it back.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::scheme_start;
  std::u32string buffer_;    // scheme, user info, host or port being read
  std::string path_buffer_;  // the path segment being read, already percent-encoded
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  // While set, ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  std::uint32_t port_value_ = 0;  // held at 65536 once too large
  // Tells "h:" from "h:0": without digits the port stays absent.
  bool has_port_digits_ = false;

  Url url_;
  bool has_opaque_path_ = false;
  // Joined with a '/' before each by run(); a last empty segment therefore gives the trailing
  // slash.
  std::vector<std::string> segments_;
};

bool Parser::step(char32_t c) {
  switch (state_) {
    case State::scheme_start: return scheme_start(c);
    case State::scheme: return scheme(c);
    case State::special_authority_slashes: special_authority_slashes(c); return true;
    case State::special_authority_ignore_slashes: special_authority_ignore_slashes(c); return true;
    case State::path_or_authority: path_or_authority(c); return true;
    case State::authority: return authority(c);
    case State::host: return host(c);
    case State::port: return port(c);
    case State::file: file(c); return true;
    case State::file_slash: file_slash(c); return true;
    case State::file_host: return file_host(c);
    case State::path_start: path_start(c); return true;
    case State::path: path(c); return true;
    case State::opaque_path: opaque_path(c); return true;
    case State::query: query(c); return true;
    case State::fragment: fragment(c); return true;
  }
  return false;
}

// Without a base URL, text that does not start with a scheme is no URL.
bool Parser::scheme_start(char32_t c) {
  if (!is_ascii_alpha(c)) return false;
  buffer_ += ascii_lower(c);
  state_ = State::scheme;
  return true;
}

bool Parser::scheme(char32_t c) {
  if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += ascii_lower(c);
    return true;
  }
  if (c != ':') return false;
  // buffer_ holds only ASCII letters, digits, '+', '-' and '.', as narrow requires.
  url_.scheme = narrow(buffer_);
  buffer_.clear();
  special_ = is_special_scheme(url_.scheme);
  if (url_.scheme == "file") {
    state_ = State::file;
  } else if (special_) {
    state_ = State::special_authority_slashes;
  } else if (remaining_starts_with('/')) {
    state_ = State::path_or_authority;
    // Steps over the slash just seen, so path_or_authority starts with the code point after it.
    ++pointer_;
  } else {
    has_opaque_path_ = true;
    state_ = State::opaque_path;
  }
  return true;
}

// Special schemes take their authority after any number of slashes or backslashes, even none.
void Parser::special_authority_slashes(char32_t c) {
  state_ = State::special_authority_ignore_slashes;
  if (c == '/' && remaining_starts_with('/')) {
    // Takes both slashes of the usual "//"; otherwise the current code point is read again by the
    // state that skips slashes.
    ++pointer_;
  } else {
    --pointer_;
  }
}

void Parser::special_authority_ignore_slashes(char32_t c) {
  if (c != '/' && c != '\\') {
    state_ = State::authority;
    --pointer_;
  }
}

void Parser::path_or_authority(char32_t c) {
  if (c == '/') {
    // The first slash was consumed in scheme(), so this is the second. In the other branch the
    // path starts right after the first slash, and url_.host stays absent.
    state_ = State::authority;
  } else {
    state_ = State::path;
    --pointer_;
  }
}

// User info ends at the last '@' of the authority; earlier ones belong to the password (or name).
bool Parser::authority(char32_t c) {
  if (c == '@') {
    // The previous '@' turned out to be part of the user info, so it is put back in escaped form.
    // In "a@b@h" the second '@' finds "b" in the buffer, makes it "%40b", and the user name
    // becomes "a%40b".
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    take_user_info();
    return true;
  }
  if (ends_authority(c)) {
    if (at_sign_seen_ && buffer_.empty()) return false;  // credentials without a host
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
    return true;
  }
  buffer_ += c;
  return true;
}

void Parser::take_user_info() {
  for (const char32_t c : buffer_) {
    // Only the first ':' separates name from password; later ones are escaped into the password.
    // The flag lasts across calls, so text after another '@' continues the same part.
    if (c == ':' && !password_token_seen_) {
      password_token_seen_ = true;
      continue;
    }
    percent_encode(password_token_seen_ ? url_.password : url_.username, c, EncodeSet::userinfo);
  }
  buffer_.clear();
}

bool Parser::host(char32_t c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return false;
    std::optional<std::string> parsed = parse_host(buffer_, special_);
    if (!parsed) return false;
    url_.host = std::move(parsed);
    buffer_.clear();
    state_ = State::port;
    return true;
  }
  if (ends_authority(c)) {
    // The delimiter is left for path_start, which has to tell '/', '?', '#' and the end apart.
    --pointer_;
    if (special_ && buffer_.empty()) return false;
    std::optional<std::string> parsed = parse_host(buffer_, special_);
    if (!parsed) return false;
    url_.host = std::move(parsed);
    buffer_.clear();
    state_ = State::path_start;
    return true;
  }
  if (c == '[') inside_brackets_ = true;
  if (c == ']') inside_brackets_ = false;
  buffer_ += c;
  return true;
}

bool Parser::port(char32_t c) {
  if (is_ascii_digit(c)) {
    // The ceiling keeps long digit strings from overflowing and still fails the range check below;
    // leading zeros do no harm.
    port_value_ = std::min<std::uint32_t>(65536, port_value_ * 10 + (c - '0'));
    has_port_digits_ = true;
    return true;
  }
  if (!ends_authority(c)) return false;
  if (has_port_digits_) {
    if (port_value_ > 65535) return false;
    const auto value = static_cast<std::uint16_t>(port_value_);
    if (default_port(url_.scheme) != value) url_.port = value;
  }
  state_ = State::path_start;
  --pointer_;
  return true;
}

void Parser::file(char32_t c) {
  // A file URL has a host even when none is written: the empty string, not nullopt. Only file_host
  // can replace it.
  url_.host = "";
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
  } else {
    state_ = State::path;
    --pointer_;
  }
}

void Parser::file_slash(char32_t c) {
  if (c == '/' || c == '\\') {
    state_ = State::file_host;
  } else {
    state_ = State::path;
    --pointer_;
  }
}

bool Parser::file_host(char32_t c) {
  if (!ends_authority(c)) {
    buffer_ += c;
    return true;
  }
  --pointer_;
  const bool ascii = is_ascii(buffer_);
  // pointer_ was already stepped back, so path() sees the delimiter next and finishes the drive
  // segment.
  if (ascii && is_windows_drive_letter(narrow(buffer_))) {
    // "file://C:/x" names a drive, not a host: the letter becomes the first path segment.
    path_buffer_ = narrow(buffer_);
    buffer_.clear();
    state_ = State::path;
    return true;
  }
  if (!buffer_.empty()) {
    std::optional<std::string> parsed = parse_host(buffer_, true);
    if (!parsed) return false;
    // "localhost" means this machine and is stored like a missing host.
    url_.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
  }
  buffer_.clear();
  state_ = State::path_start;
  return true;
}

void Parser::path_start(char32_t c) {
  if (special_) {
    state_ = State::path;
    if (c != '/' && c != '\\') --pointer_;
  } else if (c == '?') {
    url_.query = "";
    state_ = State::query;
  } else if (c == '#') {
    url_.fragment = "";
    state_ = State::fragment;
  } else if (c != kEof) {
    state_ = State::path;
    if (c != '/') --pointer_;
  }
}

void Parser::path(char32_t c) {
  if (!(c == kEof || c == '?' || c == '#' || is_slash(c))) {
    percent_encode(path_buffer_, c, EncodeSet::path);
    return;
  }
  // A final "." or ".." still leaves the path ending in a slash.
  if (is_double_dot_segment(path_buffer_)) {
    // "/a/../b" drops "a" and goes on to "b", giving "/b". In "/a/.." no slash follows, so an
    // empty segment is added and the path is "/".
    shorten_path();
    if (!is_slash(c)) segments_.emplace_back();
  } else if (is_single_dot_segment(path_buffer_)) {
    if (!is_slash(c)) segments_.emplace_back();
  } else {
    // "C|" and "C:" name the same drive; rewriting it here lets shorten_path recognise it later.
    if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(path_buffer_)) path_buffer_[1] = ':';
    segments_.push_back(path_buffer_);
  }
  path_buffer_.clear();
  if (c == '?') {
    // query() and fragment() dereference the optional, so each switch to those states must first
    // set it to an empty text. This also keeps "x?" distinct from "x".
    url_.query = "";
    state_ = State::query;
  } else if (c == '#') {
    url_.fragment = "";
    state_ = State::fragment;
  }
}

// ".." never climbs above a file URL's drive letter.
void Parser::shorten_path() {
  if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) return;
  if (!segments_.empty()) segments_.pop_back();
}

void Parser::opaque_path(char32_t c) {
  if (c == '?') {
    url_.query = "";
    state_ = State::query;
  } else if (c == '#') {
    url_.fragment = "";
    state_ = State::fragment;
  } else if (c != kEof) {
    // An opaque path goes straight into url_.path, with spaces and quotes kept as written.
    percent_encode(url_.path, c, EncodeSet::c0_control);
  }
}

void Parser::query(char32_t c) {
  if (c == '#') {
    url_.fragment = "";
    state_ = State::fragment;
  } else if (c != kEof) {
    // Only special schemes escape the apostrophe as well, as %27.
    percent_encode(*url_.query, c, special_ ? EncodeSet::special_query : EncodeSet::query);
  }
}

void Parser::fragment(char32_t c) {
  if (c != kEof) percent_encode(*url_.fragment, c, EncodeSet::fragment);
}

std::optional<Url> Parser::run() {
  for (pointer_ = 0;; ++pointer_) {
    if (!step(at(pointer_))) return std::nullopt;
    // Tested after the step, so the end itself is handed to a state as kEof. If that state stepped
    // back, the loop goes on and the next state sees the end too.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  if (!has_opaque_path_) {
    for (const std::string& segment : segments_) url_.path += "/" + segment;
  }
  // Moves the result out, so a Parser serves for one run.
  return std::move(url_);
}

// Leading and trailing C0 controls and spaces go, and so does every tab and newline inside.
std::u32string clean_input(std::string_view bytes) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and be trimmed as
  // if they were controls.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!bytes.empty() && is_c0_or_space(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && is_c0_or_space(bytes.back())) bytes.remove_suffix(1);
  std::u32string text = decode_utf8(bytes);
  // Removed before parsing starts, so even a scheme broken over two lines is read as one word.
  std::erase_if(text, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
  return text;
}

}  // namespace

// The cleaned input is owned by the temporary Parser, and the returned Url holds its own strings,
// so nothing refers to `text` afterwards.
std::optional<Url> parse_url(std::string_view text) { return Parser(clean_input(text)).run(); }

}  // namespace updates::catalog
