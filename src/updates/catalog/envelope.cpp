// The envelope is read by a small hand-written JSON reader rather than nlohmann's SAX parser: that parser
// keeps two growing copies of a string while it reads it, so a large envelope peaked at several times its
// size; this reader measures the payload first and allocates it once (see bench/package_bench.cpp).
#include "updates/catalog/envelope.h"

#include <optional>
#include <vector>

#include "updates/catalog/minisign.h"

namespace updates::catalog {

namespace {

// The envelope's top-level members as far as verification needs them. A repeated name keeps its last
// value, so each slot is reset when its name comes again.
struct Envelope {
  bool is_object = false;
  bool has_payload = false;
  bool has_signature = false;
  bool has_other = false;
  std::optional<std::string> payload;    // nullopt: the last "payload" value was not a string
  std::optional<std::string> signature;  // likewise for "signature"
};

// Sinks for the string scanner: the same scan first measures a string, then writes it, so the
// payload is allocated once at its exact size.
struct Measure {
  std::size_t size = 0;
  void append(const char*, std::size_t n) { size += n; }
};
struct Write {
  std::string& out;
  void append(const char* p, std::size_t n) { out.append(p, n); }
};
struct Discard {
  void append(const char*, std::size_t) {}
};

// A strict reader of one RFC 8259 JSON text (UTF-8, no byte order mark). It keeps nothing but the two
// member strings the envelope is about: nested values are checked and skipped, iteratively, so neither
// a large payload nor deep nesting costs more than the payload string itself.
//
// It is hand-written rather than a SAX handler over a general parser because such a parser buffers
// every string token twice while scanning it (decoded and raw), which for a 16 MiB envelope would
// multiply the peak memory of verification.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::string_view text) : text_(text) {}

  // False when the text is not exactly one JSON value with optional white space around it.
  bool read(Envelope& envelope) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '{') {
      envelope.is_object = true;
      if (!read_top_object(envelope)) return false;
    } else if (!skip_value()) {
      return false;
    }
    skip_space();
    return pos_ == text_.size();
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool consume(char c) {
    skip_space();
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool read_top_object(Envelope& envelope) {
    ++pos_;  // '{'
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      std::optional<std::string>* slot = nullptr;
      if (!read_name(envelope, slot)) return false;
      if (!consume(':')) return false;
      skip_space();
      if (slot != nullptr) {
        slot->reset();  // the earlier value of a repeated name is dropped before the new one is read
        if (!at_end() && peek() == '"') {
          if (!read_string(slot->emplace())) return false;
        } else if (!skip_value()) {
          return false;
        }
      } else if (!skip_value()) {
        return false;
      }
      skip_space();
      if (at_end()) return false;
      const char next = text_[pos_++];
      if (next == '}') return true;
      if (next != ',') return false;
    }
  }

  // Reads a member name of the top object and notes which member it is; `slot` is set for the two
  // members whose values are kept.
  bool read_name(Envelope& envelope, std::optional<std::string>*& slot) {
    if (at_end() || peek() != '"') return false;
    const std::size_t start = pos_;
    Measure measure;
    if (!scan_string(measure)) return false;
    if (measure.size > 9) {  // longer than either name: no need to hold it
      envelope.has_other = true;
      return true;
    }
    std::string name;
    pos_ = start;
    Write write{name};
    if (!scan_string(write)) return false;
    if (name == "payload") {
      envelope.has_payload = true;
      slot = &envelope.payload;
    } else if (name == "signature") {
      envelope.has_signature = true;
      slot = &envelope.signature;
    } else {
      envelope.has_other = true;
    }
    return true;
  }

  bool read_string(std::string& out) {
    const std::size_t start = pos_;
    Measure measure;
    if (!scan_string(measure)) return false;
    out.reserve(measure.size);
    pos_ = start;
    Write write{out};
    return scan_string(write);
  }

  // Skips one value of any kind. Containers are tracked on an explicit stack (true: object), so
  // nesting depth is bounded by the text, not by the call stack.
  bool skip_value() {
    std::vector<bool> open;
    for (;;) {
      skip_space();
      if (at_end()) return false;
      const unsigned char c = peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        ++pos_;
        skip_space();
        if (!at_end() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;  // an empty container is a complete value
        } else {
          open.push_back(c == '{');
          if (c == '{' && !skip_name()) return false;
          opened = true;
        }
      } else if (c == '"') {
        Discard discard;
        if (!scan_string(discard)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scan_number()) return false;
      } else if (!scan_literal("true") && !scan_literal("false") && !scan_literal("null")) {
        return false;
      }
      if (opened) continue;

      // A value ended: close containers until one continues with another element.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        if (at_end()) return false;
        const char next = text_[pos_++];
        const bool in_object = open.back();
        if (next == ',') {
          if (in_object && !skip_name()) return false;
          break;
        }
        if (next != (in_object ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member name and its colon inside a skipped object.
  bool skip_name() {
    skip_space();
    if (at_end() || peek() != '"') return false;
    Discard discard;
    return scan_string(discard) && consume(':');
  }

  bool scan_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // '-'? ('0' | [1-9][0-9]*) ('.' [0-9]+)? ([eE] [+-]? [0-9]+)?  The value is never needed, so no
  // range applies.
  bool scan_number() {
    auto digits = [this] {
      const std::size_t start = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > start;
    };
    if (peek() == '-') ++pos_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<unsigned> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      value = value << 4 | d;
      ++pos_;
    }
    return value;
  }

  // Length of the well-formed UTF-8 sequence starting at pos_ (its first byte is >= 0x80), or 0.
  std::size_t utf8_sequence() const {
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const unsigned char b0 = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
    else if (b0 == 0xE0) length = 3, low = 0xA0;                // no overlong forms
    else if (b0 >= 0xE1 && b0 <= 0xEC) length = 3;
    else if (b0 == 0xED) length = 3, high = 0x9F;               // no surrogates
    else if (b0 >= 0xEE && b0 <= 0xEF) length = 3;
    else if (b0 == 0xF0) length = 4, low = 0x90;                // no overlong forms
    else if (b0 >= 0xF1 && b0 <= 0xF3) length = 4;
    else if (b0 == 0xF4) length = 4, high = 0x8F;               // nothing above U+10FFFF
    else return 0;
    if (text_.size() - pos_ < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
  }

  // Scans a string starting at its opening quote and hands its decoded bytes to `sink`, runs of
  // unescaped bytes at once. Refuses control characters, bad escapes, unpaired surrogates and
  // malformed UTF-8.
  template <typename Sink>
  bool scan_string(Sink& sink) {
    ++pos_;  // '"'
    std::size_t run = pos_;
    for (;;) {
      if (at_end()) return false;
      const unsigned char c = peek();
      if (c == '"') {
        sink.append(text_.data() + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence();
        if (length == 0) return false;
        pos_ += length;
        continue;
      }
      sink.append(text_.data() + run, pos_ - run);
      ++pos_;  // '\\'
      if (at_end()) return false;
      const char e = text_[pos_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (e != 'u') {
        sink.append(&simple, 1);
      } else {
        auto unit = hex4();
        if (!unit) return false;
        std::uint32_t code_point = *unit;
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;  // a low surrogate alone
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          auto low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        char utf8[4];
        std::size_t n;
        if (code_point < 0x80) {
          utf8[0] = static_cast<char>(code_point);
          n = 1;
        } else if (code_point < 0x800) {
          utf8[0] = static_cast<char>(0xC0 | (code_point >> 6));
          utf8[1] = static_cast<char>(0x80 | (code_point & 0x3F));
          n = 2;
        } else if (code_point < 0x10000) {
          utf8[0] = static_cast<char>(0xE0 | (code_point >> 12));
          utf8[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
          utf8[2] = static_cast<char>(0x80 | (code_point & 0x3F));
          n = 3;
        } else {
          utf8[0] = static_cast<char>(0xF0 | (code_point >> 18));
          utf8[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
          utf8[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
          utf8[3] = static_cast<char>(0x80 | (code_point & 0x3F));
          n = 4;
        }
        sink.append(utf8, n);
      }
      run = pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::string> verify_payload(std::string_view document, std::string_view public_key_text,
                                   std::uint64_t max_len) {
  if (document.size() > max_len) return fail(Code::SIGNED_DOCUMENT_TOO_LARGE);

  Envelope envelope;
  if (!EnvelopeReader(document).read(envelope)) return fail(Code::INVALID_ENVELOPE);
  if (!envelope.is_object) return fail(Code::INVALID_OBJECT);
  // After repeated names collapse, the members must be exactly "payload" and "signature": any other
  // name makes either the count or a name wrong, and both give the same text.
  if (envelope.has_other || !envelope.has_payload || !envelope.has_signature) {
    return fail(Code::UNEXPECTED_FIELDS);
  }
  if (!envelope.payload || !envelope.signature) return fail(Code::MISSING_TEXT);

  const auto signature = minisign::decode_signature(*envelope.signature);
  if (!signature) return fail(Code::INVALID_SIGNATURE);
  const auto key = minisign::decode_public_key(public_key_text);
  if (!key) return fail(Code::INVALID_KEY);
  // Key identifier, prehashed algorithm and both Ed25519 signatures, in that order.
  if (!minisign::verify(*signature, *key, *envelope.payload)) return fail(Code::INVALID_SIGNATURE);
  return std::move(*envelope.payload);
}

}  // namespace updates::catalog
