
/*
 * Checks the update helper from its input to its log: decoding intents and requests, reading files
 * under a size limit, confirming a started process, printing projections, and recording failures.
 * Tables of rows drive most tests, and a refused row expects one exact error code, so a refusal
 * for the wrong reason fails too. Intent bytes go through a real pipe into read_intent, and the
 * helper runs work on real files in temporary directories. The log tests call the helper's main in
 * this process with a home directory of their own, then read back the result and log files.
 * Failing system calls are injected to see which one the log names as the cause.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/failing_call.h"
#include "support/outcomes.h"
#include "support/support.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/system.h"
#include "updates/helper/diagnostics.h"
#include "updates/helper/entry.h"
#include "updates/helper/ready_record.h"
#include "updates/helper/request.h"
#include "updates/helper/run.h"
#include "updates/helper/worker_protocol.h"
#include "updates/path.h"
#include "updates/standalone/run.h"
#include "updates/macos/replacement.h"
#include "updates/storage/bounded.h"
#include "updates/storage/directories.h"
#include "updates/storage/durable.h"
#include "updates/storage/lock.h"
#include "updates/storage/space.h"

namespace updates::helper {
namespace {

using testing_support::FailsWith;
using testing_support::outcome;
using testing_support::ScopedHome;
using testing_support::text;

using testing_support::TempDir;
using testing_support::write_file;

// ---- Intent ----------------------------------------------------------------------------------------

TEST(DecodeIntent, Table) {
  // Only accepted rows compare the selection. Its default of nullopt stands both for a selection
  // that is absent and for one given as null, because the decoder reports the two alike.
  struct Row {
    std::string line;
    std::optional<std::string> action;  // nullopt: refused
    std::optional<std::string> selection = std::nullopt;
  };
  // Rows with a NUL byte need an explicit length, as a plain literal would end at the NUL. The
  // refused one has 20 bytes of object, then NUL, x and a line feed, 23 in all; cut at the NUL it
  // would be the valid object and pass.
  const Row rows[] = {
      {"{\"action\":\"inspect\"}\n", "inspect"},
      {"{\"action\":\"inspect\"}", "inspect"},  // end of input instead of a line feed
      {"[\"inspect\"]\n", "inspect"},
      {"{\"selection\":null,\"action\":\"recover\"}\n", "recover"},
      {"{\"action\":\"install\",\"selection\":\"tok\"}\n", "install", "tok"},
      {"[\"install\",\"tok\"]\n", "install", "tok"},
      {"[\"install\",null]\n", "install"},
      {" \t\r\n{\"action\":\"inspect\"} \t\r\n", "inspect"},
      {"{\"action\":\"anything\"}\n", "anything"},  // the run refuses it, not the decoder
      {"{\"action\":\"\"}\n", ""},
      {"{\"action\":\"x\\u0000y\"}\n", std::string("x\0y", 3)},
      {"{\"action\":\"inspect\",\"extra\":1}\n", std::nullopt},
      {"{\"action\":\"inspect\",\"action\":\"install\"}\n", std::nullopt},
      {"{\"selection\":\"tok\"}\n", std::nullopt},
      {"{}\n", std::nullopt},
      {"[]\n", std::nullopt},
      {"[\"inspect\",null,1]\n", std::nullopt},
      {"[null]\n", std::nullopt},
      {"[\"inspect\",1]\n", std::nullopt},
      {"[[\"inspect\"]]\n", std::nullopt},
      {"{\"action\":1}\n", std::nullopt},
      {"{\"action\":null}\n", std::nullopt},
      {"{\"action\":[\"inspect\"]}\n", std::nullopt},
      {"{\"action\":\"inspect\",\"selection\":1}\n", std::nullopt},
      {"{\"action\":\"inspect\",\"selection\":false}\n", std::nullopt},
      {"{\"action\":\"inspect\"} x\n", std::nullopt},
      {"{\"action\":\"inspect\"}x", std::nullopt},
      {"{\"action\":\"inspect\"}\n{", std::nullopt},  // decoding sees only what read_intent read
      {"{\"action\":\"inspect\"}\v\n", std::nullopt},
      {std::string("{\"action\":\"inspect\"}\0x\n", 23), std::nullopt},
      {"\"inspect\"\n", std::nullopt},
      {"1\n", std::nullopt},
      {"true\n", std::nullopt},
      {"null\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"{\"action\":\"insp\xff\"}\n", std::nullopt},
      {"{\"action\":\"\xed\xa0\x80\"}\n", std::nullopt},
      {"\xEF\xBB\xBF{\"action\":\"inspect\"}\n", std::nullopt},
      {"{\"action\":\"inspect\"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto intent = decode_intent(row.line);
    // An empty optional means refused, while an empty string is an accepted action, so this tests
    // for presence and not for emptiness.
    if (!row.action) {
      EXPECT_THAT(intent, FailsWith(Code::REQUEST_INVALID));
      continue;
    }
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->action, *row.action);
    EXPECT_EQ(intent->selection, row.selection);
  }
}

// A line of exactly `size` bytes: an intent object padded with leading blanks, optionally ending in LF.
std::string line_of(std::size_t size, bool line_feed) {
  // This value is 20 bytes long, so size must be at least 20, or 21 with a line feed. Below that
  // the unsigned subtraction would wrap to a huge padding.
  const std::string value = "{\"action\":\"inspect\"}";
  // For 32,768 bytes with a line feed this gives 32,768 - 20 - 1 = 32,747 blanks. Leading blanks
  // are valid JSON whitespace, so the length alone can decide whether the line is refused.
  const std::size_t padding = size - value.size() - (line_feed ? 1 : 0);
  return std::string(padding, ' ') + value + (line_feed ? "\n" : "");
}

// A pipe with `bytes` written into it and the writing end closed (written from a thread, so more than a
// pipe's capacity works too).
class Pipe {
 public:
  // With close_writer false the writing end stays open until destruction, so a reader that waits
  // for end of input would block.
  explicit Pipe(std::string bytes, bool close_writer = true) {
    // The reader stops early; the writer then gets an error once the reading end is closed.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // The thread uses this object's descriptors through the captured pointer, so the object must
    // stay in place and outlive the thread; the destructor joins it. The bytes are moved into the
    // closure because the parameter is gone once the constructor returns.
    writer_ = std::thread([this, bytes = std::move(bytes), close_writer] {
      std::string_view rest = bytes;
      // A write to a pipe may take only part of the data, so the loop drops what was accepted and
      // goes on. An error ends it quietly, which is the normal end when the reader has gone.
      while (!rest.empty()) {
        ssize_t n = ::write(fds_[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // Closing gives the reader its end of input. Swapping in -1 keeps the destructor from
      // closing the same number again, by when it could belong to another file.
      if (close_writer) ::close(std::exchange(fds_[1], -1));
    });
  }
  // The order matters: closing the reading end first makes a writer blocked on a full pipe fail
  // and finish. Joining first could wait forever. After the join the thread no longer touches
  // fds_[1], so it can be examined here.
  ~Pipe() {
    ::close(fds_[0]);
    // The thread is no longer joinable if rest() has already joined it, and joining twice would
    // throw.
    if (writer_.joinable()) writer_.join();
    // Still open only when the pipe was built with close_writer false.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  // Everything the reader has not consumed yet (closes the reader's side only at destruction).
  std::string rest() {
    // Joining before reading means that the bytes still to be written must fit the pipe's free
    // capacity, or the writer never finishes. The pipe must also have been built with close_writer
    // true, since the loop below runs until end of input.
    writer_.join();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  // A value of -1 marks an end that is not open.
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST(ReadIntent, LineLengthBoundary) {
  // The size counts the whole line, including its line feed if there is one.
  struct Row {
    std::size_t size;
    bool line_feed;
    bool accepted;
  };
  const Row rows[] = {
      {kMaxIntentLine, true, true},       // 32,767 bytes of JSON and the line feed
      {kMaxIntentLine + 1, true, false},  // one byte more
      {kMaxIntentLine, false, true},      // no line feed: 32,768 bytes still pass
      {kMaxIntentLine + 1, false, false},
      {kMaxIntentLine + 100'000, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.size << (row.line_feed ? " with LF" : " without LF"));
    // The longest row is 132,868 bytes, more than a pipe holds by default on Linux, so its writer
    // is still blocked when read_intent gives up. The Pipe destructor then releases it.
    Pipe pipe(line_of(row.size, row.line_feed));
    auto intent = read_intent(pipe.reader());
    EXPECT_EQ(outcome(intent), row.accepted ? "ok" : "UPDATE_REQUEST_INVALID");
    // The decoder gets the same bytes without the reader in between. It must reach the same
    // verdict, which shows that it applies the length limit itself and does not rely on
    // read_intent for it.
    EXPECT_EQ(outcome(decode_intent(line_of(row.size, row.line_feed))), outcome(intent));
  }
}

TEST(ReadIntent, ReadsOnlyTheFirstLine) {
  // The second line is a valid intent too, so a reader that took the last line, or decoded the
  // whole input, would give a different result here.
  Pipe pipe("{\"action\":\"install\",\"selection\":\"a\"}\n{\"action\":\"recover\"}\ngarbage");
  auto intent = read_intent(pipe.reader());
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action, "install");
  EXPECT_EQ(intent->selection, "a");
  // Nothing after the first line feed was consumed.
  EXPECT_EQ(pipe.rest(), "{\"action\":\"recover\"}\ngarbage");
}

TEST(ReadIntent, ReturnsAtTheLineFeedWithoutWaitingForEndOfInput) {
  // The writing end stays open: reading must stop at the line feed rather than wait for more.
  Pipe pipe("{\"action\":\"inspect\"}\n", /*close_writer=*/false);
  // A reader that wanted more input would hang here instead of failing an expectation.
  auto intent = read_intent(pipe.reader());
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action, "inspect");
}

TEST(ReadIntent, UnreadableInputIsRefused) {
  // The writer closes without writing anything, so the first read already reports end of input.
  Pipe empty("");
  EXPECT_THAT(read_intent(empty.reader()), FailsWith(Code::REQUEST_INVALID));

  // A closed descriptor reads as empty, which is no intent either.
  int fds[2];
  // Opening a pipe and closing both ends yields a descriptor number that no longer refers to an
  // open file.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_THAT(read_intent(fds[0]), FailsWith(Code::REQUEST_INVALID));

  // A read error: a directory opened for reading.
  TempDir dir;
  // Opening a directory read-only succeeds, but read() on it fails, so the error arises while
  // reading and not while opening.
  int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  EXPECT_THAT(read_intent(directory), FailsWith(Code::REQUEST_INVALID));
  ::close(directory);
}

// ---- Projections -----------------------------------------------------------------------------------

TEST(ProjectionText, EveryPrintedShapeIsByteExact) {
  // Starts from a default projection with just the state set. The members left unset must not
  // appear in the printed text at all.
  auto make = [](std::string state) {
    Projection p;
    p.state = std::move(state);
    return p;
  };
  Projection ready = make("ready");
  ready.currentVersion = "1.0.0";
  ready.targetVersion = "1.1.0-beta.2";
  ready.selection = "tok\"en";
  Projection preparing = make("preparing");
  // Zero is a set value and has to be printed: being set, not being nonzero, decides whether a
  // member appears.
  preparing.bytes = 0;
  // The largest 64-bit value shows that the count is printed as an unsigned integer; a signed
  // conversion would print -1 and a double would lose digits.
  preparing.totalBytes = UINT64_MAX;
  Projection verifying = make("verifying");
  verifying.currentVersion = "1.1.0";
  verifying.targetVersion = "1.1.0";

  struct Row {
    Projection projection;
    std::string text;
  };
  const Row rows[] = {
      {ready, R"({"currentVersion":"1.0.0","selection":"tok\"en","state":"ready","targetVersion":"1.1.0-beta.2"})"},
      {preparing, R"({"bytes":0,"state":"preparing","totalBytes":18446744073709551615})"},
      {verifying, R"({"currentVersion":"1.1.0","state":"verifying","targetVersion":"1.1.0"})"},
      {make("installing"), R"({"state":"installing"})"},
      {Projection::failed("UPDATE_LOCK_FAILED"), R"({"code":"UPDATE_LOCK_FAILED","state":"failed"})"},
      {Projection::failed("invalid signature"), R"({"code":"invalid signature","state":"failed"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.projection.text(), row.text);
  }
}

// ---- Bounded reads ---------------------------------------------------------------------------------

TEST(Bounded, Table) {
  // The files sit on both sides of the 128-byte limit, and the other entries are kinds of path
  // that a plain open could follow, block on or misread.
  TempDir dir;
  write_file(dir / "128", std::string(128, 'a'));
  write_file(dir / "129", std::string(129, 'a'));
  write_file(dir / "empty", "");
  ASSERT_EQ(::symlink((dir / "128").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "secret", "x", 0000);

  struct Row {
    std::string path;
    std::uint64_t limit;
    std::string code;  // "ok" for success
    std::size_t size = 0;
  };
  // UINT64_MAX as a limit checks that allowing one byte more does not wrap to zero. The path with
  // a NUL in it must be refused as a whole: cut at the NUL it would name the real 128-byte file
  // and succeed.
  const Row rows[] = {
      {dir / "128", 128, "ok", 128},
      {dir / "129", 128, "UPDATE_REQUEST_INVALID"},
      {dir / "129", 129, "ok", 129},
      {dir / "129", UINT64_MAX, "ok", 129},
      {dir / "empty", 128, "ok", 0},
      {dir / "empty", 0, "ok", 0},
      {dir / "128", 0, "UPDATE_REQUEST_INVALID"},
      {dir / "link", 128, "UPDATE_REQUEST_INVALID"},
      {dir / "dangling", 128, "UPDATE_REQUEST_INVALID"},
      {dir / "directory", 128, "UPDATE_REQUEST_INVALID"},
      {dir / "missing", 128, "UPDATE_REQUEST_INVALID"},
      {dir / "128/x", 128, "UPDATE_REQUEST_INVALID"},
      {"", 128, "UPDATE_REQUEST_INVALID"},
      {(dir / "128") + std::string(1, '\0') + "x", 128, "UPDATE_REQUEST_INVALID"},
      {"/dev/zero", 128, "UPDATE_REQUEST_INVALID"},  // endless: stops after limit + 1 bytes
      // No writer: the non-blocking open returns at once and the pipe reads as empty.
      {dir / "fifo", 128, "ok", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto bytes = bounded(row.path, row.limit);
    EXPECT_EQ(outcome(bytes), row.code);
    if (bytes) {
      EXPECT_EQ(bytes->size(), row.size);
    }
  }

  // Permission bits do not stop root; only check the unreadable file where they apply.
  if (::geteuid() != 0) {
    EXPECT_THAT(bounded(dir / "secret", 128), FailsWith(Code::REQUEST_INVALID));
  }
}

// ---- Ready record ----------------------------------------------------------------------------------

TEST(ReadyRecord, ConfirmsOnlyTheStartedProcess) {
  // The pid is the process that was started, and text is the record's content as found on disk.
  struct Row {
    std::string text;
    platform::ProcessId pid;
    bool confirmed;
  };
  // The identifier has to be written as a plain integer literal. 4242.0 and 4.242e3 equal 4242 in
  // value and -0 equals 0, yet none of them confirms. A half-written record is simply not
  // confirmed and raises no error.
  const Row rows[] = {
      {R"({"pid":4242,"ready":true})", 4242, true},
      {" {\"ready\" : true, \"window\":[1], \"pid\":4242}\n", 4242, true},  // other members are ignored
      {R"({"pid":0,"ready":true})", 0, true},
      {R"({"pid":4242,"ready":true})", 4243, false},
      {R"({"pid":4242.0,"ready":true})", 4242, false},
      {R"({"pid":4.242e3,"ready":true})", 4242, false},
      {R"({"pid":-0,"ready":true})", 0, false},
      {R"({"pid":"4242","ready":true})", 4242, false},
      {R"({"pid":4242,"ready":1})", 4242, false},
      {R"({"pid":4242,"ready":"true"})", 4242, false},
      {R"({"pid":4242,"ready":false})", 4242, false},
      {R"({"pid":4242})", 4242, false},
      {R"({"ready":true})", 4242, false},
      {R"([4242,true])", 4242, false},
      {R"({"pid":4242,"rea)", 4242, false},  // half written
      {std::string(R"({"pid":4242,"ready":true})") + '\0', 4242, false},
      {"", 4242, false},
      // The largest unsigned literal must not match a negative identifier by wrapping around.
      {R"({"pid":18446744073709551615,"ready":true})", -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(confirms(row.text, row.pid), row.confirmed);
  }
}

// ---- Request ---------------------------------------------------------------------------------------

TEST(DecodeRequest, Table) {
  const std::string members =
      R"("destination":"/Applications/Orvandelle.app","candidate":"/Applications/.w/candidate.app",)"
      R"("manifest":"/tmp/m.json","currentVersion":"1.0.0","version":"1.1.0")";
  // Inserts the identifier as raw JSON text, so rows can also supply fractions, strings, null or
  // numbers out of range.
  auto with_pid = [&](std::string pid) { return "{" + members + ",\"parentPid\":" + pid + "}"; };
  // The array form carries the same values by position, with the parent's identifier last. The
  // prefix stays open so that each row can add its own ending.
  const std::string array_prefix =
      R"(["/Applications/Orvandelle.app","/Applications/.w/candidate.app","/tmp/m.json","1.0.0","1.1.0",)";

  struct Row {
    std::string text;
    std::optional<std::uint32_t> pid;  // nullopt: refused
  };
  // The identifier must fit 32 unsigned bits: 4294967295 is the largest accepted, and 4294967296
  // would become 0 if it were truncated.
  const Row rows[] = {
      {with_pid("1234"), 1234},
      {with_pid("0"), 0},  // refused by the run, not the decoder
      {with_pid("4294967295"), 4294967295u},
      {" \t\r\n" + with_pid("7") + " \r\n\t", 7},
      {R"({"parentPid":9,"version":"1.1.0","currentVersion":"1.0.0","manifest":"/m","candidate":"/c",)"
       R"("destination":"/d"})",
       9},
      {array_prefix + "42]", 42},
      {with_pid("4294967296"), std::nullopt},
      {with_pid("-1"), std::nullopt},
      {with_pid("-0"), std::nullopt},
      {with_pid("1.5"), std::nullopt},
      {with_pid("1.0"), std::nullopt},
      {with_pid("1e3"), std::nullopt},
      {with_pid("\"1\""), std::nullopt},
      {with_pid("null"), std::nullopt},
      {"{" + members + ",\"parentPid\":1,\"extra\":1}", std::nullopt},
      {"{" + members + ",\"parentPid\":1,\"parentPid\":1}", std::nullopt},
      {"{" + members + "}", std::nullopt},  // parentPid missing
      {R"({"destination":1,"candidate":"/c","manifest":"/m","currentVersion":"1","version":"1","parentPid":1})",
       std::nullopt},
      {R"({"destination":null,"candidate":"/c","manifest":"/m","currentVersion":"1","version":"1","parentPid":1})",
       std::nullopt},
      {array_prefix + "42,1]", std::nullopt},
      {array_prefix + "\"42\"]", std::nullopt},
      {R"(["/d","/c","/m","1.0.0","1.1.0"])", std::nullopt},
      {R"([42,"/d","/c","/m","1.0.0","1.1.0"])", std::nullopt},
      {"[]", std::nullopt},
      {with_pid("1") + "x", std::nullopt},
      {with_pid("1") + "\n{}", std::nullopt},
      {"\"" + members + "\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto request = decode_request(row.text);
    if (!row.pid) {
      ASSERT_FALSE(request);
      EXPECT_THAT(request, FailsWith(Code::REQUEST_INVALID));
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->parentPid, *row.pid);
  }

  // The table compares only the identifier. This checks the other members in the array form, where
  // two swapped positions would still decode without an error.
  auto request = decode_request(array_prefix + "42]");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->destination, "/Applications/Orvandelle.app");
  EXPECT_EQ(request->candidate, "/Applications/.w/candidate.app");
  EXPECT_EQ(request->manifest, "/tmp/m.json");
  EXPECT_EQ(request->currentVersion, "1.0.0");
  EXPECT_EQ(request->version, "1.1.0");
}

TEST(ParentDirectory, Table) {
  // An empty parent and no parent are different answers: a bare name such as request.json gives an
  // empty string, while the root and the empty path give nullopt.
  struct Row {
    std::string path;
    std::optional<std::string> parent;
  };
  // Runs of slashes count as one separator and a trailing slash is ignored, so "a//b" and "a/b/"
  // both give "a". The slash of the root itself is kept, as in "/request.json".
  const Row rows[] = {
      {"/tmp/req/request.json", "/tmp/req"},
      {"/request.json", "/"},
      {"request.json", ""},
      {"a/b", "a"},
      {"a//b", "a"},
      {"a/b/", "a"},
      {"//x", "/"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"--standalone-worker ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(updates::path::parent(row.path), row.parent);
  }
}

// ---- Helper run ------------------------------------------------------------------------------------

std::string request_text(std::string destination, std::string version, std::string pid = "4242") {
  // The values are inserted without JSON escaping, so they must not contain quotes or backslashes.
  // The pid goes in without quotes, which lets a caller pass "-1" or "0" as a number.
  return R"({"destination":")" + destination + R"(","candidate":"/w/candidate.app","manifest":"/m/update.json",)"
         R"("currentVersion":"1.0.0","version":")" + version + R"(","parentPid":)" + pid + "}";
}

TEST(HelperRun, RefusesTheRequestBeforeAnythingElse) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string text;
    std::string code;
  };
  const std::string valid = request_text("/Applications/Orvandelle.app", "1.1.0");
  // The seventh-member row drops the closing brace of the valid request and adds another member.
  // The too-large row pads the valid request with blanks to one byte over the limit; trailing
  // blanks are valid JSON, so only the size can be the reason for refusal.
  const Row rows[] = {
      {"relative destination", request_text("Orvandelle.app", "1.1.0"), "UPDATE_REQUEST_INVALID"},
      {"empty destination", request_text("", "1.1.0"), "UPDATE_REQUEST_INVALID"},
      {"relative candidate",
       R"({"destination":"/a","candidate":"c","manifest":"/m","currentVersion":"1.0.0","version":"1.1.0","parentPid":1})",
       "UPDATE_REQUEST_INVALID"},
      {"relative manifest",
       R"({"destination":"/a","candidate":"/c","manifest":"m","currentVersion":"1.0.0","version":"1.1.0","parentPid":1})",
       "UPDATE_REQUEST_INVALID"},
      {"parentPid 0", request_text("/a", "1.1.0", "0"), "UPDATE_REQUEST_INVALID"},
      {"parentPid -1", request_text("/a", "1.1.0", "-1"), "UPDATE_REQUEST_INVALID"},
      {"seventh member", valid.substr(0, valid.size() - 1) + ",\"x\":1}", "UPDATE_REQUEST_INVALID"},
      {"request too large", valid + std::string(kMaxRequestFile + 1 - valid.size(), ' '), "UPDATE_REQUEST_INVALID"},
      // The identity and the version are checked only once the request itself is sound.
      {"not a version", request_text("/a", "1.1"), "invalid version"},
      {"empty version", request_text("/a", ""), "invalid version"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "request.json", row.text);
    EXPECT_EQ(outcome(run(dir / "request.json", platform::real_waiting())), row.code);
  }
  // A request of exactly the limit is read (and then fails on its version, past the size check).
  write_file(dir / "request.json", request_text("/a", "x") + std::string(kMaxRequestFile - request_text("/a", "x").size(), ' '));
  EXPECT_EQ(outcome(run(dir / "request.json")), "invalid version");

  EXPECT_THAT(run(dir / "missing.json"), FailsWith(Code::REQUEST_INVALID));
  // The link points to the request written just above, whose version is "x". If run followed the
  // link it would answer "invalid version", so the code expected below proves that the link itself
  // is refused.
  ASSERT_EQ(::symlink((dir / "request.json").c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_THAT(run(dir / "link.json"), FailsWith(Code::REQUEST_INVALID));
}

// ---- The diagnostic log ----------------------------------------------------------------------------


// What a helper run leaves for the application: its exit status and "result.json".
struct HelperOutcome {
  int status;
  std::string result;
  friend bool operator==(const HelperOutcome&, const HelperOutcome&) = default;
};

// Calls the helper's main in this process, so changes to the environment made by the test apply to
// it. The request path must have a parent directory, because the result is looked for beside the
// request. A missing result file gives an empty string.
HelperOutcome run_helper_mode(const std::string& request) {
  // main takes an array of mutable char pointers, so the arguments live in local strings that
  // outlast the call.
  std::string program = "orvandelle-update";
  std::string argument = request;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const int status = helper::main(2, argv);
  const std::string result_file = *path::parent(request) + "/result.json";
  return {status, testing_support::exists(result_file) ? testing_support::read_file(result_file) : ""};
}

// Splits at line feeds without adding an empty last line: "a\nb\n" gives "a" and "b". A missing
// file gives no lines, the same as an empty one.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  if (!testing_support::exists(file)) return lines;
  const std::string content = testing_support::read_file(file);
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = content.find('\n', start);
    // For a last line without a line feed, end is npos and the count is far too large, but substr
    // stops at the end of the content. With "a\nb" the second round starts at 2 and yields "b".
    lines.push_back(content.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class DiagnosticLog : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  TempDir dir_;
  const std::string home_ = dir_ / "home";
  const std::string folder_ = home_ + "/.local/state/orvandelle-update";
  const std::string log_ = folder_ + "/orvandelle-update.log";
  const std::string missing_ = dir_ / "request/missing.json";
  // Only the request's directory is made, so a result can be written there although the request
  // file is missing. The home and log folders do not exist yet; the first logged failure has to
  // create them.
  void SetUp() override { std::filesystem::create_directories(dir_ / "request"); }
};

// One line per failed run, naming what the code alone cannot: the call that failed and its path.
TEST_F(DiagnosticLog, AFailedRunAppendsOneLine) {
  ScopedHome home(home_);
  const HelperOutcome outcome = run_helper_mode(missing_);
  EXPECT_EQ(outcome, (HelperOutcome{1, R"({"code":"UPDATE_REQUEST_INVALID","status":"failed"})"}));
  const auto lines = lines_of(log_);
  ASSERT_EQ(lines.size(), 1u);
  // Parsing first lets each member be checked by name. Dumping the parsed object again gives
  // compact text with sorted members, which is then compared with the raw line.
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["mode"], "helper");
  EXPECT_EQ(line["code"], "UPDATE_REQUEST_INVALID");
  EXPECT_EQ(line["call"], "open");
  EXPECT_EQ(line["path"], missing_);
  EXPECT_EQ(line["error"], std::strerror(ENOENT));
  EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << line["time"];
  // Compact, members in byte order, like every JSON text the updater writes.
  EXPECT_EQ(lines[0], line.dump());

  // A second failed run adds its own line; a successful part of a run adds none.
  (void)run_helper_mode(missing_);
  EXPECT_EQ(lines_of(log_).size(), 2u);
}

// The log never grows past its limit by more than a line: the line that would cross it starts a new
// file, and the old one is kept once.
TEST_F(DiagnosticLog, StartsAnewAtOneMebibyte) {
  ScopedHome home(home_);
  std::filesystem::create_directories(folder_);
  // The file holds kLogLimit - 9 bytes: the filler and one line feed. It is still under the limit,
  // but a log line is longer than 9 bytes and would cross it, so the next failure has to start a
  // new file.
  const std::string old_content = std::string(kLogLimit - 10, 'x') + "\n";
  testing_support::write_file(log_, old_content);
  // An older kept file already exists, so moving the full log aside must replace it and not fail
  // or add a third file.
  testing_support::write_file(log_ + ".1", "older still\n");
  (void)run_helper_mode(missing_);
  EXPECT_EQ(testing_support::read_file(log_ + ".1"), old_content);
  EXPECT_EQ(lines_of(log_).size(), 1u);

  // Below the limit, lines are appended to the same file.
  (void)run_helper_mode(missing_);
  EXPECT_EQ(lines_of(log_).size(), 2u);
  EXPECT_EQ(testing_support::read_file(log_ + ".1"), old_content);
}

// A log that cannot be written changes nothing the application or the user sees.
TEST_F(DiagnosticLog, AnUnwritableLogChangesNoOutcome) {
  // The outcome of a run whose log works is the reference for the runs below.
  HelperOutcome logged{};
  {
    ScopedHome home(home_);
    logged = run_helper_mode(missing_);
    // Without this check the comparison would prove nothing if logging had failed in the reference
    // run as well.
    ASSERT_EQ(lines_of(log_).size(), 1u);
  }
  const std::string blocked_home = dir_ / "blocked";
  // A regular file stands where a directory is needed, so the log folder cannot be created below
  // it.
  testing_support::write_file(blocked_home + "/.local/state", "a file where the folder would be\n");
  const std::string linked_home = dir_ / "linked";
  std::filesystem::create_directories(linked_home + "/.local/state/orvandelle-update");
  // The link's target does not exist, so opening the log through the link with creation allowed
  // would make the file appear. Its absence at the end shows that this did not happen.
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(),
                      (linked_home + "/.local/state/orvandelle-update/orvandelle-update.log").c_str()),
            0);
  // The four cases are a blocked folder, a linked log file, no home at all and a home that is not
  // an absolute path.
  const std::optional<std::string> homes[] = {blocked_home, linked_home, std::nullopt, "relative/home"};
  for (const auto& h : homes) {
    SCOPED_TRACE(h.value_or("HOME unset"));
    ScopedHome home(h);
    EXPECT_EQ(run_helper_mode(missing_), logged);
  }
  EXPECT_EQ(testing_support::read_file(blocked_home + "/.local/state"), "a file where the folder would be\n");
  EXPECT_FALSE(testing_support::exists(dir_ / "victim"));  // a planted link is never written through
}

TEST(DiagnosticLogLine, NamesTheCallOrLeavesItsMembersEmpty) {
  // The time is passed in, so the whole line can be compared byte for byte. The byte 0xFF is not
  // valid UTF-8 and comes out as the replacement character, EF BF BD, so an odd path still gives
  // valid JSON.
  EXPECT_EQ(failure_line("2026-12-14T18:40:05Z", "worker", Code::SYNC_FAILED,
                         platform::FailedCall{"full_sync", "/A/\xff.app", "Input/output error"}),
            R"({"call":"full_sync","code":"UPDATE_SYNC_FAILED","error":"Input/output error","mode":"worker",)"
            "\"path\":\"/A/\xEF\xBF\xBD.app\",\"time\":\"2026-12-14T18:40:05Z\"}\n");
  // Without a failed call the three members remain as empty strings, so each line has the same set
  // of members.
  EXPECT_EQ(failure_line("t", "helper", Code::BASE_UNSUPPORTED, std::nullopt),
            R"({"call":"","code":"UPDATE_BASE_UNSUPPORTED","error":"","mode":"helper","path":"","time":"t"})"
            "\n");
}

// The log names the call whose failure made the operation choose its code, wherever that call failed
// and whatever failed on the thread afterwards; a refusal that no failed call caused names none, even
// right after a call that failed (an expected "not found" among them).
TEST(DiagnosticLogCause, IsTheCallThatChoseTheCode) {
  TempDir dir;
  const std::string d = dir.path();
  write_file(d + "/file", "content");
  std::filesystem::create_directories(d + "/Applications/Orvandelle.app");
  using testing_support::FailingCall;
  using platform::Call;
  // The rule says which call to make fail and the call member says which one the cause must name.
  // They can differ: the missing small file only watches the status call, and the cause is the
  // real failure of open.
  struct Row {
    const char* what;
    FailingCall::Rule rule;
    std::function<Result<void>()> operation;
    Code code;
    const char* call;
    std::string path;
  };
  // Reduces results of different types to one type so that a single table can hold them. The
  // parameter is taken by value, so a lock or replacement that was obtained is released on return;
  // an error is passed on together with its cause.
  auto done = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The lambdas refer to d and done by reference and run within this test. An empty path skips the
  // path check, as for the work directory, whose name the table does not state.
  const std::vector<Row> rows = {
      {"a new file not created", {Call::OPEN, "/new", 1, EACCES},
       [&] { return storage::write_new_file(d + "/new", "x"); }, Code::WRITE_FAILED, "open", d + "/new"},
      {"a new file not synchronised", {Call::FULL_SYNC, "", 1, EIO},
       [&] { return storage::write_new_file(d + "/synced", "x"); }, Code::WRITE_FAILED, "full_sync", d + "/synced"},
      {"a directory not synchronised", {Call::FULL_SYNC, "", 1, EIO},
       [&] { return storage::sync_directory(d); }, Code::SYNC_FAILED, "full_sync", d},
      {"a held lock", {Call::LOCK, "", 1, EWOULDBLOCK},
       [&] { return done(storage::lock(d + "/lock")); }, Code::ALREADY_RUNNING, "lock", d + "/lock"},
      {"free space unknown", {Call::SPACE, "", 1, EIO},
       [&] { return storage::require_space(d, 1); }, Code::SPACE_CHECK_FAILED, "available_space", d},
      {"a small file unreadable", {Call::READ, "", 1, EIO},
       [&] { return done(storage::bounded(d + "/file", 100)); }, Code::REQUEST_INVALID, "read", d + "/file"},
      {"a missing small file", {Call::STATUS, "", FailingCall::kEvery, 0},
       [&] { return done(storage::bounded(d + "/missing", 100)); }, Code::REQUEST_INVALID, "open", d + "/missing"},
      {"a directory that cannot be looked at", {Call::STATUS, "/file", 1, EACCES},
       [&] { return storage::require_real_directory(d + "/file"); }, Code::DIRECTORY_UNAVAILABLE, "status",
       d + "/file"},
      {"a work directory not made", {Call::MAKE_DIRECTORY, "", 1, EROFS},
       [&] { return done(macos::Replacement::open(d + "/Applications/Orvandelle.app")); },
       Code::DIRECTORY_NOT_WRITABLE, "make_directory", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Result<void> result;
    {
      // An error of 0 stands for none: the call is only watched.
      std::optional<FailingCall::Rule> rule;
      if (row.rule.error != 0) rule = row.rule;
      // The injected failure ends with this block, so the checks that follow make ordinary calls.
      // The result is declared outside the block to survive it.
      FailingCall failing(rule);
      result = row.operation();
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.code);
    // Calls failing afterwards, as a flow's way out makes them, change nothing.
    EXPECT_FALSE(platform::exists(d + "/absent").value_or(true));
    // The cause is taken from the error value and not from the thread's latest failure, which by
    // now is the lookup of the absent file.
    const auto cause = cause_of(result.error());
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->call, row.call);
    if (!row.path.empty()) {
      EXPECT_EQ(cause->path, row.path);
    }
    EXPECT_FALSE(cause->error.empty());
    const auto line = nlohmann::json::parse(failure_line("t", "worker", result.error(), cause));
    EXPECT_EQ(line["call"], row.call);
  }

  // Refusals of the operations' own, right after a call that failed.
  EXPECT_FALSE(platform::exists(d + "/absent").value_or(true));
  // These refusals come from checks on values and not from a failed call: a relative path, a
  // regular file where a directory is required, and 7 bytes of content against a limit of 3.
  const Result<void> refusals[] = {
      done(macos::Replacement::open("relative/Orvandelle.app")),
      storage::require_real_directory(d + "/file"),
      done(storage::bounded(d + "/file", 3)),
  };
  for (const Result<void>& refused : refusals) {
    ASSERT_FALSE(refused);
    SCOPED_TRACE(refused.error().text());
    EXPECT_FALSE(cause_of(refused.error()));
  }
  // A callee's cause stays with the code a caller maps it to; a cause is no part of what a code is.
  const UpdateError read_failed = storage::bounded(d + "/missing", 3).error();
  const UpdateError mapped = caused(Code::JOURNAL_FAILED, read_failed);
  EXPECT_EQ(cause_of(mapped)->path, d + "/missing");
  // One side carries a cause and the other does not, yet they are equal, because comparing errors
  // looks at the code alone. Code that tests for a particular error therefore works whether or not
  // a call caused it.
  EXPECT_EQ(mapped, UpdateError(Code::JOURNAL_FAILED));
  EXPECT_EQ(read_failed, UpdateError(Code::REQUEST_INVALID));
}

// End to end: a refusal logged after expected "not found" answers names no call.
TEST_F(DiagnosticLog, ARefusalNoCallCausedNamesNone) {
  ScopedHome home(home_);
  // Falling back to true makes a failed lookup count as a failure here, so the file has to be
  // reported as absent and not merely as unknown.
  EXPECT_FALSE(platform::exists(dir_ / "absent").value_or(true));
  // The bare code carries no cause, so the logged call and path must be empty in spite of the
  // lookup just before.
  log_failure("helper", Code::BASE_UNSUPPORTED);
  const auto lines = lines_of(log_);
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["code"], "UPDATE_BASE_UNSUPPORTED");
  EXPECT_EQ(line["call"], "");
  EXPECT_EQ(line["path"], "");
}

// ---- Standalone run --------------------------------------------------------------------------------

TEST(StandaloneRun, OnlyTheThreeActionsStartARun) {
  // The decoder lets any string through as an action, so the run must match the name exactly:
  // differences in case, added blanks, a trailing line feed or a trailing NUL all refuse it. The
  // length of 8 keeps that NUL, without which the string would be the valid "inspect".
  const std::string refused[] = {"", "Inspect", "inspect ", " inspect", "inspec", "installs", "recover\n",
                                 std::string("inspect\0", 8), "verify"};
  for (const auto& action : refused) {
    SCOPED_TRACE(action);
    std::size_t emitted = 0;
    // Counting the projections shows that a refused action is turned away before any progress is
    // reported; the caller gets just the error.
    auto result = standalone::run(Intent{action, std::nullopt}, [&](const Projection&) { ++emitted; });
    EXPECT_THAT(result, FailsWith(Code::REQUEST_INVALID));
    EXPECT_EQ(emitted, 0u);
  }
}

}  // namespace
}  // namespace updates::helper
