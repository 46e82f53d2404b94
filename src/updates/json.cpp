/*
 * Writes compact JSON and reads it back in two ways. Strict reading streams parser events through
 * a stack of frames: the innermost frame takes each value, names the frame for a nested object or
 * array, and has the last word when that container closes. Any refusal ends the parse, so a decode
 * either satisfies every frame or fails, though outputs may already be partly filled by then.
 * Loose reading builds a whole value instead and leaves the shape checks to its caller.
 */
#include "updates/json.h"

#include <algorithm>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace updates::json {

// ---- Writing -------------------------------------------------------------------------------------

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Read as unsigned so that bytes from 0x80 up do not turn negative and match the
  // control-character test; they are copied unchanged, so the output is valid UTF-8 only if the
  // input is.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Sorts a copy by name, since an initializer list's elements are const. Equal names are not
// merged: both would be printed.
std::string object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  std::vector<std::pair<std::string_view, Value>> sorted(members);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [name, value] : sorted) {
    if (out.size() > 1) out.push_back(',');
    out += quote(name);
    out.push_back(':');
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) out += "null";
          else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
          else if constexpr (std::is_same_v<V, std::uint64_t>) out += std::to_string(v);
          else out += quote(v);
        },
        value);
  }
  out.push_back('}');
  return out;
}

// ---- Strict reading ------------------------------------------------------------------------------

bool Frame::key(std::string&&) { return false; }
// Accepting is the default because only frames with a completeness rule need to object at the end.
bool Frame::close() { return true; }

namespace {

// nlohmann reads a NUL byte as the end of the input, so "{}" followed by NUL and any garbage would pass
// as one value. A raw NUL is never part of a JSON text (inside a string it must be escaped).
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Adapts nlohmann's SAX events to the frame stack. Every refusal makes the parser stop at once.
class Driver final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The stack holds borrowed pointers, so every frame must outlive the parse. The top frame stays
  // at the bottom throughout: only frames pushed by open() are popped, and its own close() is not
  // called.
  explicit Driver(Frame& top) { stack_.push_back(&top); }

  bool null() override { return deliver(Scalar{}); }
  bool boolean(bool value) override {
    Scalar s;
    s.kind = Scalar::Kind::BOOLEAN;
    s.boolean = value;
    return deliver(std::move(s));
  }
  // nlohmann reports non-negative integers that fit 64 bits here; everything else is a signed
  // integer (it has a '-', "-0" included) or a float (fraction, exponent or overflow).
  bool number_unsigned(number_unsigned_t value) override {
    Scalar s;
    s.kind = Scalar::Kind::UNSIGNED;
    s.number = value;
    return deliver(std::move(s));
  }
  bool number_integer(number_integer_t) override { return other_number(); }
  bool number_float(number_float_t, const string_t&) override { return other_number(); }
  bool string(string_t& value) override {
    Scalar s;
    s.kind = Scalar::Kind::STRING;
    s.text = std::move(value);
    return deliver(std::move(s));
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& name) override { return stack_.back()->key(std::move(name)); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool other_number() {
    Scalar s;
    s.kind = Scalar::Kind::OTHER_NUMBER;
    return deliver(std::move(s));
  }
  bool deliver(Scalar&& s) { return stack_.back()->scalar(std::move(s)); }
  // The current frame chooses the child that receives the container's contents; a null child
  // refuses the container.
  bool open(bool is_object) {
    Frame* child = stack_.back()->open(is_object);
    if (child == nullptr) return false;
    stack_.push_back(child);
    return true;
  }
  bool close() {
    // Popped before it is asked, so whatever follows goes to the enclosing frame again.
    Frame* done = stack_.back();
    stack_.pop_back();
    return done->close();
  }

  std::vector<Frame*> stack_;
};

}  // namespace

bool decode(std::string_view text, Frame& top) {
  // The parser also skips a leading byte-order mark; a strict record starts with its value.
  if (holds_nul(text) || text.starts_with("\xEF\xBB\xBF")) return false;
  Driver driver(top);
  // strict: only white space may follow the value. The parser does not throw through the SAX path
  // once parse_error returns false, but keep the library's promise that nothing escapes.
  try {
    return nlohmann::json::sax_parse(text.begin(), text.end(), &driver, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the text, so it is not reported as a malformed
    // record.
    throw;
  } catch (...) {
    return false;
  }
}

RecordFrame::RecordFrame(std::vector<Member> members) : members_(std::move(members)) {}

// Lets one frame read several objects in turn. Without it, the second object's members would count
// as repeated.
void RecordFrame::reset() {
  seen_.reset();
  current_ = 0;
}

bool RecordFrame::key(std::string&& name) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name == name) {
      if (seen_.test(i)) return false;  // a repeated member
      seen_.set(i);
      // Remembered for the value that follows: scalar() and open() hand it to this member's
      // handlers.
      current_ = i;
      return true;
    }
  }
  return false;  // an undeclared member
}

bool RecordFrame::scalar(Scalar&& value) {
  const auto& member = members_[current_];
  // A member without a scalar handler takes no scalar at all, null included.
  return member.scalar && member.scalar(std::move(value));
}

Frame* RecordFrame::open(bool is_object) {
  const auto& member = members_[current_];
  return member.open ? member.open(is_object) : nullptr;
}

// Runs at the closing brace, the first moment a missing required member can be told.
bool RecordFrame::close() {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].required && !seen_.test(i)) return false;
  }
  return true;
}

ArrayFrame::ArrayFrame(std::function<bool(Scalar&&)> scalar, std::function<Frame*(bool)> open,
                       std::function<bool()> close)
    : scalar_(std::move(scalar)), open_(std::move(open)), close_(std::move(close)) {}

bool ArrayFrame::scalar(Scalar&& value) { return scalar_ && scalar_(std::move(value)); }
Frame* ArrayFrame::open(bool is_object) { return open_ ? open_(is_object) : nullptr; }
// Unlike the other two handlers, a missing close handler accepts: the array may then have any
// length its handlers let through.
bool ArrayFrame::close() { return !close_ || close_(); }

TopFrame::TopFrame(std::function<Frame*(bool)> open, std::function<bool(Scalar&&)> scalar)
    : open_(std::move(open)), scalar_(std::move(scalar)) {}

bool TopFrame::scalar(Scalar&& value) { return scalar_ && scalar_(std::move(value)); }
Frame* TopFrame::open(bool is_object) { return open_ ? open_(is_object) : nullptr; }

// The handler keeps a reference to `out`, which must stay alive and in place until decoding ends.
// The same holds for the handlers below.
std::function<bool(Scalar&&)> to_string(std::string& out) {
  return [&out](Scalar&& s) {
    if (s.kind != Scalar::Kind::STRING) return false;
    out = std::move(s.text);
    return true;
  };
}

std::function<bool(Scalar&&)> to_optional_string(std::optional<std::string>& out) {
  return [&out](Scalar&& s) {
    if (s.kind == Scalar::Kind::NUL) {
      // An explicit null clears whatever `out` held before; an absent member never reaches this
      // handler and leaves it as it was.
      out.reset();
      return true;
    }
    if (s.kind != Scalar::Kind::STRING) return false;
    out = std::move(s.text);
    return true;
  };
}

std::function<bool(Scalar&&)> to_bool(bool& out) {
  return [&out](Scalar&& s) {
    if (s.kind != Scalar::Kind::BOOLEAN) return false;
    out = s.boolean;
    return true;
  };
}

// Negative numbers, fractions and exponents arrive as OTHER_NUMBER, so -0 and 1.0 are refused even
// though their values are whole.
std::function<bool(Scalar&&)> to_u64(std::uint64_t& out) {
  return [&out](Scalar&& s) {
    if (s.kind != Scalar::Kind::UNSIGNED) return false;
    out = s.number;
    return true;
  };
}

std::function<bool(Scalar&&)> to_u32(std::uint32_t& out) {
  return [&out](Scalar&& s) {
    // Checked before the narrowing cast: 4294967295 passes, while 4294967296 would otherwise wrap
    // to 0.
    if (s.kind != Scalar::Kind::UNSIGNED || s.number > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(s.number);
    return true;
  };
}

// ---- Loose reading -------------------------------------------------------------------------------

std::optional<nlohmann::json> parse_value(std::string_view text) {
  if (holds_nul(text)) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value rather than a throw. The text
  // "null" is different: it parses, and comes back as a JSON null, not as nullopt.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace updates::json
