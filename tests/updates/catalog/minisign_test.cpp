
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/support.h"
#include "updates/catalog/minisign.h"
#include "updates/text.h"

namespace updates {
namespace {

using testing_support::TempDir;

const std::string kMinisign = "/usr/bin/minisign";

using text::hex;

template <std::size_t N>
std::string_view chars(const std::array<unsigned char, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

TEST(MinisignBlake2b, MatchesKnownDigests) {
  EXPECT_EQ(hex(minisign::blake2b_512("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(hex(minisign::blake2b_512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// ---- Texts written by the minisign tool ----------------------------------------------------------

// A key pair and a signed file, all made by the minisign tool.
class ToolFiles : public testing::Test {
 protected:
  void SetUp() override {
    const auto made = testing_support::run(kMinisign, {"-G", "-W", "-p", dir_ / "key.pub", "-s", dir_ / "key.sec"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pub = testing_support::read_file(dir_ / "key.pub");
    public_text_ = pub.substr(pub.find('\n') + 1, 56);
    signature_text_ = sign(kData);
  }

  std::string sign(std::string_view data, bool legacy = false) {
    testing_support::write_file(dir_ / "data", data);
    std::vector<std::string> arguments = {"-S", "-s", dir_ / "key.sec", "-m", dir_ / "data", "-t", "a\tb: c"};
    if (legacy) arguments.push_back("-l");
    const auto signed_ = testing_support::run(kMinisign, arguments);
    EXPECT_EQ(signed_.status, 0) << signed_.err;
    return testing_support::read_file(dir_ / "data.minisig");
  }

  static constexpr std::string_view kData = "release-integrity bytes\n";
  TempDir dir_;
  std::string public_text_;
  std::string signature_text_;
};

TEST_F(ToolFiles, DecodesAndReencodesTheToolsTexts) {
  const auto key = minisign::decode_public_key(public_text_);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(minisign::encode_public_key(*key), public_text_);

  const auto signature = minisign::decode_signature(signature_text_);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->algorithm, minisign::kPrehashed);
  EXPECT_EQ(signature->key_id, key->key_id);
  EXPECT_EQ(signature->trusted_comment, "a\tb: c");
  EXPECT_EQ(signature->untrusted_comment, signature_text_.substr(0, signature_text_.find('\n')));
  // Byte for byte what the tool wrote, final line feed included.
  EXPECT_EQ(minisign::encode_signature(*signature), signature_text_);
}

TEST_F(ToolFiles, VerifiesOnlyThePrehashedSignatureOfTheSameData) {
  const auto key = minisign::decode_public_key(public_text_);
  const auto signature = minisign::decode_signature(signature_text_);
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(minisign::verify(*signature, *key, kData));
  EXPECT_FALSE(minisign::verify(*signature, *key, "release-integrity bytes"));

  auto comment_changed = *signature;
  comment_changed.trusted_comment += " ";
  EXPECT_FALSE(minisign::verify(comment_changed, *key, kData));

  auto other_id = *key;
  other_id.key_id[0] ^= 1;
  EXPECT_FALSE(minisign::verify(*signature, other_id, kData));

  // The legacy form decodes, but it never verifies, even over the right data with the right key.
  const auto legacy = minisign::decode_signature(sign(kData, /*legacy=*/true));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->algorithm, minisign::kLegacy);
  EXPECT_FALSE(minisign::verify(*legacy, *key, kData));
}

TEST_F(ToolFiles, RefusesMalformedSignatureTexts) {
  const std::string& s = signature_text_;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < s.size();) {
    const std::size_t end = s.find('\n', start);
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
    return out;
  };
  auto with_line = [&](std::size_t index, std::string line) {
    auto copy = lines;
    copy[index] = std::move(line);
    return join(copy);
  };
  // Line 2 with another algorithm or byte count.
  auto signature_line = [&](std::string_view algorithm, std::size_t size) {
    std::string bytes = *minisign::base64_decode(lines[1]);
    bytes.replace(0, 2, algorithm);
    bytes.resize(size, '\0');
    return minisign::base64_encode(bytes);
  };
  const std::string global = *minisign::base64_decode(lines[3]);

  // Accepted variants first: the comment line is not inspected, the final line feed is optional.
  const std::vector<std::string> accepted = {s, join(lines), with_line(0, ""), with_line(0, "anything \r at all"),
                                             with_line(1, signature_line("Ed", 74))};
  for (const auto& text : accepted) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_TRUE(minisign::decode_signature(text).has_value());
  }

  struct Row {
    std::string name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"two final line feeds", s + "\n"},
      {"carriage returns", with_line(1, lines[1] + "\r") + "\r\n"},
      {"three lines", join({lines[0], lines[1], lines[2]})},
      {"five lines", join(lines) + "\nextra"},
      {"leading empty line", "\n" + s},
      {"signature line padded", with_line(1, lines[1] + " ")},
      {"signature line not base64", with_line(1, "!" + lines[1].substr(1))},
      {"signature 73 bytes", with_line(1, signature_line("ED", 73))},
      {"signature 75 bytes", with_line(1, signature_line("ED", 75))},
      {"algorithm EE", with_line(1, signature_line("EE", 74))},
      {"algorithm ed", with_line(1, signature_line("ed", 74))},
      {"trusted prefix without space", with_line(2, "trusted comment:" + lines[2].substr(17))},
      {"trusted prefix capitalised", with_line(2, "T" + lines[2].substr(1))},
      {"no trusted prefix", with_line(2, lines[2].substr(17))},
      {"global signature 63 bytes", with_line(3, minisign::base64_encode(global.substr(0, 63)))},
      {"global signature 65 bytes", with_line(3, minisign::base64_encode(global + "x"))},
      {"global signature empty", with_line(3, "")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(minisign::decode_signature(row.text), std::nullopt);
  }
}

TEST_F(ToolFiles, RefusesMalformedPublicKeys) {
  std::string bytes = *minisign::base64_decode(public_text_);
  bytes[1] = 'D';  // "ED" is a signature algorithm, never a key's
  struct Row {
    std::string name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"55 characters", public_text_.substr(1)},
      {"57 characters", public_text_ + "A"},
      {"43 bytes", minisign::base64_encode(bytes + "x")},
      {"algorithm ED", minisign::base64_encode(bytes)},
      {"bad character", "#" + public_text_.substr(1)},
      {"line feed", public_text_.substr(0, 55) + "\n"},
      {"whole key file", testing_support::read_file(dir_ / "key.pub")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(minisign::decode_public_key(row.text), std::nullopt);
  }
}

// ---- Texts written by our encoders, checked by the minisign tool ---------------------------------

// An Ed25519 key held by libcrypto that signs the way the release tool does.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    std::size_t length = public_key_.key.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), public_key_.key.data(), &length), 1);
    public_key_.key_id = {0x89, 0x02, 0xe9, 0xa1, 0xc5, 0x1a, 0x0a, 0x3a};
  }

  const minisign::PublicKey& public_key() const { return public_key_; }

  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const {
    minisign::Signature s;
    s.algorithm = legacy ? minisign::kLegacy : minisign::kPrehashed;
    s.key_id = public_key_.key_id;
    const auto digest = minisign::blake2b_512(data);
    s.signature = raw(legacy ? data : chars(digest));
    s.untrusted_comment = "untrusted comment: signature from the release tool";
    s.trusted_comment = trusted_comment;
    s.global_signature = raw(std::string(chars(s.signature)) + std::string(trusted_comment));
    return minisign::encode_signature(s);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };

  std::array<unsigned char, 64> raw(std::string_view message) const {
    std::array<unsigned char, 64> out{};
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    std::size_t length = out.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), out.data(), &length,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return out;
  }

  std::unique_ptr<EVP_PKEY, Free> key_;
  minisign::PublicKey public_key_;
};

TEST(MinisignInterop, ToolVerifiesOurSignatures) {
  TempDir dir;
  const Signer signer;
  const std::string key_text = minisign::encode_public_key(signer.public_key());
  ASSERT_EQ(key_text.size(), 56u);
  testing_support::write_file(dir / "key.pub", "untrusted comment: minisign public key\n" + key_text + "\n");

  const std::string data = "{\"version\":\"1.5.0\"}\n";
  const std::string comment = "timestamp:1700000000\tfile:description.json\thashed";
  testing_support::write_file(dir / "description.json", data);
  const std::string signature = signer.sign(data, comment);
  testing_support::write_file(dir / "description.json.minisig", signature);

  const auto by_file = testing_support::run(kMinisign, {"-V", "-p", dir / "key.pub", "-m", dir / "description.json"});
  EXPECT_EQ(by_file.status, 0) << by_file.err;
  EXPECT_NE(by_file.out.find(comment), std::string::npos) << by_file.out;
  const auto by_text = testing_support::run(kMinisign, {"-V", "-P", key_text, "-m", dir / "description.json"});
  EXPECT_EQ(by_text.status, 0) << by_text.err;

  // Our own check agrees with the tool.
  const auto decoded = minisign::decode_signature(signature);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(minisign::verify(*decoded, signer.public_key(), data));

  // And the tool refuses what it should: other data.
  testing_support::write_file(dir / "description.json", data + " ");
  const auto changed = testing_support::run(kMinisign, {"-V", "-P", key_text, "-m", dir / "description.json"});
  EXPECT_NE(changed.status, 0);
}

TEST(MinisignInterop, LegacySignaturesOfOursDecodeButNeverVerify) {
  const Signer signer;
  const auto legacy = minisign::decode_signature(signer.sign("data", "comment", /*legacy=*/true));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->algorithm, minisign::kLegacy);
  EXPECT_FALSE(minisign::verify(*legacy, signer.public_key(), "data"));
}

}  // namespace
}  // namespace updates
