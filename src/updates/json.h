// JSON as the update library reads and writes it.
//
// Writing: compact text, members in ascending byte order of their names, no white space.
// Reading records: a strict streaming decoder over nlohmann's SAX parser. A record is described by
// frames that accept or refuse each event; undeclared or repeated members, wrong types, integers with a
// sign, fraction or exponent, and anything but white space after the value are refused. No document tree
// is built, so a large description costs little more memory than its text.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace updates::json {

// ---- Writing -------------------------------------------------------------------------------------

// The JSON string literal of `text`: '"' and '\' escaped with '\', bytes 8, 9, 10, 12, 13 as
// \b \t \n \f \r, every other byte below 0x20 as \u00 and two lower-case hex digits, all other bytes
// copied unchanged (the caller makes sure the text is UTF-8 where that matters).
[[nodiscard]] std::string quote(std::string_view text);

// A member value of a compact object.
using Value = std::variant<std::nullptr_t, bool, std::uint64_t, std::string_view>;

// One compact object; the members are written sorted by name whatever order they are given in.
[[nodiscard]] std::string object(std::initializer_list<std::pair<std::string_view, Value>> members);

// ---- Strict reading ------------------------------------------------------------------------------

// A scalar as the strict decoder sees it. `kind` OTHER_NUMBER stands for every number that is not a
// non-negative integer within 64 bits (a sign, a fraction, an exponent, or too large).
struct Scalar {
  enum class Kind { NUL, BOOLEAN, UNSIGNED, OTHER_NUMBER, STRING };
  Kind kind = Kind::NUL;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;
};

// Reads one JSON value position (the top, a member value or an array element) and everything nested
// in it. Returning false (or nullptr) from any method refuses the document.
class Frame {
 public:
  virtual ~Frame() = default;
  // A scalar arrives at this frame's position (for object and array frames: as a member value or an
  // element).
  virtual bool scalar(Scalar&& value) = 0;
  // An object (`is_object`) or array opens at that position; the returned frame reads its content.
  virtual Frame* open(bool is_object) = 0;
  // Object frames only: the name of the next member.
  virtual bool key(std::string&& name);
  // This frame's own object or array closes.
  virtual bool close();
};

// Decodes `text` as exactly one JSON value read by `top`, with only white space (space, tab, LF, CR)
// around it. Invalid UTF-8 inside strings and any syntax error refuse the text.
[[nodiscard]] bool decode(std::string_view text, Frame& top);

// An object with a fixed set of members. Each declared member may appear once; undeclared and repeated
// members refuse the document, and `close` refuses it when a required member is missing.
class RecordFrame final : public Frame {
 public:
  struct Member {
    std::string_view name;
    bool required = true;
    std::function<bool(Scalar&&)> scalar;       // empty: scalars refused
    std::function<Frame*(bool is_object)> open;  // empty: nested values refused
  };

  explicit RecordFrame(std::vector<Member> members);

  // Forgets which members were seen, so the frame can read the next element of an array.
  void reset();
  // Whether member `index` (in declaration order) has appeared.
  [[nodiscard]] bool seen(std::size_t index) const { return seen_.test(index); }

  bool scalar(Scalar&& value) override;
  Frame* open(bool is_object) override;
  bool key(std::string&& name) override;
  bool close() override;

 private:
  std::vector<Member> members_;
  std::bitset<16> seen_;
  std::size_t current_ = 0;
};

// An array whose elements each go to `element` (a scalar callback and/or a frame for nested values);
// `close` may check the element count.
class ArrayFrame final : public Frame {
 public:
  ArrayFrame(std::function<bool(Scalar&&)> scalar, std::function<Frame*(bool is_object)> open,
             std::function<bool()> close = {});
  bool scalar(Scalar&& value) override;
  Frame* open(bool is_object) override;
  bool close() override;

 private:
  std::function<bool(Scalar&&)> scalar_;
  std::function<Frame*(bool)> open_;
  std::function<bool()> close_;
};

// The top position of a document: hands an opening object or array to `open`, refuses scalars unless
// `scalar` is given.
class TopFrame final : public Frame {
 public:
  explicit TopFrame(std::function<Frame*(bool is_object)> open, std::function<bool(Scalar&&)> scalar = {});
  bool scalar(Scalar&& value) override;
  Frame* open(bool is_object) override;

 private:
  std::function<Frame*(bool)> open_;
  std::function<bool(Scalar&&)> scalar_;
};

// Field setters for RecordFrame members: each accepts exactly one JSON type.
[[nodiscard]] std::function<bool(Scalar&&)> to_string(std::string& out);
[[nodiscard]] std::function<bool(Scalar&&)> to_optional_string(std::optional<std::string>& out);  // string or null
[[nodiscard]] std::function<bool(Scalar&&)> to_bool(bool& out);
[[nodiscard]] std::function<bool(Scalar&&)> to_u64(std::uint64_t& out);
[[nodiscard]] std::function<bool(Scalar&&)> to_u32(std::uint32_t& out);

// ---- Loose reading -------------------------------------------------------------------------------

// Parses any one JSON value (white space around it allowed) into a tree, for small documents whose
// shape the caller examines itself (release files, ready records). A repeated member keeps its last
// value. nullopt when the text is not one JSON value.
[[nodiscard]] std::optional<nlohmann::json> parse_value(std::string_view text);

}  // namespace updates::json
