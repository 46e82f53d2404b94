// The built program's command line, worker output and outcome record, seen from outside the process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using testing_support::exists;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

std::string program() { return testing_support::bin_dir() + "/orvandelle-update"; }

// A failed run appends its diagnostic line under HOME: the test's own folder, never the user's. Every
// updater these tests start inherits it.
const TempDir g_home;
// Variables of one file are initialised in the order they are defined, so g_home exists by the
// time this line reads its path, and HOME is set before main starts any test. Moving this line
// above g_home would read an object that is not built yet.
[[maybe_unused]] const bool g_home_set = ::setenv("HOME", g_home.path().c_str(), 1) == 0;

// Counts the direct children only, hidden files included; "." and ".." are not reported by the
// iterator. A directory that does not exist throws, which fails the test.
std::size_t entries(const std::string& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

TEST(Entry, TwoOrMoreArgumentsEndWithStatusTwoAndNoOutput) {
  // The switch stands first, stands second, is paired with an empty argument, or is absent, so the
  // number of arguments alone must decide the outcome.
  const std::vector<std::string> rows[] = {
      {"--standalone-worker", "x"},
      {"--standalone-worker", ""},
      {"request.json", "--standalone-worker"},
      {"a", "b", "c"},
  };
  for (const auto& arguments : rows) {
    SCOPED_TRACE(arguments.front() + " " + arguments[1]);
    TempDir cwd;
    // The input is a request the worker would accept. If the program went on to serve it, the
    // answer would show up in result.out.
    auto result = run(program(), arguments, RunOptions{.input = "{\"action\":\"inspect\"}\n", .cwd = cwd.path()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(entries(cwd.path()), 0u);  // no outcome record either
  }
}

TEST(Entry, WorkerRefusesAnUnusableIntentWithOneFailedLine) {
  const std::string failed = "{\"code\":\"UPDATE_REQUEST_INVALID\",\"state\":\"failed\"}\n";
  struct Row {
    std::string name;
    // nullopt and "" are different cases: without a value the child reads the null device, while
    // "" is an input that is there but holds no bytes.
    std::optional<std::string> input;
  };
  // The long line is a valid request behind 32,768 blanks, which JSON allows, so nothing but its
  // length can be the reason for refusing it. The row with trailing bytes likewise starts with a
  // valid request.
  const Row rows[] = {
      {"standard input is the null device", std::nullopt},
      {"empty input", ""},
      {"empty line", "\n"},
      {"not JSON", "inspect\n"},
      {"trailing bytes", "{\"action\":\"inspect\"} x\n"},
      {"unknown member", "{\"action\":\"inspect\",\"extra\":1}\n"},
      {"line too long", std::string(32'768, ' ') + "{\"action\":\"inspect\"}\n"},
      {"unknown action", "{\"action\":\"update\"}\n"},
      {"action with a blank", "[\"inspect \"]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir cwd;
    auto result = run(program(), {"--standalone-worker"}, RunOptions{.input = row.input, .cwd = cwd.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, failed);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(entries(cwd.path()), 0u);
  }
}

TEST(Entry, WorkerEndsEveryRunWithASettledLastLine) {
  // Whatever the run finds on this machine, its output is lines, the last one settled or failed,
  // and the status agrees with it.
  auto result = run(program(), {"--standalone-worker"}, RunOptions{.input = "{\"action\":\"inspect\"}\n"});
  EXPECT_EQ(result.err, "");
  ASSERT_FALSE(result.out.empty());
  // Both assertions guard the arithmetic below, which needs a non-empty text that ends in a
  // newline.
  ASSERT_EQ(result.out.back(), '\n');
  // The search starts one before the final newline. For "a\nb\n" (size 4) it starts at index 2,
  // finds the newline at 1 and yields "b\n". With a single line rfind returns npos, and npos + 1
  // wraps to 0, which takes the whole output.
  const std::string last = result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
  if (last.find("\"state\":\"failed\"") != std::string::npos) {
    EXPECT_EQ(result.status, 1) << result.out;
  } else {
    EXPECT_EQ(result.status, 0) << result.out;
  }
}

struct HelperRun {
  std::string argument;  // the request path handed over
  std::string cwd;
  std::string result;  // where the outcome record must appear
};

TEST(Entry, HelperWritesTheOutcomeNextToTheRequest) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "req").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "cwd").c_str(), 0700), 0);
  // None of these request files is ever created, so the rows fail alike and differ only in where
  // the record goes. A relative path counts from the child's working directory: "req/request.json"
  // started in dir gives dir/req/result.json.
  const HelperRun rows[] = {
      {dir / "req/request.json", dir / "cwd", dir / "req/result.json"},
      {"request.json", dir / "cwd", dir / "cwd/result.json"},
      {"req/request.json", dir.path(), dir / "req/result.json"},
      {"--standalone-worker ", dir / "cwd", dir / "cwd/result.json"},  // the switch with a blank is a path
      {"-standalone-worker", dir / "cwd", dir / "cwd/result.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argument);
    auto result = run(program(), {row.argument}, RunOptions{.cwd = row.cwd});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // Fatal, so that a missing record ends the test here and not in the read that follows.
    ASSERT_TRUE(exists(row.result));
    EXPECT_EQ(read_file(row.result), "{\"code\":\"UPDATE_REQUEST_INVALID\",\"status\":\"failed\"}");
    // Rows share their target, as three of them write cwd/result.json. A record left behind would
    // let the next row's check for existence pass without a new one.
    std::filesystem::remove(row.result);
  }
}

TEST(Entry, HelperWithTheRootAsPathWritesNothing) {
  // The file may already be on the machine for other reasons. In that case its presence after the
  // run says nothing, and the check below is skipped.
  const bool existed = exists("/result.json");
  TempDir cwd;
  auto result = run(program(), {"/"}, RunOptions{.cwd = cwd.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  if (!existed) {
    EXPECT_FALSE(exists("/result.json"));
  }
  EXPECT_EQ(entries(cwd.path()), 0u);
}

TEST(Entry, HelperOutcomeCarriesTheRunsCode) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string request;
    std::string record;
  };
  // The text ends in a comma because each row appends its own version and parentPid before closing
  // the object.
  const std::string members =
      R"("destination":"/Applications/Orvandelle.app","candidate":"/w/candidate.app","manifest":"/m.json",)"
      R"("currentVersion":"1.0.0",)";
  // The oversized request is complete, well-formed JSON followed by 32,768 blanks, so its size is
  // what gets it refused. The last row shows that the code in a record can also be a plain
  // message, not only an UPDATE_ name.
  const Row rows[] = {
      {"parentPid 0", "{" + members + R"("version":"1.1.0","parentPid":0})",
       R"({"code":"UPDATE_REQUEST_INVALID","status":"failed"})"},
      {"request too large", "{" + members + R"("version":"1.1.0","parentPid":1})" + std::string(32'768, ' '),
       R"({"code":"UPDATE_REQUEST_INVALID","status":"failed"})"},
      {"not a version", "{" + members + R"("version":"one","parentPid":1})",
       R"({"code":"invalid version","status":"failed"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "request.json", row.request);
    auto result = run(program(), {dir / "request.json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "result.json"), row.record);
  }
}

TEST(Entry, HelperReplacesAnOlderOutcomeWhole) {
  TempDir dir;
  // 200 bytes are longer than the 51-byte record, so writing over the old file without truncating
  // it would leave a tail of x behind and the comparison would fail.
  write_file(dir / "result.json", std::string(200, 'x'));
  auto result = run(program(), {dir / "request.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "result.json"), R"({"code":"UPDATE_REQUEST_INVALID","status":"failed"})");
}

TEST(Entry, HelperDoesNotFollowALinkPlantedAsTheOutcome) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "req").c_str(), 0700), 0);
  write_file(dir / "victim", "precious");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "req/result.json").c_str()), 0);

  auto result = run(program(), {dir / "req/request.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  // The link must still be there: the program may neither write through it nor swap it for a
  // regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "req/result.json"));

  // A dangling link is not followed into creating its target either.
  ASSERT_EQ(::symlink((dir / "created").c_str(), (dir / "req/result2").c_str()), 0);
  // A rename acts on the link itself, not on its target. The first link has to leave the name
  // result.json before the dangling one can take it.
  std::filesystem::rename(dir / "req/result.json", dir / "req/old-link");
  std::filesystem::rename(dir / "req/result2", dir / "req/result.json");
  result = run(program(), {dir / "req/request.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(dir / "created"));
}

TEST(Entry, HelperIsNotHeldByAPipePlantedAsTheOutcome) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "result.json").c_str(), 0600), 0);
  // Nothing reads the pipe: a blocking open would wait forever, and the test with it.
  auto result = run(program(), {dir / "request.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
}

TEST(Entry, HelperOutcomeThatCannotBeWrittenChangesNothingElse) {
  TempDir dir;
  // The parent directory does not exist, so there is no place for the record. The run still ends
  // with status 1, prints nothing and must not create the directory.
  auto result = run(program(), {dir / "missing-directory/request.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(exists(dir / "missing-directory"));
}

TEST(Entry, HelperOutcomeIsCreatedWithOrdinaryFileModes) {
  TempDir dir;
  // The child inherits the mask. With 0 no permission bits are removed, so the mode found below is
  // exactly the one the file was created with. The old mask is restored before the first fatal
  // assertion can leave the test.
  const mode_t previous = ::umask(0);
  auto result = run(program(), {dir / "request.json"});
  ::umask(previous);
  EXPECT_EQ(result.status, 1);
  struct stat st;
  // lstat reports on the name itself, so a symbolic link there would fail the regular-file check
  // instead of passing through its target.
  ASSERT_EQ(::lstat((dir / "result.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so they must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

}  // namespace
