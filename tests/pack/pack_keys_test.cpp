// Secret keys protected by a password: minisign's format both ways, the refusals, and where the release
// tool takes the password from.
#include "pack/keys.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pack/password.h"
#include "support/support.h"
#include "updates/catalog/minisign.h"

namespace {

using testing_support::ProcessResult;
using testing_support::TempDir;
using testing_support::exists;
using testing_support::read_file;
using testing_support::write_file;

const std::string kMinisign = "/usr/bin/minisign";

// scrypt's least cost: keys the tests make for themselves take milliseconds, not a second and a GiB.
// The cost minisign and the tool's keygen use is exercised by the round trips through minisign.
constexpr pack::KdfLimits kQuickLimits{32768, 16777216};

// The decoded file opens with three two-byte tags (signature, key derivation, checksum) and a
// 32-byte salt, so the cost fields start at byte 38.
constexpr std::size_t kOpslimitOffset = 2 + 2 + 2 + 32;
// The two cost fields take eight bytes each, which puts the key id at 38 + 16 = 54. After it come
// 8 bytes of id, 64 of secret key and 32 of checksum: 54 + 104 = 158, the size the tests demand.
constexpr std::size_t kKeyIdOffset = kOpslimitOffset + 16;

// Runs the release tool with no password file in its environment unless the test gives one.
ProcessResult pack_tool(const std::vector<std::string>& args, testing_support::RunOptions options = {}) {
  // A password file named in the developer's own environment would unlock keys that a test expects
  // to stay locked. The variable is unset unless the test sets it, so one name never lands in both
  // lists.
  bool sets_variable = false;
  for (const auto& [name, value] : options.set_environment) sets_variable |= name == pack::kPasswordFileVariable;
  if (!sets_variable) options.unset_environment.push_back(pack::kPasswordFileVariable);
  return testing_support::run(testing_support::bin_dir() + "/orvandelle-pack", args, options);
}

// The key line of a minisign key file.
std::string key_line(const std::string& file_text) {
  // With no line feed in the text, find gives npos and adding one wraps it to 0, so the whole text
  // counts as the key line. A missing final line feed is fine too, since substr then runs to the
  // end.
  auto start = file_text.find('\n') + 1;
  return file_text.substr(start, file_text.find('\n', start) - start);
}

std::string decoded_key(const std::string& file_text) {
  // Text that is not base64 comes back as an empty string. Callers that index into the result must
  // therefore check its size first.
  auto raw = updates::minisign::base64_decode(key_line(file_text));
  return raw.value_or("");
}

bool signature_verifies(const std::string& public_key, const std::string& data_path) {
  // Verifies with the updater's own code instead of the minisign program. Either decode may fail,
  // and the && chain then gives false before verify touches an empty result.
  auto key = updates::minisign::decode_public_key(public_key);
  auto signature = updates::minisign::decode_signature(read_file(data_path + ".minisig"));
  return key && signature && updates::minisign::verify(*signature, *key, read_file(data_path));
}

bool minisign_accepts(const std::string& public_key, const std::string& file) {
  // With no signature file named, minisign looks for FILE.minisig beside FILE. The exit status
  // alone carries its verdict.
  return testing_support::run(kMinisign, {"-V", "-q", "-P", public_key, "-m", file}).status == 0;
}

pack::PasswordPrompt password(std::string text) {
  // The lambda holds its own copy of the text, so the prompt may outlive the argument, and each
  // call makes a new secret from it.
  return [text] { return pack::Outcome<pack::Secret>(pack::secret_of(text)); };
}

// A protected key pair of the quick cost, written as KEY and KEY.pub below `dir`.
struct QuickKey {
  pack::SecretKey key;
  std::string secret_path;
  std::string public_key;
};

// On failure this records a test failure and returns an empty QuickKey, since gtest's ASSERT
// macros cannot be used in a function that returns a value. A caller can notice this by its empty
// public_key.
QuickKey quick_key(const TempDir& dir, const std::string& name, const std::string& password_text) {
  auto made = pack::keygen(pack::secret_of(password_text), kQuickLimits);
  EXPECT_TRUE(made) << made.error();
  if (!made) return {};
  write_file(dir / name, made->second.secret_text, 0600);
  write_file(dir / (name + ".pub"), made->second.public_text);
  return {made->first, dir / name, pack::public_key_text(made->first)};
}

// ---- minisign's format, both ways -------------------------------------------------------------------

// minisign makes a protected key at its own cost; the tool signs with it, unlocked from a password file.
TEST(PackProtectedKeys, MinisignKeysSignWithOurTool) {
  TempDir dir;
  // Minisign asks for a new password twice, so the input holds the same line two times.
  auto generated = testing_support::run(kMinisign, {"-G", "-p", dir / "m.pub", "-s", dir / "m.key"},
                                        {.input = "minisign words\nminisign words\n"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const std::string public_key = key_line(read_file(dir / "m.pub"));
  // Mode 0600 matters here: a password file that group or others can read draws a warning on
  // standard error, and the check below wants that stream empty.
  write_file(dir / "password", "minisign words\n", 0600);
  write_file(dir / "data", "release bytes\n");

  auto signed_here = pack_tool({"sign", "-s", dir / "m.key", "--password-file", dir / "password", dir / "data"});
  ASSERT_EQ(signed_here.status, 0) << signed_here.err;
  EXPECT_EQ(signed_here.err, "");
  EXPECT_TRUE(minisign_accepts(public_key, dir / "data"));
  EXPECT_TRUE(signature_verifies(public_key, dir / "data"));

  // The format fields the tool's own keygen writes are these same ones.
  const std::string raw = decoded_key(read_file(dir / "m.key"));
  // This has to stop the test on failure, because the copies below read up to byte 54 of the
  // string without looking at its size.
  ASSERT_EQ(raw.size(), 158u);
  EXPECT_EQ(raw.substr(0, 6), std::string("EdScB2", 6));
  pack::KdfLimits stored{};
  // The fields start at byte 38, which is not aligned for a 64-bit integer, so they are copied out
  // instead of being read through a cast pointer. Minisign stores them with the low byte first,
  // the host order on the little-endian machines this runs on.
  std::memcpy(&stored.opslimit, raw.data() + kOpslimitOffset, 8);
  std::memcpy(&stored.memlimit, raw.data() + kOpslimitOffset + 8, 8);
  EXPECT_EQ(stored.opslimit, pack::kMinisignLimits.opslimit);
  EXPECT_EQ(stored.memlimit, pack::kMinisignLimits.memlimit);
}

// The tool's keygen protects the key as minisign -G does; minisign signs with it and recreates its
// public key, taking the password from a pipe.
TEST(PackProtectedKeys, OurKeysSignWithMinisign) {
  TempDir dir;
  write_file(dir / "password", "our words\n", 0600);
  // The password comes from a file, so keygen neither needs a terminal nor asks for the password a
  // second time.
  auto made = pack_tool({"keygen", "-p", dir / "k.pub", "-s", dir / "k.key", "--password-file", dir / "password"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string public_key = key_line(read_file(dir / "k.pub"));
  // Standard output holds the bare public key and a line feed, without the comment line of the
  // .pub file, so a script can capture it directly.
  EXPECT_EQ(made.out, public_key + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "k.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string raw = decoded_key(read_file(dir / "k.key"));
  ASSERT_EQ(raw.size(), 158u);
  EXPECT_EQ(raw.substr(0, 6), std::string("EdScB2", 6));
  pack::KdfLimits stored{};
  std::memcpy(&stored.opslimit, raw.data() + kOpslimitOffset, 8);
  std::memcpy(&stored.memlimit, raw.data() + kOpslimitOffset + 8, 8);
  EXPECT_EQ(stored.opslimit, pack::kMinisignLimits.opslimit);
  EXPECT_EQ(stored.memlimit, pack::kMinisignLimits.memlimit);

  write_file(dir / "data", "release bytes\n");
  // Signing asks for the password once, unlike key generation, so one line of input is enough.
  auto signed_there = testing_support::run(kMinisign, {"-S", "-s", dir / "k.key", "-m", dir / "data"},
                                           {.input = "our words\n"});
  ASSERT_EQ(signed_there.status, 0) << signed_there.err;
  EXPECT_TRUE(signature_verifies(public_key, dir / "data"));
  EXPECT_TRUE(minisign_accepts(public_key, dir / "data"));

  // The key file and the data are the ones that just worked and only the password differs, so a
  // failure here can be put down to the password.
  auto wrong = testing_support::run(kMinisign, {"-S", "-s", dir / "k.key", "-m", dir / "data"},
                                    {.input = "other words\n"});
  EXPECT_NE(wrong.status, 0) << "minisign must find the checksum wrong under another password";
}

// Keys of the quick cost: minisign reads the cost from the file, so the format is the same; these also
// cover the recreated public key and the library's own round trip.
TEST(PackProtectedKeys, QuickKeysRoundTripThroughMinisignAndBack) {
  TempDir dir;
  const QuickKey ours = quick_key(dir, "q.key", "quick words");
  // quick_key reports its own failure but cannot end the test. An empty public key means that no
  // files were written, and nothing below could work.
  ASSERT_FALSE(ours.public_key.empty());

  auto recreated = testing_support::run(kMinisign, {"-R", "-s", ours.secret_path, "-p", dir / "re.pub"},
                                        {.input = "quick words\n"});
  ASSERT_EQ(recreated.status, 0) << recreated.err;
  // Just the key lines are compared, so the wording of the comment line that minisign puts into
  // its .pub file plays no part.
  EXPECT_EQ(key_line(read_file(dir / "re.pub")), ours.public_key);

  auto reread = pack::read_secret_key(read_file(ours.secret_path), password("quick words"));
  ASSERT_TRUE(reread) << reread.error();
  // The seed and the key id are the parts compared with the key in memory: the seed yields both
  // halves of the key pair, and the id ties signatures to it.
  EXPECT_EQ(std::memcmp(reread->seed, ours.key.seed, sizeof ours.key.seed), 0);
  EXPECT_EQ(std::memcmp(reread->key_id, ours.key.key_id, sizeof ours.key.key_id), 0);

  // Each protected file of the same key has its own salt, so nothing repeats between them.
  auto again = pack::key_files(ours.key, pack::secret_of("quick words"), kQuickLimits);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->secret_text, read_file(ours.secret_path));
  // A public key file has neither salt nor password in it, so writing it again for the same key
  // gives the same bytes.
  EXPECT_EQ(again->public_text, read_file(dir / "q.key.pub"));
}

// ---- Keys that cannot be unlocked ----------------------------------------------------------------------

TEST(PackProtectedKeys, KeysThatCannotBeUnlockedAreRefused) {
  TempDir dir;
  const QuickKey ours = quick_key(dir, "q.key", "right words");
  const std::string text = read_file(ours.secret_path);
  const std::string comment = text.substr(0, text.find('\n') + 1);
  const std::string raw = decoded_key(text);
  ASSERT_EQ(raw.size(), 158u);
  auto with = [&](std::size_t offset, char byte) {
    std::string changed = raw;
    changed[offset] = byte;
    return comment + updates::minisign::base64_encode(changed) + "\n";
  };
  auto flipped = [&](std::size_t offset) { return with(offset, static_cast<char>(raw[offset] ^ 0x01)); };
  struct Row {
    std::string name;
    std::string text;
    std::string password;
    std::string message;
    bool asks;  // whether the password is asked for before the refusal
  };
  const std::vector<Row> rows = {
      {"wrong password", text, "wrong words", "wrong password for this secret key", true},
      {"empty password", text, "", "wrong password for this secret key", true},
      {"password with a trailing space", text, "right words ", "wrong password for this secret key", true},
      {"key id altered", flipped(kKeyIdOffset), "right words", "wrong password", true},
      {"secret key altered", flipped(kKeyIdOffset + 8 + 5), "right words", "wrong password", true},
      {"checksum altered", flipped(157), "right words", "wrong password", true},
      {"salt altered", flipped(6 + 3), "right words", "wrong password", true},
      {"cost altered", flipped(kOpslimitOffset + 2), "right words", "wrong password", true},
      {"memory beyond anything minisign stores", with(kOpslimitOffset + 8 + 5, 0x7f), "right words",
       "more key derivation work", false},
      // 2^40 operations and more: hours of key derivation, were it started.
      {"operations beyond anything minisign stores", with(kOpslimitOffset + 5, 0x01), "right words",
       "more key derivation work", false},
      {"other checksum algorithm", with(4, 'X'), "right words", "unsupported checksum algorithm", false},
      {"other key derivation", with(3, 'x'), "right words", "unsupported key derivation", false},
      {"truncated by a byte",
       comment + updates::minisign::base64_encode(raw.substr(0, raw.size() - 1)) + "\n", "right words",
       "not a minisign secret key", false},
      {"truncated mid-line", text.substr(0, comment.size() + 100), "right words", "not a minisign secret key", false},
      {"comment line only", comment, "right words", "not a minisign secret key", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool asked = false;
    auto key = pack::read_secret_key(row.text, [&] {
      asked = true;
      // A key to be refused before its password is asked for gets none, so that without the refusal
      // the test fails at once instead of starting the derivation the refusal guards against.
      if (!row.asks) return pack::Outcome<pack::Secret>(std::unexpected(std::string("asked for a password")));
      return pack::Outcome<pack::Secret>(pack::secret_of(row.password));
    });
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find(row.message), std::string::npos) << key.error();
    EXPECT_EQ(asked, row.asks);
  }
  auto right = pack::read_secret_key(text, password("right words"));
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(pack::public_key_text(*right), ours.public_key);

  // No prompt at all: a protected key says so instead of being taken for a broken one.
  auto unprompted = pack::read_secret_key(text);
  ASSERT_FALSE(unprompted);
  EXPECT_NE(unprompted.error().find("protected by a password"), std::string::npos) << unprompted.error();
}

// Every signing command refuses a wrong password with the key file's name and writes nothing.
TEST(PackProtectedKeys, AWrongPasswordWritesNothing) {
  TempDir dir;
  const QuickKey ours = quick_key(dir, "q.key", "right words");
  write_file(dir / "wrong", "wrong words\n", 0600);
  write_file(dir / "data", "release bytes\n");
  write_file(dir / "description.json", "{}");
  const std::string bundle = dir / "Orvandelle.app";
  write_file(bundle + "/Contents/Resources/app.asar", "asar");
  write_file(bundle + "/Contents/Resources/core/orvandelle_core.node", "node");
  write_file(bundle + "/Contents/Resources/core/orvandelle-inference", "inference");
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> never_written;
  };
  const std::vector<Row> rows = {
      {{"sign", "-s", ours.secret_path, "--password-file", dir / "wrong", dir / "data"}, {dir / "data.minisig"}},
      {{"envelope", "--secret-key", ours.secret_path, "--password-file", dir / "wrong", "--archive", dir / "update.zip",
        "-o", dir / "update.json", dir / "description.json"},
       {dir / "update.json"}},
      {{"release", "--secret-key", ours.secret_path, "--password-file", dir / "wrong", "--release-id",
        "00000000-0000-4000-8000-000000000abc", "--version", "2.0.0", "--product-id",
        "0f4a7c2e-9b1d-4e63-8a5f-2d7c9e1b3a60", "--requirement", "r", bundle},
       {bundle + "/Contents/Resources/release-integrity.json",
        bundle + "/Contents/Resources/release-integrity.json.minisig"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    auto result = pack_tool(row.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orvandelle-pack: " + ours.secret_path +
                              ": wrong password for this secret key (or the key file is damaged)\n");
    for (const auto& path : row.never_written) EXPECT_FALSE(exists(path)) << path;
  }
}

// ---- Where the password comes from -------------------------------------------------------------------

TEST(PackPassword, ThePasswordFileGivesItsFirstLine) {
  TempDir dir;
  const QuickKey ours = quick_key(dir, "q.key", "right words");
  write_file(dir / "data", "release bytes\n");
  struct Row {
    std::string name;
    std::string content;
    bool unlocks;
  };
  // A line ends at the line feed, and a carriage return just before it is dropped as well. Blanks
  // are kept: "right words \n" gives a password one character too long. An empty first line is
  // taken as it is, and the search does not move on to the second line.
  const std::vector<Row> rows = {
      {"line feed", "right words\n", true},
      {"no final line feed", "right words", true},
      {"carriage return and line feed", "right words\r\n", true},
      {"further lines are not read", "right words\nsecond line\n", true},
      {"trailing space is part of it", "right words \n", false},
      {"leading space is part of it", " right words\n", false},
      {"first line empty", "\nright words\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "password", row.content, 0600);
    auto result = pack_tool({"sign", "-s", ours.secret_path, "--password-file", dir / "password", dir / "data"});
    EXPECT_EQ(result.status, row.unlocks ? 0 : 1) << result.err;
    EXPECT_EQ(exists(dir / "data.minisig"), row.unlocks);
    if (row.unlocks) {
      EXPECT_TRUE(signature_verifies(ours.public_key, dir / "data"));
    }
    // The signature of one row would satisfy or spoil the exists check of the next. Removing a
    // file that is not there is no error, which suits the rows that write none.
    std::filesystem::remove(dir / "data.minisig");
  }
}

TEST(PackPassword, AFileOthersCanReadIsWarnedAbout) {
  TempDir dir;
  const QuickKey ours = quick_key(dir, "q.key", "right words");
  write_file(dir / "data", "release bytes\n");
  struct Row {
    mode_t mode;
    bool warned;
  };
  const std::vector<Row> rows = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    std::filesystem::remove(dir / "password");
    write_file(dir / "password", "right words\n", row.mode);
    auto result =
        pack_tool({"sign", "--force", "-s", ours.secret_path, "--password-file", dir / "password", dir / "data"});
    EXPECT_EQ(result.status, 0) << result.err;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
    const std::string warning = "orvandelle-pack: warning: the password file " + (dir / "password") +
                                " can be read by group or others (mode " + mode + "); chmod 600 " +
                                (dir / "password") + "\n";
    EXPECT_EQ(result.err, row.warned ? warning : "");
  }
}

TEST(PackPassword, TheOptionWinsOverTheEnvironmentAndNeitherMeansNoPassword) {
  TempDir dir;
  const QuickKey ours = quick_key(dir, "q.key", "right words");
  write_file(dir / "data", "release bytes\n");
  write_file(dir / "right", "right words\n", 0600);
  write_file(dir / "wrong", "wrong words\n", 0600);
  const std::string variable = pack::kPasswordFileVariable;

  // Because the test sets the variable itself, pack_tool leaves it in place.
  auto from_environment = pack_tool({"sign", "-s", ours.secret_path, dir / "data"},
                                    {.set_environment = {{variable, dir / "right"}}});
  EXPECT_EQ(from_environment.status, 0) << from_environment.err;
  EXPECT_TRUE(signature_verifies(ours.public_key, dir / "data"));
  std::filesystem::remove(dir / "data.minisig");

  // The environment names a file with the wrong password, so success is possible only if the
  // option's file was the one read.
  auto option_wins = pack_tool({"sign", "-s", ours.secret_path, "--password-file", dir / "right", dir / "data"},
                               {.set_environment = {{variable, dir / "wrong"}}});
  EXPECT_EQ(option_wins.status, 0) << option_wins.err;
  std::filesystem::remove(dir / "data.minisig");

  // Standard input is not a terminal here and no file is named: a clear refusal, nothing written.
  auto none = pack_tool({"sign", "-s", ours.secret_path, dir / "data"}, {.input = "right words\n"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(ours.secret_path + ": a password is needed and standard input is not a terminal"),
            std::string::npos)
      << none.err;
  EXPECT_NE(none.err.find("--password-file"), std::string::npos) << none.err;
  EXPECT_FALSE(exists(dir / "data.minisig"));

  struct Row {
    std::string name;
    std::string file;
    std::string message;
  };
  // These two files sit on either side of the limit. At 1025 bytes the length is refused; at 1024
  // the password is accepted as input and then fails to unlock the key, so the message changes to
  // "wrong password".
  write_file(dir / "long", std::string(1025, 'x') + "\n", 0600);
  write_file(dir / "longest", std::string(1024, 'x') + "\n", 0600);
  std::filesystem::create_directory(dir / "folder");
  const std::vector<Row> rows = {
      {"missing", dir / "missing", "cannot open the password file " + (dir / "missing")},
      {"a directory", dir / "folder", "the password file " + (dir / "folder") + " is not a regular file"},
      {"longer than minisign's limit", dir / "long", "is longer than 1024 bytes"},
      // The longest password minisign takes is read whole (and is wrong here).
      {"the longest", dir / "longest", "wrong password"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = pack_tool({"sign", "-s", ours.secret_path, "--password-file", row.file, dir / "data"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_FALSE(exists(dir / "data.minisig"));
  }

  // A key without password needs none, whatever is named.
  auto plain = pack::keygen();
  ASSERT_TRUE(plain) << plain.error();
  write_file(dir / "plain.key", plain->second.secret_text, 0600);
  // The named password file does not exist, and the same option failed with "cannot open" for the
  // protected key above. Success shows that the file is not opened unless the key needs a
  // password.
  auto unprotected = pack_tool({"sign", "-s", dir / "plain.key", "--password-file", dir / "missing", dir / "data"});
  EXPECT_EQ(unprotected.status, 0) << unprotected.err;
}

TEST(PackPassword, KeygenNeedsAPasswordOrW) {
  TempDir dir;
  write_file(dir / "empty", "\n", 0600);
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  // The empty password file holds a lone line feed, so its first line is empty. Keygen refuses
  // that instead of making a key protected by nothing.
  const std::vector<Row> rows = {
      {"no password anywhere", {}, "a password is needed and standard input is not a terminal"},
      {"an empty password", {"--password-file", dir / "empty"}, "holds an empty password"},
      {"a missing file", {"--password-file", dir / "missing"}, "cannot open the password file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"keygen", "-p", dir / "k.pub", "-s", dir / "k.key"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto result = pack_tool(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("(-W makes a key without password)"), std::string::npos) << result.err;
    // Neither half may be left behind, because a later keygen to the same paths would refuse to
    // replace it. The -W run below uses these paths and relies on that.
    EXPECT_FALSE(exists(dir / "k.key"));
    EXPECT_FALSE(exists(dir / "k.pub"));
  }

  // -W: the key in the clear, as minisign -G -W writes it, usable without any password.
  auto plain = pack_tool({"keygen", "-W", "-p", dir / "k.pub", "-s", dir / "k.key"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The two zero bytes stand where a protected key has "Sc". The explicit length is needed, as a
  // string built from the bare literal would end at the first zero byte.
  EXPECT_EQ(decoded_key(read_file(dir / "k.key")).substr(0, 6), std::string("Ed\0\0B2", 6));
  // No prompt is passed, so this succeeds only for a key that needs no password.
  auto key = pack::read_secret_key(read_file(dir / "k.key"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(pack::public_key_text(*key), key_line(read_file(dir / "k.pub")));
}

// ---- The terminal --------------------------------------------------------------------------------------

struct TerminalRun {
  // Stays -1 when no terminal could be opened, and is also -1 when a signal ended the program.
  int status = -1;
  std::string screen;  // everything the program showed on the terminal
};

// Reads the terminal's output into `screen` until `wanted` appears after `from` (true) or the program
// closed the terminal (false, and `screen` holds everything it showed).
bool read_until(int master, std::string& screen, std::size_t from, std::string_view wanted) {
  // The text is searched before each read and again from the same place, so a prompt split over
  // two reads, such as "Pass" and "word: ", is still found. An empty `wanted` skips the search and
  // reads until the terminal closes.
  while (wanted.empty() || screen.find(wanted, from) == std::string::npos) {
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // EIO once the program's side is closed
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Runs the release tool on a new terminal, answering each prompt in turn with its line once the prompt
// shows (the tool drops what was typed before it turned the echo off). No password file is named in
// its environment.
TerminalRun run_on_terminal(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& answers) {
  TerminalRun run;
  const std::string program = testing_support::bin_dir() + "/orvandelle-pack";
  // The pointers refer to strings owned by `program` and `args`, which outlive the fork. The cast
  // is needed because execve takes pointers to non-const characters.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Prepared before fork: the child only calls what is safe between fork and exec.
  const std::string hidden = std::string(pack::kPasswordFileVariable) + "=";
  std::vector<char*> envp;
  // Entries are kept as pointers into the current environment. The "=" at the end of the prefix
  // keeps a variable whose name merely begins with the same letters.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(hidden)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  // The child starts a session of its own and takes the program's side of the terminal as its
  // three standard streams. If exec fails it leaves through _exit with 127, so the test process's
  // exit handlers do not run a second time.
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  std::size_t from = 0;
  for (const auto& [prompt, line] : answers) {
    if (!read_until(master, run.screen, from, prompt)) {
      ADD_FAILURE() << "no prompt " << prompt << " in " << run.screen;
      // The loop ends but the function does not: the terminal must still be closed and the child
      // waited for, or it would stay behind as a zombie.
      break;
    }
    // Moves past everything shown so far, so that the next prompt has to be new text and an
    // earlier one cannot match again.
    from = run.screen.size();
    const std::string typed = line + "\n";
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }
  // Reads the rest of the output until the program exits. The read can end because the parent
  // closed its own copy of the program's side after the fork; while that copy stayed open, no end
  // would be reported.
  read_until(master, run.screen, from, "");
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its code, so a program that could not be started shows as 127, and a death
  // by signal as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(PackPassword, TheTerminalIsAskedWithoutEcho) {
  TempDir dir;
  const QuickKey ours = quick_key(dir, "q.key", "typed words");
  write_file(dir / "data", "release bytes\n");

  auto typed = run_on_terminal({"sign", "-s", ours.secret_path, dir / "data"}, {{"Password: ", "typed words"}});
  EXPECT_EQ(typed.status, 0) << typed.screen;
  // A terminal with echo on would copy the typed line to the screen, so its absence shows that the
  // echo was off before the answer was sent.
  EXPECT_EQ(typed.screen.find("typed words"), std::string::npos) << "the password was echoed: " << typed.screen;
  EXPECT_TRUE(signature_verifies(ours.public_key, dir / "data"));
  std::filesystem::remove(dir / "data.minisig");

  auto mistyped = run_on_terminal({"sign", "-s", ours.secret_path, dir / "data"}, {{"Password: ", "typo words"}});
  EXPECT_EQ(mistyped.status, 1);
  EXPECT_NE(mistyped.screen.find(ours.secret_path + ": wrong password"), std::string::npos) << mistyped.screen;
  EXPECT_FALSE(exists(dir / "data.minisig"));

  // keygen asks twice; two different answers make no key.
  auto differing = run_on_terminal({"keygen", "-p", dir / "k.pub", "-s", dir / "k.key"},
                                   {{"Password: ", "alpha-bravo"}, {"(one more time): ", "charlie-delta"}});
  // Both prompts were answered, since run_on_terminal would have reported a missing one. The
  // refusal therefore comes from comparing the two answers.
  EXPECT_EQ(differing.status, 1);
  EXPECT_NE(differing.screen.find("the passwords do not match"), std::string::npos) << differing.screen;
  EXPECT_FALSE(exists(dir / "k.key"));
  EXPECT_EQ(differing.screen.find("alpha-bravo"), std::string::npos) << differing.screen;
  EXPECT_EQ(differing.screen.find("charlie-delta"), std::string::npos) << differing.screen;
}

}  // namespace
