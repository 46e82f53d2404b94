// The window's main-thread logic without a window: page messages, the posting handle, and what each
// event does to `busy`, the remembered selection and the page.
#include "app/window/events.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// Each row sets at most one of `action` and `height`. A row with neither expects no event, so a
// new message kind needs its accepted spelling here along with its near misses.
TEST(PageMessage, OnlyTheListedTextsBecomeEvents) {
  struct Row {
    std::string text;
    std::optional<std::string> action;
    std::optional<std::uint32_t> height;
  };
  // Heights are accepted from 280 to 480 inclusive, with one optional plus sign and any leading
  // zeros. The close row with an explicit length of 6 keeps its trailing NUL, which a plain
  // literal would lose, and 18446744073709551916 is 300 past the 64-bit range, so wrapping there
  // would look like a valid 300.
  const Row rows[] = {
      {"close", "close", {}},
      {"inspect", "inspect", {}},
      {"install", "install", {}},
      {"recover", "recover", {}},
      {"resize:280", {}, 280},
      {"resize:+280", {}, 280},
      {"resize:480", {}, 480},
      {"resize:0300", {}, 300},
      {"resize:00000000000000000000000300", {}, 300},
      // Everything else is ignored.
      {"", {}, {}},
      {"Inspect", {}, {}},
      {"INSTALL", {}, {}},
      {" inspect", {}, {}},
      {"inspect ", {}, {}},
      {"inspect\n", {}, {}},
      {std::string("close\0", 6), {}, {}},
      {"update", {}, {}},
      {"cancel", {}, {}},
      {"resize:", {}, {}},
      {"resize:+", {}, {}},
      {"resize:-", {}, {}},
      {"resize:-300", {}, {}},
      {"resize:++300", {}, {}},
      {"resize:279", {}, {}},
      {"resize:481", {}, {}},
      {"resize:0", {}, {}},
      {"resize:0300x", {}, {}},
      {"resize:300.0", {}, {}},
      {"resize: 300", {}, {}},
      {"resize:300 ", {}, {}},
      {"resize:4294967296", {}, {}},
      {"resize:4294967596", {}, {}},  // 300 more than the 32-bit range: no wrap-around
      {"resize:18446744073709551916", {}, {}},
      {"Resize:300", {}, {}},
      {"resize300", {}, {}},
      {"resize:\xef\xbc\x93\xef\xbc\x90\xef\xbc\x90", {}, {}},  // full-width digits
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    const auto event = page_message(row.text);
    if (row.action) {
      // ASSERT rather than EXPECT, because std::get on the next line would throw on the wrong
      // alternative and dereferencing an empty optional is undefined.
      ASSERT_TRUE(event && std::holds_alternative<ActionEvent>(*event));
      EXPECT_EQ(std::get<ActionEvent>(*event).action, *row.action);
    } else if (row.height) {
      ASSERT_TRUE(event && std::holds_alternative<ResizeEvent>(*event));
      EXPECT_EQ(std::get<ResizeEvent>(*event).height, *row.height);
    } else {
      EXPECT_FALSE(event.has_value());
    }
  }
}

TEST(ProjectScript, CompactSortedAndUnchangedText) {
  const auto value = nlohmann::json::parse(
      R"({"targetVersion":"1.1.0","state":"ready","currentVersion":"1.0.0 \u2028 </script> '\"",
          "bytes":18446744073709551615})");
  // Keys come out in alphabetical order without spaces. U+2028 appears as its three UTF-8 bytes
  // and the closing script tag is left alone, while the double quote is escaped again.
  EXPECT_EQ(project_script(value),
            "window.project({\"bytes\":18446744073709551615,\"currentVersion\":\"1.0.0 \xe2\x80\xa8 </script> "
            "'\\\"\",\"state\":\"ready\",\"targetVersion\":\"1.1.0\"})");
  EXPECT_EQ(project_script(nlohmann::json::array({1, "a"})), "window.project([1,\"a\"])");
  EXPECT_EQ(project_script(start_failed_projection()),
            "window.project({\"code\":\"UPDATE_HELPER_START_FAILED\",\"state\":\"failed\"})");
}

// Four threads post 500 events each while this thread drains the queue. Order is checked per
// thread only, since posts from different threads may interleave freely.
TEST(EventQueue, KeepsEachThreadsOrderAndWakesOncePerBatch) {
  std::atomic<int> wakes = 0;
  EventQueue queue([&] { ++wakes; });
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The height carries the sender and its position: thread 2 posting item 203 sends 1203,
      // which decodes as 1203 / 500 = 2 and 1203 % 500 = 203. The 280 to 480 limit applies to page
      // messages, not to events posted directly.
      for (int i = 0; i < kEach; ++i) queue.post(ResizeEvent{static_cast<std::uint32_t>(t * kEach + i)});
    });
  }
  // Starting at -1 lets item 0 pass the strictly-greater check, which also catches duplicates.
  std::vector<int> last(kThreads, -1);
  int seen = 0;
  int batches = 0;
  while (seen < kThreads * kEach) {
    auto events = queue.take();
    // The loop polls and may find nothing between posts; counting such empty takes would break the
    // comparison with `wakes`.
    if (!events.empty()) ++batches;
    for (const auto& event : events) {
      const auto n = static_cast<int>(std::get<ResizeEvent>(event).height);
      EXPECT_GT(n % kEach, last[n / kEach]) << "out of order";
      last[n / kEach] = n % kEach;
      ++seen;
    }
  }
  // Joining before `wakes` is read ensures that every post has returned, including one whose event
  // was already taken while its call was still finishing.
  for (auto& thread : threads) thread.join();
  // Every batch taken was announced by exactly one wake (the queue turned non-empty once per batch).
  EXPECT_EQ(wakes.load(), batches);
}

// Closing discards the event already waiting as well as later ones. The single wake belongs to the
// first post, so posting to a closed queue must not wake anyone.
TEST(EventQueue, DropsEverythingOnceClosed) {
  int wakes = 0;
  EventQueue queue([&] { ++wakes; });
  queue.post(ActionEvent{"inspect"});
  queue.close();
  EXPECT_TRUE(queue.take().empty());
  queue.post(ActionEvent{"install"});
  EXPECT_TRUE(queue.take().empty());
  EXPECT_EQ(wakes, 1);
}

// ---- WindowLogic ---------------------------------------------------------------------------------

class FakeShell final : public Shell {
 public:
  // Builds an owned string from the view, so the record stays valid after the caller's buffer is
  // gone.
  void run_script(std::string_view script) override { scripts.emplace_back(script); }
  void set_content_height(std::uint32_t height) override { heights.push_back(height); }
  void request_exit() override { ++exits; }

  std::vector<std::string> scripts;
  std::vector<std::uint32_t> heights;
  int exits = 0;
};

struct Started {
  std::string action;
  std::optional<std::string> selection;
};

// Events go straight into `logic`, with no queue or thread. The start callback only records its
// arguments, so a run lasts until the test itself sends a settled projection.
class WindowLogicTest : public testing::Test {
 protected:
  void act(const std::string& action) { logic.handle(ActionEvent{action}); }
  void project(const std::string& json) { logic.handle(ProjectionEvent{nlohmann::json::parse(json)}); }
  // Runs an inspection that ends with the given projection.
  void inspect_to(const std::string& json) {
    act("inspect");
    project(json);
  }

  FakeShell shell;
  std::vector<Started> started;
  // Declared last because it is given `shell` and a callback that writes to `started`; both are
  // then built before it and destroyed after it.
  WindowLogic logic{shell, [this](std::string action, std::optional<std::string> selection) {
                      started.push_back({std::move(action), std::move(selection)});
                    }};
};

constexpr char kReady[] = R"({"currentVersion":"1.0.0","selection":"tok-1","state":"ready","targetVersion":"1.1.0"})";

TEST_F(WindowLogicTest, AnActionStartsOneWorkerAndShowsItsPlaceholder) {
  struct Row {
    std::string action;
    std::string_view placeholder;
  };
  const Row rows[] = {{"inspect", kDetectingScript}, {"install", kVerifyingScript}, {"recover", kVerifyingScript}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    // Both records are emptied for each row so that the counts of one below cover this action
    // alone.
    shell.scripts.clear();
    started.clear();
    act(row.action);
    EXPECT_TRUE(logic.busy());
    ASSERT_EQ(shell.scripts.size(), 1u);
    EXPECT_EQ(shell.scripts[0], row.placeholder);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].action, row.action);
    // A failed projection settles the run; without it the next row's action would be refused as
    // busy.
    project(R"({"code":"UPDATE_HELPER_START_FAILED","state":"failed"})");
    EXPECT_FALSE(logic.busy());
  }
}

TEST_F(WindowLogicTest, WhileBusyActionsAndClosingAreRefused) {
  act("inspect");
  for (const char* action : {"inspect", "install", "recover", "close"}) {
    SCOPED_TRACE(action);
    act(action);
  }
  // Asking to close takes the same refusal as the close action: it returns false and requests no
  // exit.
  EXPECT_FALSE(logic.close_requested());
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(shell.scripts.size(), 1u);
  EXPECT_EQ(shell.exits, 0);

  project(R"({"state":"verifying"})");
  EXPECT_TRUE(logic.busy());
  EXPECT_FALSE(logic.close_requested());
  // Once this settles the run, the close request is accepted. A total of one exit also shows that
  // the refused attempts were not saved up and replayed.
  project(R"({"state":"cleaned"})");
  EXPECT_TRUE(logic.close_requested());
  EXPECT_EQ(shell.exits, 1);
}

TEST_F(WindowLogicTest, CloseActionWhenIdleExits) {
  act("close");
  EXPECT_EQ(shell.exits, 1);
  EXPECT_TRUE(started.empty());
}

TEST_F(WindowLogicTest, OnlySettledStatesEndARun) {
  struct Row {
    std::string projection;
    bool busy_after;
  };
  // The state must be a string member of an object and match exactly, including case. Anything
  // else leaves the run going, even a bare "complete" or an array holding "ready".
  const Row rows[] = {
      {R"({"state":"ready"})", false},
      {R"({"state":"recovery"})", false},
      {R"({"state":"failed","code":"UPDATE_LOCK_FAILED"})", false},
      {R"({"state":"cleaned"})", false},
      {R"({"state":"complete"})", false},
      {R"({"state":"recovered"})", false},
      {R"({"state":"verifying"})", true},
      {R"({"state":"preparing","bytes":0,"totalBytes":10})", true},
      {R"({"state":"installing"})", true},
      {R"({"state":"detecting"})", true},
      {R"({"state":"Ready"})", true},
      {R"({"state":["ready"]})", true},
      {R"({"status":"complete"})", true},
      {R"(["ready"])", true},
      {R"("complete")", true},
      {R"(null)", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.projection);
    act("inspect");
    ASSERT_TRUE(logic.busy());
    project(row.projection);
    EXPECT_EQ(logic.busy(), row.busy_after);
    // Every value reaches the page, whatever its shape.
    EXPECT_EQ(shell.scripts.back(), project_script(nlohmann::json::parse(row.projection)));
    // Ends the run for rows that left it busy, so the next inspect can start. For rows already
    // settled it arrives while idle.
    project(R"({"state":"complete"})");
  }
}

TEST_F(WindowLogicTest, TheSelectionStaysNativeAndRidesOnTheNextIntent) {
  // The ready projection both stores the token and ends the run. The script sent to the page is
  // the same object with the selection member removed.
  inspect_to(kReady);
  EXPECT_EQ(logic.selection(), "tok-1");
  EXPECT_EQ(shell.scripts.back(),
            R"(window.project({"currentVersion":"1.0.0","state":"ready","targetVersion":"1.1.0"}))");

  act("install");
  // The count is two because the inspection was the first start.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].action, "install");
  EXPECT_EQ(started[1].selection, "tok-1");

  // A later selection replaces it; a member that is not a string leaves it, yet never reaches the page.
  project(R"({"selection":"tok-2","state":"verifying"})");
  EXPECT_EQ(logic.selection(), "tok-2");
  EXPECT_EQ(shell.scripts.back(), R"(window.project({"state":"verifying"}))");
  for (const char* odd : {R"({"selection":null,"state":"verifying"})", R"({"selection":7,"state":"verifying"})",
                          R"({"selection":{"x":"tok-3"},"state":"verifying"})"}) {
    SCOPED_TRACE(odd);
    project(odd);
    EXPECT_EQ(logic.selection(), "tok-2");
    EXPECT_EQ(shell.scripts.back(), R"(window.project({"state":"verifying"}))");
  }
  // A failure can carry a selection too. It is stored like any other, and the settled state is
  // what allows the recover below to start with tok-4.
  project(R"({"code":"UPDATE_APPLICATION_RUNNING","selection":"tok-4","state":"failed"})");
  EXPECT_EQ(logic.selection(), "tok-4");
  EXPECT_EQ(shell.scripts.back(), R"(window.project({"code":"UPDATE_APPLICATION_RUNNING","state":"failed"}))");

  act("recover");
  EXPECT_EQ(started.back().selection, "tok-4");
}

// The token is dropped as the inspection starts, before any projection arrives, so the worker is
// started without it and an inspection that fails cannot leave an old one behind.
TEST_F(WindowLogicTest, InspectForgetsTheSelection) {
  inspect_to(kReady);
  act("inspect");
  EXPECT_EQ(started.back().action, "inspect");
  EXPECT_EQ(started.back().selection, std::nullopt);
  EXPECT_EQ(logic.selection(), std::nullopt);
}

// A missing selection does not block an install: the run still starts, with nullopt passed on.
TEST_F(WindowLogicTest, InstallAfterAFailedInspectCarriesNoSelection) {
  inspect_to(R"({"code":"UPDATE_INSTALLATION_NOT_FOUND","state":"failed"})");
  act("install");
  EXPECT_EQ(started.back().action, "install");
  EXPECT_EQ(started.back().selection, std::nullopt);
}

TEST_F(WindowLogicTest, ResizeWorksWhetherOrNotARunIsInProgress) {
  logic.handle(ResizeEvent{400});
  act("inspect");
  logic.handle(ResizeEvent{280});
  EXPECT_EQ(shell.heights, (std::vector<std::uint32_t>{400, 280}));
  // The one script is the inspect placeholder; resizing reaches the shell without running anything
  // in the page.
  EXPECT_EQ(shell.scripts.size(), 1u);
}

}  // namespace
}  // namespace app
