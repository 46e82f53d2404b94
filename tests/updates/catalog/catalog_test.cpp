
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/outcomes.h"
#include "support/support.h"
#include "updates/catalog/digests.h"
#include "updates/catalog/envelope.h"
#include "updates/catalog/minisign.h"
#include "updates/catalog/url.h"
#include "updates/catalog/versions.h"
#include "updates/json.h"

namespace updates {
namespace {

using testing_support::FailsWith;
using testing_support::TempDir;
using updates::Code;

const std::string kMinisign = "/usr/bin/minisign";

// ---- Versions ------------------------------------------------------------------------------------

TEST(CatalogVersion, AcceptsVersionTexts) {
  struct Row {
    std::string text;
    catalog::Version expected;
  };
  const std::vector<Row> rows = {
      {"1.5.0", {1, 5, 0, false, 0}},
      {"0.0.0", {0, 0, 0, false, 0}},
      {"10.20.30", {10, 20, 30, false, 0}},
      {"1.5.0-beta.0", {1, 5, 0, true, 0}},
      {"1.5.0-beta.2", {1, 5, 0, true, 2}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, false, 0}},
      {"0.18446744073709551615.18446744073709551615-beta.18446744073709551615",
       {0, 18446744073709551615ULL, 18446744073709551615ULL, true, 18446744073709551615ULL}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = catalog::version(row.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->major, row.expected.major);
    EXPECT_EQ(parsed->minor, row.expected.minor);
    EXPECT_EQ(parsed->patch, row.expected.patch);
    EXPECT_EQ(parsed->beta, row.expected.beta);
    EXPECT_EQ(parsed->beta_number, row.expected.beta_number);
  }
}

TEST(CatalogVersion, RefusesEverythingElse) {
  const std::vector<std::string> texts = {
      "", "1.5", "1.5.0.0", "01.5.0", "1.05.0", "1.5.00", "1.5.0 ", " 1.5.0", "v1.5.0", "+1.5.0", "-1.5.0",
      "1..0", "..", "1.5.", ".1.5", "1.5.0-rc.1", "1.5.0-beta", "1.5.0-beta.", "1.5.0-beta.01",
      "1.5.0-beta.1-beta.2", "1.5.0-beta.2a", "1.5.0-beta.-1", "1.5.0-beta.+1", "1.5.0-BETA.1", "1.5.0+build.1",
      "1.5.0-", "-beta.1", "1.5-beta.1.0", "1.5.0-beta.1 ", "18446744073709551616.0.0",
      "0.0.99999999999999999999", "1.5.0-beta.18446744073709551616", std::string("1.5.0\0", 6),
      "\xef\xbc\x91.5.0",  // full-width digit one
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto parsed = catalog::version(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed, FailsWith(Code::INVALID_VERSION));
    const auto order = catalog::version_order(text);
    ASSERT_FALSE(order.has_value());
    EXPECT_THAT(order, FailsWith(Code::INVALID_VERSION));
  }
}

TEST(CatalogVersion, OrdersBetasBeforeTheirRelease) {
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"0.9.6", "0.9.7"},
      {"1.5.0-beta.9", "1.5.0-beta.10"},
      {"1.5.0-beta.10", "1.5.0"},
      {"1.5.0", "1.5.1-beta.1"},
      {"1.5.0-beta.0", "1.5.0-beta.1"},
      {"1.9.0", "1.10.0"},
      {"0.9.9", "1.0.0-beta.0"},
      {"1.0.18446744073709551615", "1.1.0"},
      {"2.0.0-beta.18446744073709551615", "2.0.0"},
  };
  for (const auto& [lower, higher] : ascending) {
    SCOPED_TRACE(lower + " < " + higher);
    const auto a = catalog::version_order(lower);
    const auto b = catalog::version_order(higher);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_LT(*a, *b);
    EXPECT_FALSE(*b < *a);
  }
  EXPECT_EQ(catalog::version_order("1.5.0"), catalog::version_order("1.5.0"));
  EXPECT_EQ(catalog::version_order("1.5.0-beta.3"), (catalog::VersionOrder{1, 5, 0, 0, 3}));
  EXPECT_EQ(catalog::version_order("1.5.0"), (catalog::VersionOrder{1, 5, 0, 1, 0}));
}

// ---- Digests -------------------------------------------------------------------------------------

TEST(CatalogHash, GivesLowerCaseSha256Text) {
  EXPECT_EQ(catalog::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(catalog::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(catalog::hash(std::string("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  EXPECT_TRUE(catalog::is_digest_text(catalog::hash("")));
}

TEST(CatalogHash, RecognisesDigestTexts) {
  const std::string good = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Row {
    std::string text;
    bool expected;
  };
  const std::vector<Row> rows = {
      {good, true},
      {std::string(64, '0'), true},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", false},
      {good.substr(0, 63), false},
      {good + "0", false},
      {good.substr(0, 63) + "g", false},
      {good.substr(0, 63) + " ", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(catalog::is_digest_text(row.text), row.expected);
  }
}

// ---- Archive URLs --------------------------------------------------------------------------------

TEST(CatalogHttps, AcceptsPlainHttpsUrls) {
  struct Row {
    std::string text;
    std::string host;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"https://updates.example.com/release/update.zip", "updates.example.com", "/release/update.zip"},
      // Parsing normalises scheme and host, so capitals are harmless.
      {"HTTPS://Updates.Example.COM/a.zip", "updates.example.com", "/a.zip"},
      {"https://example.com:8443/a.zip?x=1", "example.com", "/a.zip"},
      {"https://192.168.0.1/a", "192.168.0.1", "/a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto url = catalog::https(row.text);
    ASSERT_TRUE(url.has_value()) << url.error().text();
    EXPECT_EQ(url->scheme, "https");
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(*url->host, row.host);
    EXPECT_EQ(url->path, row.path);
  }
}

TEST(CatalogHttps, RefusesUntrustedAndInvalidUrls) {
  struct Row {
    std::string text;
    std::string_view code;
  };
  const std::vector<Row> rows = {
      {"http://example.com/a.zip", "untrusted URL"},
      {"ftp://example.com/a.zip", "untrusted URL"},
      {"file:///tmp/a.zip", "untrusted URL"},
      {"https://user@example.com/a.zip", "untrusted URL"},
      {"https://user:secret@example.com/a.zip", "untrusted URL"},
      {"https://:secret@example.com/a.zip", "untrusted URL"},
      {"https://example.com/a.zip#part", "untrusted URL"},
      {"https://example.com/a.zip#", "untrusted URL"},  // an empty fragment is still a fragment
      {"", "invalid URL"},
      {"not a url", "invalid URL"},
      {"/relative/a.zip", "invalid URL"},
      {"example.com/a.zip", "invalid URL"},
      {"https://", "invalid URL"},
      {"https://exa mple.com/", "invalid URL"},
      {"https://example.com:99999/", "invalid URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto url = catalog::https(row.text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().text(), row.code);
  }
}

// ---- Signed envelope -----------------------------------------------------------------------------

// A minisign key pair made by the minisign tool itself, so every signature in these tests is one that
// the real tool wrote.
struct ToolKey {
  std::string public_text;  // the 56-character key line
  std::string secret_path;
};

ToolKey generate_key(const TempDir& dir, const std::string& name) {
  const auto result = testing_support::run(
      kMinisign, {"-G", "-W", "-p", dir / (name + ".pub"), "-s", dir / (name + ".key")});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string pub = testing_support::read_file(dir / (name + ".pub"));
  const std::size_t line = pub.find('\n');
  return {pub.substr(line + 1, 56), dir / (name + ".key")};
}

std::string tool_sign(const TempDir& dir, const ToolKey& key, std::string_view data, bool legacy = false) {
  const std::string file = dir / "signed-data";
  testing_support::write_file(file, data);
  std::vector<std::string> arguments = {"-S", "-s", key.secret_path, "-m", file, "-x", file + ".minisig"};
  if (legacy) arguments.push_back("-l");
  const auto result = testing_support::run(kMinisign, arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  return testing_support::read_file(file + ".minisig");
}

std::string envelope(std::string_view payload, std::string_view signature) {
  return "{\"payload\":" + json::quote(payload) + ",\"signature\":" + json::quote(signature) + "}";
}

class VerifyPayload : public testing::Test {
 protected:
  void SetUp() override {
    key_ = generate_key(dir_, "a");
    other_ = generate_key(dir_, "b");
    signature_ = tool_sign(dir_, key_, kPayload);
    document_ = envelope(kPayload, signature_);
  }

  // Verifies with the test key and the largest envelope size.
  Result<std::string> verify(std::string_view document) {
    return catalog::verify_payload(document, key_.public_text, 16 * 1024 * 1024);
  }

  static constexpr std::string_view kPayload = "{\"product\":\"x\",\n  \"files\": [\"a\\u00e9\", 1]}";
  TempDir dir_;
  ToolKey key_;
  ToolKey other_;
  std::string signature_;
  std::string document_;
};

TEST_F(VerifyPayload, ReturnsThePayloadOfAToolSignedEnvelope) {
  const auto payload = verify(document_);
  ASSERT_TRUE(payload.has_value()) << payload.error().text();
  EXPECT_EQ(*payload, kPayload);
}

TEST_F(VerifyPayload, LimitsTheDocumentSize) {
  const auto exact = catalog::verify_payload(document_, key_.public_text, document_.size());
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(*exact, kPayload);

  const auto over = catalog::verify_payload(document_, key_.public_text, document_.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over, FailsWith(Code::SIGNED_DOCUMENT_TOO_LARGE));

  // Size is checked before anything is parsed.
  const auto junk = catalog::verify_payload("not json", key_.public_text, 3);
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk, FailsWith(Code::SIGNED_DOCUMENT_TOO_LARGE));
}

// Every step of the check, in order: each row breaks one step and shows that the earlier steps
// passed and the later ones were not reached.
TEST_F(VerifyPayload, EachStepGivesItsOwnText) {
  const std::string p = json::quote(kPayload);
  const std::string s = json::quote(signature_);
  struct Row {
    std::string name;
    std::string document;
    std::string_view code;  // empty: verifies
  };
  const std::vector<Row> rows = {
      {"compact", document_, ""},
      {"signature first", "{\"signature\":" + s + ",\"payload\":" + p + "}", ""},
      {"white space everywhere", " \t\r\n{ \"payload\" :\n" + p + " ,\t\"signature\"\r: " + s + " }\n", ""},
      {"line feed and spaces after", document_ + "\n   ", ""},

      {"empty document", "", "invalid envelope"},
      {"only white space", " \n", "invalid envelope"},
      {"character after", document_ + "x", "invalid envelope"},
      {"line feed then character after", document_ + "\n x", "invalid envelope"},
      {"second value after", document_ + "{}", "invalid envelope"},
      {"byte order mark", "\xef\xbb\xbf" + document_, "invalid envelope"},
      {"unterminated", document_.substr(0, document_.size() - 1), "invalid envelope"},
      {"trailing comma", "{\"payload\":" + p + ",\"signature\":" + s + ",}", "invalid envelope"},
      {"single quotes", "{'payload':" + p + ",'signature':" + s + "}", "invalid envelope"},
      {"bad nested value", "{\"payload\":" + p + ",\"signature\":" + s + ",\"x\":[1,]}", "invalid envelope"},
      {"bad escape", "{\"payload\":\"\\x\",\"signature\":" + s + "}", "invalid envelope"},
      {"lone surrogate", "{\"payload\":\"\\ud800\",\"signature\":" + s + "}", "invalid envelope"},
      {"malformed UTF-8", "{\"payload\":\"\xc0\xaf\",\"signature\":" + s + "}", "invalid envelope"},
      {"raw control character", "{\"payload\":\"a\tb\",\"signature\":" + s + "}", "invalid envelope"},
      {"leading zero number", "{\"payload\":01,\"signature\":" + s + "}", "invalid envelope"},
      {"comment", "/* */" + document_, "invalid envelope"},

      {"array", "[" + p + "," + s + "]", "invalid object"},
      {"string", p, "invalid object"},
      {"number", "1e400", "invalid object"},
      {"null", " null ", "invalid object"},

      {"empty object", "{}", "unexpected fields"},
      {"only payload", "{\"payload\":" + p + "}", "unexpected fields"},
      {"only signature repeated", "{\"signature\":" + s + ",\"signature\":" + s + "}", "unexpected fields"},
      {"third member", "{\"payload\":" + p + ",\"signature\":" + s + ",\"extra\":1}", "unexpected fields"},
      {"wrong name", "{\"payload\":" + p + ",\"Signature\":" + s + "}", "unexpected fields"},
      {"long name", "{\"payload\":" + p + ",\"signatureX\":" + s + "}", "unexpected fields"},
      {"names checked before types", "{\"payload\":{},\"extra\":[]}", "unexpected fields"},

      {"payload object", "{\"payload\":{\"a\":[1,2]},\"signature\":" + s + "}", "missing text"},
      {"payload null", "{\"payload\":null,\"signature\":\"not looked at\"}", "missing text"},
      {"signature array", "{\"payload\":" + p + ",\"signature\":[" + s + "]}", "missing text"},
      {"signature number", "{\"payload\":" + p + ",\"signature\":-0.5e+3}", "missing text"},

      {"signature garbage", "{\"payload\":" + p + ",\"signature\":\"garbage\"}", "invalid signature"},
      {"payload changed", envelope(std::string(kPayload) + " ", signature_), "invalid signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = verify(row.document);
    if (row.code.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, kPayload);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), row.code);
    }
  }
}

// The envelope reader is a hand-written JSON reader; whatever sits in a member it skips, its verdict
// on the whole text must agree with a general JSON parser (a valid text here has three members).
TEST(VerifyPayloadGrammar, AgreesWithAGeneralParser) {
  const std::vector<std::string> values = {
      "0", "-0", "01", "-", "1.", ".5", "1.5e", "1e+", "1E-7", "-1.25e10", "+1", "0x1", "Infinity", "NaN",
      "true", "tru", "nulll", "True", "[]", "[1,]", "[,1]", "[1 2]", "{\"a\"}", "{\"a\":}", "{a:1}",
      "{\"a\":1,\"a\":2}", "[{\"a\":[{}, [] ,{\"b\":null}]}]", "{\"a\":1 \"b\":2}", "[\"a\"\"b\"]",
      "\"\\u12\"", "\"\\uD834\\uDD1E\"", "\"\\uDD1E\"", "\"\\uD834\"", "\"\\uD834\\u0041\"", "\"\\'\"",
      "\"\\U0041\"", "\"\x7f\"", "\"\x1f\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\"", "\"\xc3\"", "\"\xff\"", "\"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"",
      std::string(10000, '[') + std::string(10000, ']'), std::string(10000, '[') + std::string(9999, ']'),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    const std::string document = "{\"payload\":\"p\",\"signature\":\"s\",\"x\":" + value + "}";
    const auto result = catalog::verify_payload(document, "", 1 << 20);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, FailsWith(nlohmann::json::accept(document) ? Code::UNEXPECTED_FIELDS : Code::INVALID_ENVELOPE));
  }
}

// When a name repeats, its last value counts and the members are counted after that.
TEST_F(VerifyPayload, RepeatedMemberKeepsItsLastValue) {
  const std::string p = json::quote(kPayload);
  const std::string s = json::quote(signature_);
  struct Row {
    std::string name;
    std::string document;
    std::string_view code;
  };
  const std::vector<Row> rows = {
      {"other payload first", "{\"payload\":\"other\",\"payload\":" + p + ",\"signature\":" + s + "}", ""},
      {"object payload first", "{\"payload\":{\"a\":1},\"signature\":" + s + ",\"payload\":" + p + "}", ""},
      {"garbage signature first", "{\"signature\":\"x\",\"payload\":" + p + ",\"signature\":" + s + "}", ""},
      {"other payload last", "{\"payload\":" + p + ",\"payload\":\"other\",\"signature\":" + s + "}",
       "invalid signature"},
      {"object payload last", "{\"payload\":" + p + ",\"signature\":" + s + ",\"payload\":{}}", "missing text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = verify(row.document);
    if (row.code.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, kPayload);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), row.code);
    }
  }
}

// The signed bytes are the payload after JSON unescaping, however the envelope spells them.
TEST_F(VerifyPayload, VerifiesTheUnescapedPayloadBytes) {
  const std::string payload = "{\"name\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"slash\":\"/\\\\\"}\n";
  const std::string signature = tool_sign(dir_, key_, payload);
  // \u escapes for every character, with a surrogate pair for the emoji and "\/" for the slash.
  const std::string spelled =
      "\"\\u007b\\u0022name\\u0022:\\u0022caf\\u00E9 \\ud83d\\ude00\\u0022,\\u0022slash\\u0022:"
      "\\u0022\\/\\\\\\\\\\u0022\\u007d\\n\"";
  const auto result = verify("{\"payload\":" + spelled + ",\"signature\":" + json::quote(signature) + "}");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, payload);
}

TEST_F(VerifyPayload, RefusesSignaturesThatDoNotProveThePayload) {
  std::string tampered_comment = signature_;
  const std::size_t comment = tampered_comment.find("\ntrusted comment: ") + 18;
  tampered_comment[comment] ^= 1;

  std::string tampered_signature = signature_;
  const std::size_t line2 = tampered_signature.find('\n') + 1;
  tampered_signature[line2 + 20] = tampered_signature[line2 + 20] == 'A' ? 'B' : 'A';

  struct Row {
    std::string name;
    std::string signature;
  };
  const std::vector<Row> rows = {
      {"legacy algorithm, right key, right text", tool_sign(dir_, key_, kPayload, /*legacy=*/true)},
      {"foreign key", tool_sign(dir_, other_, kPayload)},
      {"trusted comment changed", tampered_comment},
      {"signature bytes changed", tampered_signature},
      {"carriage returns", [&] {
         std::string crlf;
         for (char c : signature_) {
           if (c == '\n') crlf += '\r';
           crlf += c;
         }
         return crlf;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = verify(envelope(kPayload, row.signature));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, FailsWith(Code::INVALID_SIGNATURE));
  }
}

// The first line is a free comment: neither authenticated nor inspected.
TEST_F(VerifyPayload, IgnoresTheUntrustedComment) {
  const std::string rewritten = "anything" + signature_.substr(signature_.find('\n'));
  const auto result = verify(envelope(kPayload, rewritten));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, kPayload);
}

// A key with the right identifier but other key bytes: the identifiers match, the signature does not.
TEST_F(VerifyPayload, RefusesAKeyThatOnlySharesTheIdentifier) {
  auto mine = minisign::decode_public_key(key_.public_text);
  const auto theirs = minisign::decode_public_key(other_.public_text);
  ASSERT_TRUE(mine && theirs);
  mine->key = theirs->key;
  const auto result = catalog::verify_payload(document_, minisign::encode_public_key(*mine), 1 << 20);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result, FailsWith(Code::INVALID_SIGNATURE));
}

TEST_F(VerifyPayload, RefusesAnUndecodableKey) {
  std::string ed_key = key_.public_text;  // a key text starts "RW" (base64 of "Ed"); "RU" makes it "ED"
  ed_key[1] = 'U';
  const std::vector<std::string> keys = {"", "abc", key_.public_text.substr(1), key_.public_text + "A",
                                         "*" + key_.public_text.substr(1), ed_key};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const auto result = catalog::verify_payload(document_, key, 1 << 20);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, FailsWith(Code::INVALID_KEY));
  }
  // The signature text is decoded before the key.
  const auto both = catalog::verify_payload(envelope(kPayload, "garbage"), "abc", 1 << 20);
  ASSERT_FALSE(both.has_value());
  EXPECT_THAT(both, FailsWith(Code::INVALID_SIGNATURE));
}

// A payload of a few megabytes full of escapes, as a real description is, round-trips exactly.
TEST_F(VerifyPayload, VerifiesALargePayload) {
  std::string payload = "[";
  for (int i = 0; i < 60000; ++i) {
    payload += "{\"path\":\"Contents/Resources/\\u00e9l\xc3\xa9ment-" + std::to_string(i) + "\",\"size\":12},\n";
  }
  payload += "{}]";
  const auto result = verify(envelope(payload, tool_sign(dir_, key_, payload)));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, payload);
}

}  // namespace
}  // namespace updates
