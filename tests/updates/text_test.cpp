#include "updates/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace updates::text {
namespace {

// ---- UTF-8 ---------------------------------------------------------------------------------------

struct CodePointCase {
  const char* what;
  std::string bytes;
  long code_point;  // -1: not well-formed
};

const std::vector<CodePointCase>& code_point_cases() {
  static const std::vector<CodePointCase> cases = {
      {"smallest one-byte", std::string(1, '\0'), 0x0},
      {"largest one-byte", "\x7F", 0x7F},
      {"smallest two-byte", "\xC2\x80", 0x80},
      {"largest two-byte", "\xDF\xBF", 0x7FF},
      {"smallest three-byte", "\xE0\xA0\x80", 0x800},
      {"just below the surrogates", "\xED\x9F\xBF", 0xD7FF},
      {"just above the surrogates", "\xEE\x80\x80", 0xE000},
      {"largest three-byte", "\xEF\xBF\xBF", 0xFFFF},
      {"smallest four-byte", "\xF0\x90\x80\x80", 0x10000},
      {"largest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"stray continuation byte", "\x80", -1},
      {"last continuation byte alone", "\xBF", -1},
      {"overlong NUL", "\xC0\x80", -1},
      {"overlong two-byte", "\xC1\xBF", -1},
      {"overlong three-byte", "\xE0\x9F\xBF", -1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", -1},
      {"first surrogate", "\xED\xA0\x80", -1},
      {"last surrogate", "\xED\xBF\xBF", -1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1},
      {"lead byte F5", "\xF5\x80\x80\x80", -1},
      {"byte FF", "\xFF", -1},
      {"two-byte cut off", "\xC2", -1},
      {"three-byte cut off", "\xE2\x82", -1},
      {"four-byte cut off", "\xF0\x9F\x98", -1},
      {"continuation replaced by ASCII", "\xC2\x41", -1},
      {"second continuation replaced by a lead", "\xE2\x82\xC2\x80", -1},
  };
  return cases;
}

TEST(TextUtf8, DecodesEachBoundaryAndRefusesEveryIllFormedSequence) {
  for (const CodePointCase& c : code_point_cases()) {
    SCOPED_TRACE(c.what);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(c.bytes, i), c.code_point);
    // A refused sequence leaves the position where it was; a decoded one moves past all its bytes.
    EXPECT_EQ(i, c.code_point < 0 ? 0 : c.bytes.size());
    EXPECT_EQ(is_utf8(c.bytes), c.code_point >= 0);
    EXPECT_EQ(is_utf8("a" + c.bytes + "z"), c.code_point >= 0);
  }
}

TEST(TextUtf8, DecodesFromTheGivenPosition) {
  const std::string text = "ab\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::size_t i = 2;
  EXPECT_EQ(next_code_point(text, i), 0x20AC);
  EXPECT_EQ(i, 5u);
  EXPECT_EQ(next_code_point(text, i), 0x1F600);
  EXPECT_EQ(i, text.size());
  EXPECT_TRUE(is_utf8(""));
}

TEST(TextUtf8, LossyReplacesEachMaximalBrokenPrefixOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},
      {"\xFF", r},
      // A lead that can never start a sequence, then a stray continuation byte: two replacements.
      {"\xC0\x80", r + r},
      // E0 allows A0..BF next, ED only 80..9F, F4 only 80..8F: every byte counts alone.
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      // A cut-off sequence is one replacement, whether the text ends or another character follows.
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98" "A", r + "A"},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
  };
  for (const auto& [bytes, text] : rows) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(to_utf8_lossy(bytes), text);
  }
}

// The validator and the lossy conversion are two decoders; they must agree on what is well-formed: the
// conversion leaves well-formed text alone and never returns anything ill-formed. Every two- and
// three-byte string is tried, and four-byte ones around each boundary a continuation byte can cross.
TEST(TextUtf8, TheValidatorAndTheLossyConversionAgree) {
  const auto check = [](const std::string& bytes) {
    const std::string converted = to_utf8_lossy(bytes);
    if (!is_utf8(converted) || (is_utf8(bytes) && converted != bytes)) {
      ADD_FAILURE() << "disagree on " << testing::PrintToString(bytes);
      return false;
    }
    return true;
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      if (!check({static_cast<char>(a), static_cast<char>(b)})) return;
    }
  }
  for (int a = 0xC0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        if (!check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)})) return;
      }
    }
  }
  constexpr std::array<unsigned char, 8> kEdges = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (int a = 0xF0; a < 256; ++a) {
    for (unsigned char b : kEdges) {
      for (unsigned char c : kEdges) {
        for (unsigned char d : kEdges) {
          if (!check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)})) return;
        }
      }
    }
  }
}

// ---- Hexadecimal ---------------------------------------------------------------------------------

TEST(TextHex, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex({}), "");
  constexpr std::array<unsigned char, 6> kBytes = {0x00, 0x0F, 0xF0, 0xFF, 0xAB, 0x19};
  EXPECT_EQ(hex(kBytes), "000ff0ffab19");
}

TEST(TextHex, RecognisesDigitsOfEitherCaseOnly) {
  for (const char* text : {"", "0123456789", "abcdef", "ABCDEF", "00ffAA"}) {
    EXPECT_TRUE(is_hex(text)) << text;
  }
  for (const char* text : {"g", "0x1f", " 0", "0 ", "-1", "ab:cd", "\xC3\xA9"}) {
    EXPECT_FALSE(is_hex(text)) << text;
  }
}

// ---- Base64 --------------------------------------------------------------------------------------

TEST(TextBase64, EncodesAndDecodesStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= 4; ++length) {
    const std::string bytes = all.substr(0, all.size() - length);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

// Only the canonical text of a byte string decodes.
TEST(TextBase64, RefusesNonCanonicalText) {
  const std::vector<std::string> texts = {
      "Zg",        "Zg=",        "Zm9vY",     "Zh==",  // bits left over under padding
      "Zm9=",      "Z===",       "====",      "=Zg=",  "Zg==Zg==", "Zm9v====",
      "Zm9v\n",    " Zm9v",      "Zm 9v",     "Zm-v",  "Zm_v",     "Zm9v\r",  std::string("Zm9\0", 4),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace updates::text
