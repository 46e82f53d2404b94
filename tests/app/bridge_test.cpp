/*
 * Exercises both directions of the exchange between the window and its worker: JSON lines read
 * from a descriptor by read_projections, and the single intent line sent by write_intent. Feed
 * pushes bytes into a real pipe from a second thread while read_all drains it on the test's thread
 * and collects the values. The intent tests decode the line with the worker's own functions, so
 * both sides are held to one format. Constructing a Feed leaves SIGPIPE ignored for the rest of
 * the process.
 */
#include "app/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"
#include "updates/helper/worker_protocol.h"

namespace app {
namespace {

using End = ProjectionReading::End;

// The writing end of a pipe, fed from a thread in the given pieces so the reader sees them as separate
// reads where the timing allows; the end is closed after the last piece.
class Feed {
 public:
  explicit Feed(std::vector<std::string> pieces) {
    // The reader may stop early and close its end; the writer must then see an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // Writing needs its own thread: a pipe holds a limited amount, so a large input would block
    // the writer until somebody reads.
    writer_ = std::thread([this, pieces = std::move(pieces)] {
      for (const auto& piece : pieces) {
        std::string_view rest = piece;
        while (!rest.empty()) {
          ssize_t n = ::write(fds_[1], rest.data(), rest.size());
          // This leaves only the inner loop; later pieces fail at once in the same way, and the
          // thread still reaches the close of its end.
          if (n <= 0) break;  // the reader stopped early and closed its end
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Only a hint to the scheduler: the reader may still receive several pieces in one read,
        // so no test may depend on the split.
        if (pieces.size() > 1) std::this_thread::yield();
      }
      ::close(fds_[1]);
    });
  }
  explicit Feed(std::string bytes) : Feed(std::vector<std::string>{std::move(bytes)}) {}
  ~Feed() {
    // The order matters: closing the reading end first makes a blocked write fail, whereas joining
    // first could wait forever.
    close_reader();
    writer_.join();
  }
  int reader() const { return fds_[0]; }
  void close_reader() {
    // Storing -1 makes a second call do nothing. Both read_all and the destructor call this, and
    // closing the old number twice could hit a descriptor opened since.
    if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
  }

 private:
  // The writer thread uses only fds_[1] and close_reader changes only fds_[0], so the two threads
  // need no lock.
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

struct Read {
  ProjectionReading reading;
  std::vector<nlohmann::json> values;
};

Read read_all(Feed& feed) {
  Read read;
  read.reading = read_projections(feed.reader(), [&](nlohmann::json&& v) { read.values.push_back(std::move(v)); });
  feed.close_reader();  // a writer still blocked on a full pipe gets its error and ends
  return read;
}

// A projection line of exactly `size` bytes before its line ending.
std::string line_of(std::size_t size, std::string_view state = "verifying") {
  const std::string head = "{\"state\":\"" + std::string(state) + "\",\"x\":\"";
  // The 2 stands for the closing quote and brace. With "ready" the head is 22 bytes, so a size of
  // 4096 gets 4072 letters. A size below the head plus 2 would wrap around, which makes 28 the
  // smallest for "verifying".
  return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

TEST(ReadProjections, Table) {
  struct Row {
    std::string name;
    std::string bytes;
    End end;
    // How many values are handed on before reading ends, including those that precede a framing
    // error.
    std::size_t values;
    bool settled;
  };
  // The size rows pin the limit at 4,096 bytes, not counting an LF or CR LF. The NUL row passes
  // its length of 20 explicitly, because a plain literal would end at the NUL and lose the bytes
  // after it.
  const Row rows[] = {
      {"nothing", "", End::END_OF_OUTPUT, 0, false},
      {"settled line", "{\"state\":\"ready\"}\n", End::END_OF_OUTPUT, 1, true},
      {"CR LF", "{\"state\":\"complete\"}\r\n", End::END_OF_OUTPUT, 1, true},
      {"only one CR is removed, another is a blank", "{\"state\":\"complete\"}\r\r\n", End::END_OF_OUTPUT, 1, true},
      {"last line without LF", "{\"state\":\"verifying\"}\n{\"state\":\"failed\",\"code\":\"X\"}", End::END_OF_OUTPUT,
       2, true},
      {"transient last", "{\"state\":\"ready\"}\n{\"state\":\"verifying\"}\n", End::END_OF_OUTPUT, 2, false},
      {"blanks around the value", " \t{\"state\":\"cleaned\"} \t\n", End::END_OF_OUTPUT, 1, true},
      {"recovered", "{\"state\":\"recovered\"}\n", End::END_OF_OUTPUT, 1, true},
      {"recovery", "{\"state\":\"recovery\"}\n", End::END_OF_OUTPUT, 1, true},
      {"any JSON value is handed on", "1\n\"ready\"\n[]\nnull\n", End::END_OF_OUTPUT, 4, false},
      {"state in another case", "{\"state\":\"Ready\"}\n", End::END_OF_OUTPUT, 1, false},
      {"state not a string", "{\"state\":[\"ready\"]}\n", End::END_OF_OUTPUT, 1, false},
      {"status is not state", "{\"status\":\"complete\"}\n", End::END_OF_OUTPUT, 1, false},
      {"empty line", "\n", End::FRAMING_ERROR, 0, false},
      {"empty line after CR removal", "\r\n", End::FRAMING_ERROR, 0, false},
      {"blank line", " \n", End::FRAMING_ERROR, 0, false},
      {"not JSON", "ready\n", End::FRAMING_ERROR, 0, false},
      {"trailing bytes", "{\"state\":\"ready\"} x\n", End::FRAMING_ERROR, 0, false},
      {"two values", "{}{}\n", End::FRAMING_ERROR, 0, false},
      {"CR inside a line", "{\"state\":\"ready\"}\r{}\n", End::FRAMING_ERROR, 0, false},
      {"invalid UTF-8 in a string", "{\"state\":\"ready\",\"x\":\"\xff\"}\n", End::FRAMING_ERROR, 0, false},
      {"invalid UTF-8 after the value", "{\"state\":\"ready\"}\xc3\n", End::FRAMING_ERROR, 0, false},
      {"encoded surrogate", "{\"x\":\"\xed\xa0\x80\"}\n", End::FRAMING_ERROR, 0, false},
      {"NUL after the value", std::string("{\"state\":\"ready\"}\0x\n", 20), End::FRAMING_ERROR, 0, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"state\":\"ready\"}\n", End::FRAMING_ERROR, 0, false},
      {"reading stops at the framing error", "{\"state\":\"verifying\"}\n\n{\"state\":\"complete\"}\n",
       End::FRAMING_ERROR, 1, false},
      {"4,096 bytes", line_of(4096, "ready") + "\n", End::END_OF_OUTPUT, 1, true},
      {"4,096 bytes and CR LF", line_of(4096, "ready") + "\r\n", End::END_OF_OUTPUT, 1, true},
      {"4,096 bytes without LF", line_of(4096, "ready"), End::END_OF_OUTPUT, 1, true},
      {"4,097 bytes", line_of(4097, "ready") + "\n", End::FRAMING_ERROR, 0, false},
      {"4,097 bytes and CR LF", line_of(4097, "ready") + "\r\n", End::FRAMING_ERROR, 0, false},
      {"4,097 bytes without LF", line_of(4097, "ready"), End::FRAMING_ERROR, 0, false},
      // Without an LF there is no line ending, so a final CR counts as a byte of the line.
      {"4,096 bytes and a CR without LF", line_of(4096, "ready") + "\r", End::FRAMING_ERROR, 0, false},
      {"a megabyte without LF", std::string(1 << 20, ' '), End::FRAMING_ERROR, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Feed feed(row.bytes);
    Read read = read_all(feed);
    EXPECT_EQ(read.reading.end, row.end);
    EXPECT_EQ(read.values.size(), row.values);
    // After a framing error last_settled is not compared, so the false in those rows carries no
    // expectation.
    if (row.end == End::END_OF_OUTPUT) {
      EXPECT_EQ(read.reading.last_settled, row.settled);
    }
  }
}

TEST(ReadProjections, LinesCrossingBufferAndReadBoundaries) {
  // Many lines of varying lengths, far more than one buffer, and pieces cut at awkward places.
  std::string all;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 200; ++i) {
    // Lengths run from 40 to at most 4039, below the 4,096 limit: i = 41 gives 4017, and i = 42
    // wraps to 114.
    const std::string line = line_of(40 + (i * 97) % 4000);
    expected.push_back(line);
    all += line + (i % 3 == 0 ? "\r\n" : "\n");
  }
  // The lines before this one are all "verifying", so last_settled can be true only if this last
  // line is reached.
  all += "{\"state\":\"complete\"}\n";
  // Keeps the test meaningful if the buffer grows: an input that fits in a few buffers would cross
  // too few boundaries.
  ASSERT_GT(all.size(), 40 * kProjectionBuffer);

  std::vector<std::string> pieces;
  // `at` advances by the old cut before the next is computed. Cuts run 1, 8, 57, 400, 2801, 7319,
  // 2078 and so on; the + 1 keeps them above zero, so the loop ends, and substr shortens the last
  // piece.
  for (std::size_t at = 0, cut = 1; at < all.size(); at += cut, cut = cut * 7 % 12'289 + 1) {
    pieces.push_back(all.substr(at, cut));
  }
  Feed feed(pieces);
  Read read = read_all(feed);
  EXPECT_EQ(read.reading.end, End::END_OF_OUTPUT);
  EXPECT_TRUE(read.reading.last_settled);
  ASSERT_EQ(read.values.size(), expected.size() + 1);
  // Comparing whole values in order shows a byte lost or doubled where two reads meet, which the
  // count alone would miss.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read.values[i], nlohmann::json::parse(expected[i]));
  }
}

TEST(ReadProjections, ReadErrorIsAFramingError) {
  testing_support::TempDir dir;
  int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  std::size_t values = 0;
  auto reading = read_projections(directory, [&](nlohmann::json&&) { ++values; });
  ::close(directory);
  EXPECT_EQ(reading.end, End::FRAMING_ERROR);
  EXPECT_EQ(values, 0u);
}

TEST(IsSettled, ExactlyTheSixSettledStates) {
  for (const char* state : {"ready", "recovery", "failed", "cleaned", "complete", "recovered"}) {
    SCOPED_TRACE(state);
    EXPECT_TRUE(is_settled(nlohmann::json{{"state", state}}));
  }
  for (const char* state : {"verifying", "preparing", "installing", "", "ready ", "COMPLETE"}) {
    SCOPED_TRACE(state);
    EXPECT_FALSE(is_settled(nlohmann::json{{"state", state}}));
  }
  // read_projections hands on any JSON value, so is_settled must answer for values that are not
  // objects. The array holds the same two strings as a settled object but has no "state" member.
  EXPECT_FALSE(is_settled(nlohmann::json("ready")));
  EXPECT_FALSE(is_settled(nlohmann::json::array({"state", "ready"})));
  EXPECT_FALSE(is_settled(nlohmann::json::object()));
}

TEST(IntentLine, BothMembersSortedCompactWithLineFeed) {
  struct Row {
    std::string action;
    std::optional<std::string> selection;
    std::string line;
  };
  // A missing selection is written as null, not left out. In the last row the LF inside the text
  // is escaped, so the only raw LF is the one ending the line.
  const Row rows[] = {
      {"inspect", std::nullopt, "{\"action\":\"inspect\",\"selection\":null}\n"},
      {"install", "tok", "{\"action\":\"install\",\"selection\":\"tok\"}\n"},
      {"recover", "a\"b\\c\n\x1f", "{\"action\":\"recover\",\"selection\":\"a\\\"b\\\\c\\n\\u001f\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(intent_line(row.action, row.selection), row.line);
    // What the window writes is what the worker reads.
    auto intent = updates::helper::decode_intent(row.line);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->action, row.action);
    // An absent selection must come back as absent, not as an empty string.
    EXPECT_EQ(intent->selection, row.selection);
  }
}

TEST(IntentLine, WrittenOnceToTheWorkersInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // No second thread is needed: the line is far smaller than a pipe's capacity, so the write
  // returns before anything reads. Closing the writing end afterwards lets the reader see the end
  // of input.
  ASSERT_TRUE(write_intent(fds[1], "install", std::string("tok")));
  ::close(fds[1]);
  auto intent = updates::helper::read_intent(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action, "install");
  EXPECT_EQ(intent->selection, "tok");

  // A worker that has gone away: the write fails instead of ending the window process.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // With the default action the signal would end the test process before write could return its
  // error. The earlier handler is put back so that this test leaves the setting as it found it.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(write_intent(fds[1], "inspect", std::nullopt));
  ::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

}  // namespace
}  // namespace app
