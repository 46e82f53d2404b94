// The worker bridge against real child processes: small shell scripts stand in for the worker, so every
// way a worker can behave (or misbehave) is one row.
#include "app/window/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge.h"
#include "support/support.h"

namespace app {
namespace {

using testing_support::exists;
using testing_support::read_file;
using testing_support::ScopedHome;
using testing_support::TempDir;
using testing_support::write_file;

const nlohmann::json kFailed = {{"code", "UPDATE_HELPER_START_FAILED"}, {"state", "failed"}};

class WorkerBridge : public testing::Test {
 protected:
  void SetUp() override {
    // The window process ignores the broken-pipe signal; a worker that never reads its input must make
    // the intent write fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  // A worker: a shell script that first saves its arguments and its whole input, then runs `body`.
  std::string worker(const std::string& body) {
    const std::string path = dir / "worker";
    write_file(path,
               "#!/bin/sh\nprintf '%s' \"$*\" > '" + (dir / "arguments") + "'\ncat > '" + (dir / "intent") + "'\n" +
                   body + "\n",
               0755);
    return path;
  }

  std::vector<nlohmann::json> run(const std::optional<std::string>& program, std::string_view action = "inspect",
                                  const std::optional<std::string>& selection = std::nullopt) {
    std::vector<nlohmann::json> posted;
    run_worker(program, action, selection, [&](UiEvent event) {
      ASSERT_TRUE(std::holds_alternative<ProjectionEvent>(event));
      posted.push_back(std::get<ProjectionEvent>(event).value);
      if (posted.back() == kFailed) write_file(dir / "reported", "");
    });
    return posted;
  }

  // The lines of the diagnostic log under this test's HOME; none while there is no log.
  std::vector<nlohmann::json> logged() const {
    std::vector<nlohmann::json> lines;
    const std::string log = dir / "home/.local/state/orvandelle-update/orvandelle-update.log";
    if (!exists(log)) return lines;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  TempDir dir;
  ScopedHome home{dir / "home"};
};

std::vector<nlohmann::json> values(std::initializer_list<const char*> texts) {
  std::vector<nlohmann::json> out;
  for (const char* text : texts) out.push_back(nlohmann::json::parse(text));
  return out;
}

TEST_F(WorkerBridge, RelaysEveryLineAndEndsQuietlyOnASettledLast) {
  const auto posted = run(worker(R"(echo '{"state":"verifying"}'
echo '{"bytes":0,"state":"preparing","totalBytes":10}'
echo '{"currentVersion":"1.0.0","selection":"tok","state":"ready","targetVersion":"1.1.0"}')"));
  EXPECT_EQ(posted, values({R"({"state":"verifying"})", R"({"bytes":0,"state":"preparing","totalBytes":10})",
                            R"({"currentVersion":"1.0.0","selection":"tok","state":"ready","targetVersion":"1.1.0"})"}));
  EXPECT_EQ(read_file(dir / "arguments"), "--standalone-worker");
}

TEST_F(WorkerBridge, WritesOneIntentLineAndClosesTheInput) {
  struct Row {
    std::string action;
    std::optional<std::string> selection;
  };
  const Row rows[] = {{"inspect", std::nullopt}, {"install", "tok \"1\""}, {"recover", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    // `cat` in the worker only ends when the window closed its end of the input.
    const auto posted = run(worker("echo '{\"state\":\"cleaned\"}'"), row.action, row.selection);
    EXPECT_EQ(posted, values({R"({"state":"cleaned"})"}));
    EXPECT_EQ(read_file(dir / "intent"), intent_line(row.action, row.selection));
  }
}

TEST_F(WorkerBridge, EveryRunWithoutASettledEndReportsStartFailed) {
  struct Row {
    std::string name;
    std::string body;
    std::vector<nlohmann::json> before;  // relayed before the failure
  };
  const Row rows[] = {
      {"no output", "exit 0", {}},
      {"transient last line", R"(echo '{"state":"verifying"}')", values({R"({"state":"verifying"})"})},
      {"dies half way", R"(echo '{"bytes":0,"state":"preparing","totalBytes":10}'; kill -KILL $$)",
       values({R"({"bytes":0,"state":"preparing","totalBytes":10})"})},
      {"settled line, then more", R"(echo '{"state":"ready"}'; echo '{"state":"installing"}')",
       values({R"({"state":"ready"})", R"({"state":"installing"})"})},
      {"garbage", R"(echo '{"state":"verifying"}'; echo 'not json'; echo '{"state":"complete"}')",
       values({R"({"state":"verifying"})"})},
      {"empty line", R"(echo; echo '{"state":"complete"}')", {}},
      {"line over 4,096 bytes", R"(head -c 5000 /dev/zero | tr '\0' ' '; echo '{"state":"complete"}')", {}},
      {"invalid UTF-8", R"(printf '{"state":"complete","x":"\377"}\n')", {}},
      {"failed status does not matter, the line does", R"(echo '{"state":"verifying"}'; exit 1)",
       values({R"({"state":"verifying"})"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto expected = row.before;
    expected.push_back(kFailed);
    EXPECT_EQ(run(worker(row.body)), expected);
  }
}

TEST_F(WorkerBridge, ASettledFailedLineIsRelayedUnchanged) {
  const auto posted = run(worker(R"(echo '{"code":"UPDATE_LOCK_FAILED","state":"failed"}'; exit 1)"));
  EXPECT_EQ(posted, values({R"({"code":"UPDATE_LOCK_FAILED","state":"failed"})"}));
}

TEST_F(WorkerBridge, AWorkerThatCannotStartOrTakeItsIntentIsReported) {
  EXPECT_EQ(run(std::nullopt), std::vector<nlohmann::json>{kFailed});
  EXPECT_EQ(run(dir / "missing"), std::vector<nlohmann::json>{kFailed});
  write_file(dir / "not-executable", "#!/bin/sh\necho '{\"state\":\"ready\"}'\n", 0644);
  EXPECT_EQ(run(dir / "not-executable"), std::vector<nlohmann::json>{kFailed});
  // A worker that closes its input at once: the intent may or may not be written, the run fails
  // either way, and only once.
  const std::string closes = dir / "closes";
  write_file(closes, "#!/bin/sh\nexec 0<&-\nsleep 0.2\n", 0755);
  EXPECT_EQ(run(closes), std::vector<nlohmann::json>{kFailed});
}

// The worker's own line is missing from the diagnostic log whenever the window reports a failed start:
// the window writes one instead, naming the call of its own that failed, if any.
TEST_F(WorkerBridge, AFailedStartLeavesTheWindowsLineInTheDiagnosticLog) {
  run(worker(R"(echo '{"state":"ready"}')"));
  run(worker(R"(echo '{"code":"UPDATE_LOCK_FAILED","state":"failed"}'; exit 1)"));
  EXPECT_EQ(logged(), std::vector<nlohmann::json>{}) << "a run that reached its settled end is the worker's to log";

  const std::string missing = dir / "missing";
  run(missing);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["mode"], "window");
  EXPECT_EQ(lines[0]["code"], "UPDATE_HELPER_START_FAILED");
  EXPECT_EQ(lines[0]["call"], "spawn");
  EXPECT_EQ(lines[0]["path"], missing);
  EXPECT_EQ(lines[0]["error"], std::strerror(ENOENT));

  // A worker that dies without its settled line. The window's calls all succeeded, so its line names
  // none; run on a thread of its own, as every window run is, since the record of failed calls is kept
  // per thread.
  const std::string dies = worker("kill -KILL $$");
  std::thread([&] { run(dies); }).join();
  lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["mode"], "window");
  EXPECT_EQ(lines[1]["code"], "UPDATE_HELPER_START_FAILED");
  EXPECT_EQ(lines[1]["call"], "");
  EXPECT_EQ(lines[1]["path"], "");
}

TEST_F(WorkerBridge, BrokenFramingIsReportedWithoutWaitingForTheWorker) {
  // The worker goes on after its garbage line until the failure has been reported; were the bridge to
  // wait for it first, the worker would give up after 60 s (only a hang takes that long) and say so.
  const std::string gate = dir / "reported";
  const auto posted = run(worker("echo 'garbage'\ni=0\nwhile [ ! -e '" + gate +
                                 "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                 "if [ -e '" + gate + "' ]; then echo released > '" + (dir / "outcome") +
                                 "'; else echo 'timed out' > '" + (dir / "outcome") + "'; fi"));
  EXPECT_EQ(posted, std::vector<nlohmann::json>{kFailed});
  EXPECT_EQ(read_file(dir / "outcome"), "released\n");
}

TEST_F(WorkerBridge, ASettledWorkerIsWaitedForBeforeTheRunEnds) {
  // The run ends only once the worker has ended, so no worker is left behind unreaped.
  run(worker(R"(echo '{"state":"complete"}'; sleep 0.3; touch ')" + (dir / "finished") + "'"));
  EXPECT_TRUE(exists(dir / "finished"));
}

}  // namespace
}  // namespace app
