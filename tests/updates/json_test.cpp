/*
 * Pins down a strict callback-driven JSON decoder, a compact JSON writer and a looser whole-value
 * parser. In the strict tests decode() feeds a TopFrame, whose callback picks the frame for the
 * outermost object or array; that frame passes scalars to setters or callbacks that write into
 * locals of the test. Acceptance is the returned bool, so values are read only after a successful
 * decode. The writer tests compare exact text and also feed it back through the strict decoder.
 */
#include "updates/json.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace updates::json {
namespace {

// A record with one member of every setter kind: {"n": u64, "p": u32, "s": string, "o": string|null,
// "b": bool}; only "n" is required.
struct Sample {
  std::uint64_t n = 0;
  // Values that do not fit are refused rather than wrapped: 4294967295 is accepted, while
  // 4294967296, one more, fails the whole decode.
  std::uint32_t p = 0;
  std::string s;
  std::optional<std::string> o;
  bool b = false;
};

// Returns the record only if the whole text is accepted. The setters write into the local sample
// while decoding runs, so a refusal can come after some members are already filled; returning
// nullopt keeps such a half-filled record from the caller.
std::optional<Sample> decode_sample(std::string_view text) {
  Sample sample;
  RecordFrame record({
      {.name = "n", .required = true, .scalar = to_u64(sample.n)},
      {.name = "p", .required = false, .scalar = to_u32(sample.p)},
      {.name = "s", .required = false, .scalar = to_string(sample.s)},
      {.name = "o", .required = false, .scalar = to_optional_string(sample.o)},
      {.name = "b", .required = false, .scalar = to_bool(sample.b)},
  });
  // A null frame refuses the value, which is why "[]" fails here although it is valid JSON.
  TopFrame top([&](bool is_object) -> Frame* { return is_object ? &record : nullptr; });
  if (!decode(text, top)) return std::nullopt;
  return sample;
}

TEST(StrictDecoder, RefusesWhatARecordMustNotHold) {
  // The text is a std::string so that a row can hold a NUL byte. Such rows pass an explicit
  // length, because construction from a plain literal would stop at the NUL: {"n":1} is 7 bytes,
  // so 8 includes the NUL and 15 also takes in "garbage".
  struct Row {
    std::string text;
    bool accepted;
  };
  const Row rows[] = {
      {R"({"n":1})", true},
      {R"({"s":"x","n":0})", true},  // member order is free
      {" \t\r\n{\"n\":1} \t\r\n", true},
      {R"({"n":1,"n":2})", false},  // repeated
      {R"({"n":1,"x":1})", false},  // undeclared
      {R"({"s":"x"})", false},      // required member missing
      {R"({"n":-0})", false},
      {R"({"n":-1})", false},
      {R"({"n":1.0})", false},
      {R"({"n":1e2})", false},
      {R"({"n":1E2})", false},
      {R"({"n":18446744073709551615})", true},
      {R"({"n":18446744073709551616})", false},  // overflows 64 bits
      {R"({"n":"1"})", false},
      {R"({"n":null})", false},
      {R"({"n":true})", false},
      {R"({"n":[1]})", false},
      {R"({"n":{}})", false},
      {R"({"n":1,"p":4294967295})", true},
      {R"({"n":1,"p":4294967296})", false},
      {R"({"n":1,"s":null})", false},
      {R"({"n":1,"s":1})", false},
      {R"({"n":1,"o":null})", true},
      {R"({"n":1,"o":1})", false},
      {R"({"n":1,"b":1})", false},
      {R"({"n":1,"b":false})", true},
      {"{\"n\":1,\"s\":\"\xff\"}", false},          // invalid UTF-8 byte
      {"{\"n\":1,\"s\":\"\xc0\xaf\"}", false},      // overlong form
      {"{\"n\":1,\"s\":\"\xed\xa0\x80\"}", false},  // encoded surrogate
      {"{\"n\":1,\"s\":\"\xe2\x82\"}", false},      // truncated sequence
      {"{\"n\":1,\"s\":\"\xe2\x82\xac\"}", true},   // the euro sign
      {R"({"n":1,"s":"\ud800"})", false},           // lone surrogate escape
      {R"({"n":1,"s":"\ud83d\ude00"})", true},
      {"{\"n\":1,\"s\":\"\x01\"}", false},          // raw control character
      {R"({"n":1} x)", false},
      {R"({"n":1}{"n":1})", false},
      {R"({"n":1},)", false},
      {"{\"n\":1}\x0b", false},  // vertical tab is no JSON white space
      {std::string("{\"n\":1}\0", 8), false},
      {std::string("{\"n\":1}\0garbage", 15), false},  // the parser alone would stop reading at the NUL
      {"{\"n\":1}\n\n", true},
      {R"({"n":1,})", false},
      {R"({'n':1})", false},
      {R"({"n":01})", false},
      {R"({"n":1 /* c */})", false},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"1", false},
      {"\xEF\xBB\xBF{\"n\":1}", false},  // a byte-order mark is not white space
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Only acceptance is compared here; the decoded values have their own test below.
    EXPECT_EQ(decode_sample(row.text).has_value(), row.accepted);
  }
}

TEST(StrictDecoder, DeliversTheValues) {
  auto sample = decode_sample(R"({"b":true,"n":18446744073709551615,"o":"t","p":7,"s":"a\"\\\/\u00e9\n"})");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->n, UINT64_MAX);
  EXPECT_EQ(sample->p, 7u);
  EXPECT_EQ(sample->s, "a\"\\/\xc3\xa9\n");
  EXPECT_EQ(sample->o, "t");
  EXPECT_TRUE(sample->b);

  auto nulled = decode_sample(R"({"n":0,"o":null})");
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled->o, std::nullopt);
}

TEST(StrictDecoder, ArrayFrameSeesEveryElementAndItsClose) {
  std::vector<std::uint64_t> numbers;
  std::size_t closes = 0;
  // The first callback takes scalars, the empty second one would open nested values, and the third
  // runs at the closing bracket, where its result can still refuse the array.
  ArrayFrame array(
      [&](Scalar&& s) {
        if (s.kind != Scalar::Kind::UNSIGNED) return false;
        numbers.push_back(s.number);
        return true;
      },
      {}, [&] { return ++closes, numbers.size() == 3; });
  TopFrame top([&](bool is_object) -> Frame* { return is_object ? nullptr : &array; });
  EXPECT_TRUE(decode("[1,2,3]", top));
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(closes, 1u);

  // The callbacks append to the captured vector, so it must be emptied before each decode or the
  // size check at the close would count elements of the previous text.
  numbers.clear();
  EXPECT_FALSE(decode("[1,2]", top));       // the close check refuses
  numbers.clear();
  EXPECT_FALSE(decode("[1,[2],3]", top));   // nested values refused without an open callback
  numbers.clear();
  // The element -2 does not arrive as UNSIGNED, so the scalar callback returns false.
  EXPECT_FALSE(decode("[1,-2,3]", top));
}

TEST(StrictDecoder, RecordFrameResetReadsTheNextElement) {
  std::uint64_t n = 0;
  // The entry leaves out .required, and the refusal of {} at the end shows that a member is then
  // required.
  RecordFrame record({{.name = "n", .scalar = to_u64(n)}});
  std::uint64_t sum = 0;
  // Runs as each element opens, before its members are read, so n still holds the previous
  // element's value. For 1, 2, 4 it adds 0, 1 and 2, leaving sum at 3 and n at 4, hence sum + n
  // below.
  ArrayFrame array({}, [&](bool is_object) -> Frame* {
    if (!is_object) return nullptr;
    sum += n;
    // One record serves all elements, so what it noted about members seen must be dropped first.
    // Otherwise the second n would count as a repeat, and an empty element could pass on the
    // strength of the one before.
    record.reset();
    return &record;
  });
  TopFrame top([&](bool is_object) -> Frame* { return is_object ? nullptr : &array; });
  EXPECT_TRUE(decode(R"([{"n":1},{"n":2},{"n":4}])", top));
  EXPECT_EQ(sum + n, 7u);
  EXPECT_FALSE(decode(R"([{"n":1},{}])", top));  // the second element misses its member
}

TEST(Writer, QuoteEscapesOnlyWhatJsonRequires) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is no control character for JSON
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {" ", R"(" ")"},
  };
  for (const auto& row : rows) {
    // Traces the quoted form because there control characters such as NUL show up as readable
    // escapes.
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(quote(row.text), row.quoted);
  }
}

TEST(Writer, ObjectIsCompactAndSortedByBytes) {
  EXPECT_EQ(object({}), "{}");
  // Members are passed out of order on purpose: "code" must come out ahead of "status".
  EXPECT_EQ(object({{"status", std::string_view("complete")}, {"code", nullptr}}),
            R"({"code":null,"status":"complete"})");
  // Byte order: upper case sorts before lower case, shorter prefixes first.
  EXPECT_EQ(object({{"b", true}, {"a", false}, {"B", std::uint64_t{18446744073709551615u}}, {"aa", std::uint64_t{0}}}),
            R"({"B":18446744073709551615,"a":false,"aa":0,"b":true})");
  // Keys need the same escaping as string values.
  EXPECT_EQ(object({{"k\"", std::string_view("v\n")}}), R"({"k\"":"v\n"})");
}

TEST(Writer, WrittenTextDecodesBack) {
  // The strict decoder refuses a raw 0x01 byte, so this passes only if the writer escapes it; 0x7f
  // may travel unescaped.
  const std::string text = object({{"n", std::uint64_t{42}}, {"s", std::string_view("\x01\"\\\x7f")}});
  auto sample = decode_sample(text);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->n, 42u);
  EXPECT_EQ(sample->s, "\x01\"\\\x7f");
}

// Unlike the strict decoder, parse_value() accepts a repeated member and any kind of top-level
// value, yet it still refuses trailing content and invalid UTF-8.
TEST(LooseReader, ParsesOneValueKeepingTheLastRepeatedMember) {
  auto value = parse_value(R"( {"a":1,"a":2} )");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"], 2);
  EXPECT_TRUE(parse_value("[1,\"x\",null]"));
  EXPECT_TRUE(parse_value("-1.5e3"));

  // The last text has the explicit length 4 to keep the NUL and the x after it, so a parser that
  // took the NUL as the end would wrongly accept {}.
  for (const std::string& text :
       {std::string(), std::string(" "), std::string("{"), std::string("{} {}"), std::string("{}x"),
        std::string("nul"), std::string("\"\xff\""), std::string("{}\0x", 4)}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_value(text));
  }
}

}  // namespace
}  // namespace updates::json
