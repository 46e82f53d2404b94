// The whole update window under a private X server: the harness executable links the same shell, logic,
// bridge and page as the updater and starts itself as the worker, playing a script the test writes.
// Input is real X input (xdotool), the close control is a real WM_DELETE_WINDOW request, and each main
// state is saved as a screenshot in the build directory (build/window-screenshots).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "support/display.h"
#include "support/support.h"

// Last, and its shortest macros undone: Xlib defines names (None, Bool, Status) that other headers use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

// The accessibility bus keeps its connections, caches and registry for the life of the process; their
// memory is not ours to account for.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libatspi\nleak:libdbus\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n";
}

namespace {

using nlohmann::json;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

class DisplayEnvironment final : public testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<testing_support::VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty());
  }
  void TearDown() override { display_.reset(); }
  static std::string name() { return display_ ? display_->name() : ""; }

 private:
  static inline std::unique_ptr<testing_support::VirtualDisplay> display_;
};
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new DisplayEnvironment);

std::string screenshot_dir() {
  const std::string dir = testing_support::bin_dir() + "/../window-screenshots";
  std::filesystem::create_directories(dir);
  return std::filesystem::canonical(dir).string();
}

// One line of the harness log.
struct Entry {
  long long ms = 0;
  std::string kind;
  std::string text;
};

// The harness window process, ended at the latest when the test ends.
class Harness {
 public:
  // `extra` adds to the environment or replaces a setting of the same name; `accessible` lets the window
  // talk to the accessibility bus of the session bus in `extra`, as on a desktop.
  Harness(const TempDir& dir, std::vector<std::pair<std::string, std::string>> extra = {}, bool accessible = false)
      : log_(dir / "log") {
    std::vector<std::pair<std::string, std::string>> environment = {
        {"DISPLAY", DisplayEnvironment::name()},
        {"ORVANDELLE_HARNESS_LOG", log_},
        {"ORVANDELLE_HARNESS_SCRIPT", dir / "script"},
        // The toolkit's and the engine's process-long caches are not leaks of ours.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    if (!accessible) environment.emplace_back("NO_AT_BRIDGE", "1");
    environment.insert(environment.end(), extra.begin(), extra.end());
    auto child = platform::spawn(platform::SpawnOptions{
        .program = testing_support::bin_dir() + "/orvandelle-window-harness",
        .set_environment = environment,
        // The page's language comes from these; a test that wants one sets it.
        .unset_environment = {"WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LC_CTYPE", "NO_AT_BRIDGE"},
    });
    EXPECT_TRUE(child.has_value());
    if (child) pid_ = child->pid();
  }
  ~Harness() {
    if (testing::Test::HasFailure()) {
      // What the window saw is the best account of what went wrong.
      std::ifstream in(log_);
      std::cerr << "---- harness log ----\n" << in.rdbuf() << "---- end of harness log ----\n";
    }
    if (pid_ > 0 && !status_) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
      (void)platform::Child(pid_).wait();
    }
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      Entry entry;
      words >> entry.ms >> entry.kind;
      std::getline(words, entry.text);
      if (!entry.text.empty() && entry.text.front() == ' ') entry.text.erase(0, 1);
      out.push_back(std::move(entry));
    }
    return out;
  }

  // Waits (at most a minute: the sanitised build starts slowly) until `found` holds for a log entry
  // after the first `from` entries; returns its index.
  std::size_t wait_for(const std::function<bool(const Entry&)>& found, const std::string& what, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto all = entries();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (found(all[i])) return i;
      }
      if (std::chrono::steady_clock::now() > deadline || exited()) {
        ADD_FAILURE() << "gave up waiting for " << what;
        return all.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The page's state once it shows `state`.
  json wait_for_page(const std::string& state, std::size_t from = 0) {
    json page;
    wait_for(
        [&](const Entry& e) {
          if (e.kind != "dom") return false;
          page = json::parse(e.text);
          return page["state"] == state;
        },
        "the page to show " + state, from);
    return page;
  }

  std::size_t size() const { return entries().size(); }

  bool exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    auto status = platform::Child(pid_).try_wait();
    if (status && *status) status_ = **status;
    return status_.has_value();
  }
  // The exit status once the process ended by itself (waits at most a minute).
  std::optional<int> wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }

 private:
  std::string log_;
  platform::ProcessId pid_ = -1;
  std::optional<int> status_;
};

testing_support::ProcessResult xdotool(const std::vector<std::string>& arguments) {
  auto result = testing_support::run("/usr/bin/xdotool", arguments,
                                     RunOptions{.set_environment = {{"DISPLAY", DisplayEnvironment::name()}}});
  EXPECT_EQ(result.status, 0) << result.err;
  return result;
}

std::string window_id() {
  auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Orvandelle Update$"});
  std::istringstream ids(found.out);
  std::string id;
  ids >> id;
  return id;
}

// A real pointer click at the middle of the page's primary button.
void click_button(const std::string& window, const json& page) {
  ASSERT_TRUE(page.is_object());
  const int x = page["button"]["x"].get<int>(), y = page["button"]["y"].get<int>();
  // The pointer comes from elsewhere, as a user's would: a button pressed twice without the pointer
  // moving in between is not what this test is about.
  xdotool({"mousemove", "--sync", "--window", window, "2", "2"});
  xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}

// A real key press in the window, which has the keyboard focus.
void press(const std::string& window, const std::string& key) {
  xdotool({"windowfocus", "--sync", window});
  xdotool({"key", key});
}

// What a window manager sends when the user clicks the frame's close control.
void request_close(const std::string& window) {
  Display* display = XOpenDisplay(DisplayEnvironment::name().c_str());
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// The size limits the window gives the window manager: equal smallest and largest sizes keep the
// frame's resize control off.
std::string size_limits(const std::string& window) {
  Display* display = XOpenDisplay(DisplayEnvironment::name().c_str());
  if (display == nullptr) return "no display";
  XSizeHints hints{};
  long supplied = 0;
  std::string text = "none";
  if (XGetWMNormalHints(display, std::stoul(window), &hints, &supplied) != 0 && (hints.flags & PMinSize) &&
      (hints.flags & PMaxSize)) {
    text = std::to_string(hints.min_width) + "x" + std::to_string(hints.min_height) + ".." +
           std::to_string(hints.max_width) + "x" + std::to_string(hints.max_height);
  }
  XCloseDisplay(display);
  return text;
}

// The colour shown at x, y of the window, as 0xRRGGBB.
unsigned long pixel(const std::string& window, int x, int y) {
  Display* display = XOpenDisplay(DisplayEnvironment::name().c_str());
  if (display == nullptr) return 0;
  unsigned long colour = 0;
  if (XImage* image = XGetImage(display, std::stoul(window), x, y, 1, 1, AllPlanes, ZPixmap); image != nullptr) {
    colour = XGetPixel(image, 0, 0);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colour & 0xffffff;
}

// The colour shown at x, y of the whole screen, as 0xRRGGBB.
unsigned long screen_pixel(Display* display, int x, int y) {
  unsigned long colour = 0;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap); image != nullptr) {
    colour = XGetPixel(image, 0, 0);
    XDestroyImage(image);
  }
  return colour & 0xffffff;
}

// The text the clipboard holds, as UTF-8; empty when nobody owns it or its owner does not answer.
std::string clipboard_text() {
  Display* display = XOpenDisplay(DisplayEnvironment::name().c_str());
  if (display == nullptr) return "no display";
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "ORVANDELLE_TEST_CLIPBOARD", False);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  std::string text;
  if (XGetSelectionOwner(display, clipboard) != 0) {
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      while (!answered && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionNotify) continue;
        answered = true;
        if (event.xselection.property == 0) break;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                               &left, &data) == Success && data != nullptr) {
          text.assign(reinterpret_cast<const char*>(data), items);
          XFree(data);
        }
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

// Leaves the clipboard without an owner: whatever it held is gone.
void clear_clipboard() {
  Display* display = XOpenDisplay(DisplayEnvironment::name().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
  XSync(display, False);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

// Whether the button's focus ring shows: a light line just above the button, where the page's dark
// background is otherwise.
bool focus_ring_shown(const std::string& window, const json& page) {
  const unsigned long colour = pixel(window, page["button"]["x"].get<int>(), page["button"]["y"].get<int>() - 24);
  return ((colour >> 16) & 0xff) > 100 && ((colour >> 8) & 0xff) > 100 && (colour & 0xff) > 100;
}

// Waits (at most a minute) until the screen shows what `shown` looks for; false when it never did.
bool wait_for_screen(const std::function<bool()>& shown, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!shown()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until the focus ring is shown or gone.
void wait_for_focus_ring(const std::string& window, const json& page, bool shown) {
  wait_for_screen([&] { return focus_ring_shown(window, page) == shown; },
                  std::string("the focus ring to be ") + (shown ? "shown" : "gone"));
}

void screenshot(const std::string& window, const std::string& name) {
  // ImageMagick is only needed for the pictures.
  if (::access("/usr/bin/import", X_OK) != 0) return;
  const std::string path = screenshot_dir() + "/" + name + ".png";
  // Two frames of the page's own animation may still be on their way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto result = testing_support::run("/usr/bin/import", {"-window", window, path},
                                     RunOptions{.set_environment = {{"DISPLAY", DisplayEnvironment::name()}}});
  EXPECT_EQ(result.status, 0) << result.err;
}

std::vector<json> intents(const Harness& harness) {
  std::vector<json> out;
  for (const auto& e : harness.entries()) {
    if (e.kind == "intent") out.push_back(json::parse(e.text));
  }
  return out;
}

bool is(const Entry& e, const std::string& kind, const std::string& text) { return e.kind == kind && e.text == text; }

constexpr char kReadyLine[] = R"({"currentVersion":"1.0.0","selection":"tok-1","state":"ready","targetVersion":"1.1.0"})";

TEST(Window, AWholeUpdateWithPointerAndKeyboard) {
  TempDir dir;
  const std::string gate = dir / "gate";
  write_file(dir / "script", std::string("inspect\t") + kReadyLine +
                                 "\ninstall\t{\"state\":\"verifying\"}\n"
                                 "install\t!progress 4 3000000 20\n"
                                 "install\t!wait " + gate + "\n"
                                 "install\t{\"state\":\"installing\"}\n"
                                 "install\t!sleep 200\n"
                                 "install\t{\"state\":\"complete\"}\n");
  Harness harness(dir);
  // The page asks for the inspection by itself as soon as it is up.
  json page = harness.wait_for_page("ready");
  EXPECT_EQ(page["title"], "Update available");
  EXPECT_EQ(page["current"], "1.0.0");
  EXPECT_EQ(page["target"], "1.1.0");
  EXPECT_TRUE(page["button"]["focused"].get<bool>());
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  EXPECT_NE(xdotool({"getwindowgeometry", window}).out.find("Geometry: 520x308"), std::string::npos);
  EXPECT_EQ(size_limits(window), "520x308..520x308");
  screenshot(window, "1-ready");

  click_button(window, page);
  harness.wait_for(
      [](const Entry& e) { return e.kind == "dom" && json::parse(e.text)["percentage"]["text"] == "100%"; },
      "the progress to reach 100%");
  screenshot(window, "2-preparing");

  // Closing is refused while the worker runs.
  const std::size_t before_close = harness.size();
  request_close(window);
  harness.wait_for([](const Entry& e) { return is(e, "close", "refused"); }, "the close request", before_close);
  EXPECT_FALSE(harness.exited());

  write_file(gate, "");
  page = harness.wait_for_page("complete");
  EXPECT_EQ(page["message"], "Orvandelle 1.1.0 is installed and running.");
  // What is installed now is the new version.
  EXPECT_EQ(page["current"], "1.1.0");
  EXPECT_EQ(page["target"], "1.1.0");
  EXPECT_EQ(page["button"]["text"], "Close");
  screenshot(window, "3-complete");

  // The inspection carried no selection; the installation carried the one "ready" reported.
  EXPECT_EQ(intents(harness), (std::vector<json>{json::parse(R"({"action":"inspect","selection":null})"),
                                                 json::parse(R"({"action":"install","selection":"tok-1"})")}));
  // The page never saw the token.
  for (const auto& e : harness.entries()) {
    if (e.kind == "script" || e.kind == "dom") {
      EXPECT_EQ(e.text.find("tok-1"), std::string::npos) << e.text;
    }
  }

  // The focused "Close" button answers the keyboard.
  press(window, "Return");
  EXPECT_EQ(harness.wait_exit(), 0);
  std::vector<std::string> messages;
  for (const auto& e : harness.entries()) {
    if (e.kind == "message") messages.push_back(e.text);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"inspect", "install", "close"}));
}

TEST(Window, TabAndShiftTabKeepTheFocusOnTheOneButton) {
  TempDir dir;
  write_file(dir / "script", std::string("inspect\t") + kReadyLine + "\ninstall\t{\"state\":\"cleaned\"}\n");
  Harness harness(dir);
  const json page = harness.wait_for_page("ready");
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  // A click on the page's background takes the focus from the button, and its ring goes.
  xdotool({"mousemove", "--sync", "--window", window, "10", "290", "click", "1"});
  wait_for_focus_ring(window, page, false);
  // The keyboard brings it back, and no Tab in either direction takes it away again.
  for (const char* key : {"Tab", "shift+Tab", "Tab", "Tab", "shift+Tab", "shift+Tab"}) {
    SCOPED_TRACE(key);
    press(window, key);
    wait_for_focus_ring(window, page, true);
  }
  screenshot(window, "7-keyboard-focus");
  // Keys arrive in order: Enter reaches the button only if the last Tab left the focus on it.
  const std::size_t from = harness.size();
  press(window, "Return");
  harness.wait_for_page("cleaned", from);
  std::vector<std::string> messages;
  for (const auto& e : harness.entries()) {
    if (e.kind == "message") messages.push_back(e.text);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"inspect", "install"}));
}

// The versions box is outlined by a 1 px line of its translucent border colour over the page's
// background, with round corners, and the page's background inside it. The outline is drawn by two
// layers behind the box, which the page's own background would hide if they were not kept above it.
TEST(Window, TheVersionsBoxHasAOnePixelTranslucentBorderWithRoundCorners) {
  TempDir dir;
  write_file(dir / "script", std::string("inspect\t") + kReadyLine + "\n");
  Harness harness(dir);
  const json page = harness.wait_for_page("ready");
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  // The page is painted once its button shows in the accent colour (left of its label).
  const int button_x = page["button"]["left"].get<int>() + 10;
  const int button_y = page["button"]["y"].get<int>();
  ASSERT_TRUE(wait_for_screen([&] { return pixel(window, button_x, button_y) == 0xbaff44; }, "the ready page painted"));
  const json& box = page["versions"];
  const int left = static_cast<int>(box["left"].get<double>());
  const int right = static_cast<int>(box["right"].get<double>()) - 1;
  const int top = static_cast<int>(box["top"].get<double>());
  const int bottom = static_cast<int>(box["bottom"].get<double>()) - 1;
  const int middle_x = (left + right) / 2;
  const int middle_y = (top + bottom) / 2;
  // rgba(230, 233, 237, 0.14) over #202327.
  constexpr unsigned long kBorder = 0x3c3f43;
  constexpr unsigned long kPage = 0x202327;
  const auto near = [](unsigned long a, unsigned long b) {
    for (int shift : {0, 8, 16}) {
      const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
      if (d < -3 || d > 3) return false;
    }
    return true;
  };
  struct Point {
    const char* where;
    int x;
    int y;
    unsigned long colour;
  };
  const Point points[] = {
      {"left edge", left, middle_y, kBorder},
      {"right edge", right, middle_y, kBorder},
      {"top edge", middle_x, top, kBorder},
      {"bottom edge", middle_x, bottom, kBorder},
      {"just inside the left edge", left + 1, middle_y, kPage},
      {"just inside the top edge", middle_x, top + 1, kPage},
      {"just outside the left edge", left - 1, middle_y, kPage},
      // The 12 px corners cut the box's own corner pixels away.
      {"top left corner", left, top, kPage},
      {"bottom right corner", right, bottom, kPage},
  };
  for (const Point& point : points) {
    const unsigned long colour = pixel(window, point.x, point.y);
    EXPECT_TRUE(near(colour, point.colour)) << point.where << " at " << point.x << "," << point.y << ": " << std::hex
                                            << colour << " rather than " << point.colour;
  }
}

// From the moment the window maps, it shows the page's dark background: never the toolkit's light
// grey, and never the content of "Looking for Orvandelle" before the answer. A point of the page's
// margin is read from the screen over and over until the answer's button is painted.
TEST(Window, TheFirstFrameShownIsThePagesBackground) {
  Display* display = XOpenDisplay(DisplayEnvironment::name().c_str());
  ASSERT_NE(display, nullptr);
  // A black screen: anything else at the points read is the window, which opens at the screen's corner.
  XSetWindowBackground(display, DefaultRootWindow(display), BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  TempDir dir;
  write_file(dir / "script", std::string("inspect\t") + kReadyLine + "\n");
  Harness harness(dir);
  std::set<unsigned long> margin;
  std::size_t ready = 0, checked = 0;
  json page;
  const bool painted = wait_for_screen(
      [&] {
        margin.insert(screen_pixel(display, 6, 6));
        if (ready == 0 && ++checked % 50 == 0) {
          for (const auto& e : harness.entries()) {
            if (e.kind == "dom" && json::parse(e.text)["state"] == "ready") {
              page = json::parse(e.text);
              ready = 1;
            }
          }
        }
        return ready != 0 && screen_pixel(display, page["button"]["left"].get<int>() + 10,
                                          page["button"]["y"].get<int>()) == 0xbaff44;
      },
      "the ready page painted");
  XCloseDisplay(display);
  ASSERT_TRUE(painted);
  EXPECT_NE(xdotool({"getwindowgeometry", window_id()}).out.find("Position: 0,0"), std::string::npos);
  EXPECT_EQ(margin, (std::set<unsigned long>{0x000000, 0x202327}));
}

// The failure code is the one text a user may need to pass on: it is selected whole by a click and by
// the keyboard, and copied with Ctrl+C. Nothing else in the page can be selected.
TEST(Window, TheFailureCodeCanBeSelectedAndCopied) {
  TempDir dir;
  const std::string gate = dir / "gate";
  const std::string failed = R"({"code":"UPDATE_APPLICATION_RUNNING","state":"failed"})";
  write_file(dir / "script", "inspect\t" + failed + "\ninspect\t!wait " + gate + "\ninspect\t" + failed + "\n");
  Harness harness(dir);
  json page = harness.wait_for_page("failed");
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(page["code"].is_object());
  EXPECT_EQ(page["code"]["text"], "UPDATE_APPLICATION_RUNNING");
  EXPECT_TRUE(page["button"]["focused"].get<bool>());
  // The title and the message's words, dragged over and clicked three times, select nothing.
  clear_clipboard();
  xdotool({"mousemove", "--sync", "--window", window, "80", "40", "mousedown", "1"});
  xdotool({"mousemove", "--sync", "--window", window, "400", "200", "mouseup", "1"});
  xdotool({"mousemove", "--sync", "--window", window, "120", "40", "click", "--repeat", "3", "1"});
  press(window, "ctrl+c");
  // The same failure again, from the still running worker: the page reads back what is selected.
  const std::size_t from = harness.size();
  write_file(gate, "");
  const std::size_t script = harness.wait_for(
      [](const Entry& e) { return e.kind == "script" && e.text.find("UPDATE_APPLICATION_RUNNING") != std::string::npos; },
      "the second failure shown", from);
  const std::size_t probed = harness.wait_for([](const Entry& e) { return e.kind == "dom"; }, "its probe", script);
  page = json::parse(harness.entries().at(probed).text);
  EXPECT_EQ(page["selection"], "");
  EXPECT_EQ(clipboard_text(), "");

  // A click on the code selects it whole.
  xdotool({"mousemove", "--sync", "--window", window, std::to_string(page["code"]["x"].get<int>()),
           std::to_string(page["code"]["y"].get<int>()), "click", "1"});
  press(window, "ctrl+c");
  EXPECT_TRUE(wait_for_screen([] { return clipboard_text() == "UPDATE_APPLICATION_RUNNING"; }, "the code copied"));

  // And so does the keyboard: Tab moves from the button to the code, and back.
  clear_clipboard();
  xdotool({"mousemove", "--sync", "--window", window, "10", "290", "click", "1"});
  press(window, "Tab");
  press(window, "ctrl+c");
  EXPECT_TRUE(wait_for_screen([] { return clipboard_text() == "UPDATE_APPLICATION_RUNNING"; },
                              "the code copied from the keyboard"));
  screenshot(window, "8-code-selected");
  press(window, "Tab");
  const std::size_t before = harness.size();
  press(window, "Return");  // the focused "Try again"
  harness.wait_for([](const Entry& e) { return is(e, "message", "inspect"); }, "the next inspection", before);
}

// ---- What a screen reader is told ----------------------------------------------------------------

// A private session bus, as a desktop has one: the accessibility bus and its registry are started from
// it on demand, the way a screen reader finds them. `runtime` is the session's own runtime folder,
// where the accessibility bus puts its socket (without one it would share the test home's with every
// other test running beside this one).
class SessionBus {
 public:
  explicit SessionBus(const std::string& runtime) {
    auto out = platform::make_pipe();
    if (!out) return;
    auto child = platform::spawn(platform::SpawnOptions{.program = "/usr/bin/dbus-daemon",
                                                        .arguments = {"--session", "--nofork", "--print-address=1"},
                                                        .set_environment = {{"XDG_RUNTIME_DIR", runtime}},
                                                        .unset_environment = {"DISPLAY"},
                                                        .stdout_fd = out->write.get()});
    out->write.reset();
    if (!child) return;
    pid_ = child->pid();
    char c = 0;
    while (::read(out->read.get(), &c, 1) == 1 && c != '\n') address_ += c;
  }
  ~SessionBus() {
    if (pid_ <= 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    (void)platform::Child(pid_).wait();
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  platform::ProcessId pid_ = -1;
  std::string address_;
};

std::string take(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string accessible_text(AtspiAccessible* accessible) {
  AtspiText* text = atspi_accessible_get_text_iface(accessible);
  if (text == nullptr) return "";
  const gint count = atspi_text_get_character_count(text, nullptr);
  std::string out = take(atspi_text_get_text(text, 0, count, nullptr));
  g_object_unref(text);
  return out;
}

// One accessible as a screen reader reads it.
struct Accessible {
  std::string role, name, description, text, live;
};

Accessible describe(AtspiAccessible* accessible) {
  Accessible out;
  if (accessible == nullptr) return out;
  out.role = take(atspi_accessible_get_role_name(accessible, nullptr));
  out.name = take(atspi_accessible_get_name(accessible, nullptr));
  out.description = take(atspi_accessible_get_description(accessible, nullptr));
  out.text = accessible_text(accessible);
  if (GHashTable* attributes = atspi_accessible_get_attributes(accessible, nullptr); attributes != nullptr) {
    // A live region's own root names its politeness; what lies inside it says "container-live".
    if (const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, "live")); value != nullptr) {
      out.live = value;
    }
    g_hash_table_unref(attributes);
  }
  return out;
}

// An event from the accessibility bus: what raised it, and for an added child, that child.
struct A11yEvent {
  std::string type;
  int detail = 0;
  Accessible source, child;
};

void on_a11y_event(AtspiEvent* event, void* data) {
  A11yEvent seen{.type = event->type, .detail = event->detail1, .source = describe(event->source)};
  if (G_VALUE_HOLDS_OBJECT(&event->any_data)) {
    if (auto* child = ATSPI_ACCESSIBLE(g_value_get_object(&event->any_data)); child != nullptr) {
      seen.child = describe(child);
    }
  }
  static_cast<std::vector<A11yEvent>*>(data)->push_back(std::move(seen));
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Every accessible of the window's application, as a screen reader walks them when a window opens.
void walk(AtspiAccessible* accessible, std::vector<Accessible>& out, int depth = 0) {
  if (accessible == nullptr || depth > 40) return;
  out.push_back(describe(accessible));
  const gint count = atspi_accessible_get_child_count(accessible, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr);
    walk(child, out, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
}

std::vector<Accessible> window_tree() {
  std::vector<Accessible> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (application != nullptr && take(atspi_accessible_get_name(application, nullptr)) == "orvandelle-window-harness") {
      walk(application, out);
    }
    if (application != nullptr) g_object_unref(application);
  }
  g_object_unref(desktop);
  return out;
}

// Lets the accessibility bus deliver its events until `done` holds (at most a minute).
bool pump_until(const std::function<bool()>& done, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A screen reader learns each new state from the live message (this engine reports an element added to
// a live region, and no text changed in place: the page adds the message anew for each state), and the
// outcome from the button's focus with its description, the title and the message. The versions are
// read with their labels. Progress within one state is not read out line by line.
TEST(Window, AScreenReaderIsToldEachStateAndTheOutcome) {
  TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  SessionBus bus(runtime.path());
  ASSERT_FALSE(bus.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ASSERT_EQ(atspi_init(), 0);
  std::vector<A11yEvent> events;
  AtspiEventListener* listener = atspi_event_listener_new(&on_a11y_event, &events, nullptr);
  ASSERT_TRUE(atspi_event_listener_register(listener, "object:children-changed:add", nullptr));
  ASSERT_TRUE(atspi_event_listener_register(listener, "object:state-changed:focused", nullptr));

  TempDir dir;
  write_file(dir / "script", std::string("inspect\t") + kReadyLine +
                                 "\ninstall\t{\"state\":\"verifying\"}\n"
                                 "install\t!progress 5 3000000 30\n"
                                 "install\t{\"code\":\"UPDATE_APPLICATION_RUNNING\",\"state\":\"failed\"}\n");
  Harness harness(dir, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_RUNTIME_DIR", runtime.path()}}, true);
  harness.wait_for_page("ready");
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());

  // What a screen reader finds when the window opens.
  std::vector<Accessible> tree;
  pump_until(
      [&] {
        tree = window_tree();
        return std::ranges::any_of(tree, [](const Accessible& a) { return a.role == "push button"; });
      },
      "the page in the accessibility tree");
  const auto find = [&](const std::string& role, const std::string& name) -> std::optional<Accessible> {
    for (const Accessible& a : tree) {
      if (a.role == role && a.name == name) return a;
    }
    return std::nullopt;
  };
  const auto button = find("push button", "Install update");
  ASSERT_TRUE(button.has_value());
  EXPECT_EQ(button->description, "Update available Orvandelle 1.0.0 can be updated to 1.1.0. Quit Orvandelle before you install.");
  const bool installed_labelled = std::ranges::any_of(tree, [](const Accessible& a) {
    return a.name == "Installed 1.0.0" && a.text == "1.0.0";
  });
  const bool target_labelled = std::ranges::any_of(tree, [](const Accessible& a) {
    return a.name == "New version 1.1.0" && a.text == "1.1.0";
  });
  EXPECT_TRUE(installed_labelled);
  EXPECT_TRUE(target_labelled);
  // Nothing holds live updates back.
  for (const Accessible& a : tree) EXPECT_EQ(a.role == "document web" ? a.live : "", "") << a.name;

  events.clear();
  press(window, "Return");
  const auto focused_on = [&](const std::string& name) {
    return std::ranges::find_if(events, [&](const A11yEvent& e) {
      return e.type == "object:state-changed:focused" && e.detail == 1 && e.source.role == "push button" &&
             e.source.name == name;
    });
  };
  pump_until([&] { return focused_on("Try again") != events.end(); }, "the focus on \"Try again\"");
  const std::string reason = "Orvandelle is still open. Quit Orvandelle, then try again.";
  const auto outcome = focused_on("Try again");
  ASSERT_NE(outcome, events.end());
  EXPECT_NE(outcome->source.description.find("Update failed " + reason), std::string::npos)
      << outcome->source.description;
  EXPECT_NE(outcome->source.description.find("UPDATE_APPLICATION_RUNNING"), std::string::npos)
      << outcome->source.description;

  // The live message: one announcement per state, in order, each with the state's own text.
  std::vector<std::string> announced;
  for (const A11yEvent& e : events) {
    if (e.type == "object:children-changed:add" && e.source.live == "polite") announced.push_back(e.child.text);
  }
  ASSERT_EQ(announced.size(), 3u) << testing::PrintToString(announced);
  EXPECT_EQ(announced[0], "Checking the files of Orvandelle\u2026");
  // Read when the event arrives: by then the count may have moved on in place.
  EXPECT_TRUE(announced[1].starts_with("Building the new version (")) << announced[1];
  EXPECT_TRUE(announced[2].starts_with(reason)) << announced[2];
  EXPECT_NE(announced[2].find("Error code: "), std::string::npos) << announced[2];
  g_object_unref(listener);
}

// The page speaks the first language it has texts for among those the desktop ranks: LANGUAGE, then
// LC_ALL, LC_MESSAGES and LANG, whether or not the C library has the locale (this machine has no
// Chinese locale generated).
TEST(Window, ThePageSpeaksTheDesktopsLanguage) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string lang;
    std::string title;
  };
  const std::string en = "Update available", hans = "有可用更新", hant = "有可用的更新";
  const Row rows[] = {
      {{{"LANG", "en_US.UTF-8"}}, "en", en},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh-Hans", hans},
      {{{"LANG", "zh_TW.UTF-8"}}, "zh-Hant", hant},
      {{{"LC_MESSAGES", "zh_HK.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-Hant", hant},
      {{{"LC_ALL", "zh_SG.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-Hans", hans},
      {{{"LANGUAGE", "zh_MO"}, {"LC_ALL", "en_US.UTF-8"}}, "zh-Hant", hant},
      {{{"LANGUAGE", "zh_Hans:zh_TW"}, {"LANG", "zh_TW.UTF-8"}}, "zh-Hans", hans},
      {{{"LANGUAGE", ""}, {"LANG", "zh_TW.UTF-8"}}, "zh-Hant", hant},
      {{{"LANGUAGE", "en_GB:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, "en", en},
      // The character set's locale is not a choice of language.
      {{{"LC_CTYPE", "zh_CN.UTF-8"}, {"LANG", "C"}}, "en", en},
      // Icelandic, Basque, Persian and Swahili are languages the page has no texts for.
      {{{"LANG", "is_IS.UTF-8"}}, "en", en},
      // The first language in the list the page has texts for, however far down it is.
      {{{"LANGUAGE", "is:zh_TW"}, {"LANG", "en_US.UTF-8"}}, "zh-Hant", hant},
      {{{"LANGUAGE", "is:eu"}, {"LANG", "zh_CN.UTF-8"}}, "en", en},
      {{{"LANGUAGE", "eu:zh_CN:zh_TW"}}, "zh-Hans", hans},
      {{{"LANGUAGE", "sw_KE:fa:zh_HK:en"}}, "zh-Hant", hant},
      {{{"LANG", "de_DE.UTF-8"}}, "de", "Update verfügbar"},
      {{{"LANGUAGE", "is:fr_CA"}, {"LANG", "en_US.UTF-8"}}, "fr-CA", "Mise à jour disponible"},
      {{{"LANG", "es_MX.UTF-8"}}, "es-419", "Actualización disponible"},
      {{{"LANG", "pt_PT.UTF-8"}}, "pt-PT", "Atualização disponível"},
      {{{"LANG", "nn_NO.UTF-8"}}, "nb", "Oppdatering tilgjengelig"},
      {{{"LANGUAGE", "he_IL"}, {"LANG", "en_US.UTF-8"}}, "he", "יש עדכון זמין"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.environment));
    TempDir dir;
    write_file(dir / "script", std::string("inspect\t") + kReadyLine + "\n");
    Harness harness(dir, row.environment);
    const json page = harness.wait_for_page("ready");
    EXPECT_EQ(page["lang"], row.lang);
    EXPECT_EQ(page["title"], row.title);
  }
}

TEST(Window, EveryBrokenWorkerEndsItsRunAsStartFailed) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string script;
  };
  const Row rows[] = {
      {"dies half way", "inspect\t!progress 3 300 20\ninspect\t!abort\n"},
      {"prints garbage", "inspect\t{\"state\":\"verifying\"}\ninspect\tnot a projection\ninspect\t!sleep 2000\n"
                         "inspect\t" + std::string(kReadyLine) + "\n"},
      {"ends without a settled line", "inspect\t{\"state\":\"verifying\"}\ninspect\t!exit 0\n"},
      {"exits with a settled line, then prints more", "inspect\t" + std::string(kReadyLine) +
                                                          "\ninspect\t{\"state\":\"installing\"}\n"},
  };
  // The page asks for its first inspection as soon as it is up: the first worker's script is in place
  // before the window starts.
  write_file(dir / "script", rows[0].script);
  Harness harness(dir, {{"ORVANDELLE_HARNESS_ONCE",
                         "location.href = 'data:text/html,<title>elsewhere</title>';"
                         "window.open('data:text/html,popup'); window.open('https://example.invalid/');"}});
  std::string window;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!window.empty()) write_file(dir / "script", row.script);
    const std::size_t from = harness.size();
    if (!window.empty()) {
      // "Try again" starts the next inspection.
      const json page = harness.wait_for_page("failed");
      click_button(window, page);
    }
    const json page = harness.wait_for_page("failed", from);
    EXPECT_EQ(page["message"], "The updater stopped unexpectedly before it finished. Try again.\n"
                               "Error code: UPDATE_HELPER_START_FAILED");
    EXPECT_EQ(page["button"]["text"], "Try again");
    harness.wait_for([](const Entry& e) { return e.kind == "state" && !json::parse(e.text)["busy"].get<bool>(); },
                     "the run to end", from);
    if (window.empty()) {
      window = window_id();
      screenshot(window, "4-failed");
    }
  }

  // A worker that hangs keeps the window busy, and closed, until it goes on by itself: nothing kills it.
  const std::string gate = dir / "gate";
  write_file(dir / "script", "inspect\t{\"state\":\"verifying\"}\ninspect\t!wait " + gate + "\ninspect\t" +
                                 std::string(kReadyLine) + "\n");
  std::size_t from = harness.size();
  click_button(window, harness.wait_for_page("failed"));
  harness.wait_for_page("verifying", from);
  from = harness.size();
  request_close(window);
  harness.wait_for([](const Entry& e) { return is(e, "close", "refused"); }, "the refusal", from);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(harness.exited());
  write_file(gate, "");
  harness.wait_for_page("ready", from);

  // Idle again: the same close request now closes the window.
  from = harness.size();
  request_close(window);
  harness.wait_for([](const Entry& e) { return is(e, "close", "accepted"); }, "the close", from);
  EXPECT_EQ(harness.wait_exit(), 0);
  // The page never left the built-in page, and opened no window: every run above was rendered by it.
  for (const auto& e : harness.entries()) {
    if (e.kind == "message") {
      EXPECT_TRUE(e.text == "inspect" || e.text.starts_with("resize:")) << e.text;
    }
  }
}

// The window starts no worker of its own: the first inspection is the one the page asks for, one worker
// for it. "Try again" then starts a worker of its own, and the page shows what that one found.
TEST(Window, TheFirstInspectionIsThePagesAndALaterOneStartsAfresh) {
  TempDir dir;
  write_file(dir / "script", "inspect\t{\"code\":\"UPDATE_INSTALLATION_NOT_FOUND\",\"state\":\"failed\"}\n");
  Harness harness(dir);
  json page = harness.wait_for_page("failed");
  EXPECT_NE(page["message"].get<std::string>().find("UPDATE_INSTALLATION_NOT_FOUND"), std::string::npos);
  harness.wait_for([](const Entry& e) { return e.kind == "state" && !json::parse(e.text)["busy"].get<bool>(); },
                   "the run to end");
  EXPECT_EQ(intents(harness), std::vector<json>{json::parse(R"({"action":"inspect","selection":null})")});

  write_file(dir / "script", std::string("inspect\t") + kReadyLine + "\n");
  const std::size_t from = harness.size();
  click_button(window_id(), page);
  page = harness.wait_for_page("ready", from);
  EXPECT_EQ(page["current"], "1.0.0");
  EXPECT_EQ(intents(harness), std::vector<json>(2, json::parse(R"({"action":"inspect","selection":null})")));
  std::vector<std::string> messages;
  for (const auto& e : harness.entries()) {
    if (e.kind == "message" && !e.text.starts_with("resize:")) messages.push_back(e.text);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"inspect", "inspect"}));
}

TEST(Window, APageThatNeedsRoomGetsATallerWindowAndGivesItBack) {
  TempDir dir;
  const std::string version = "1.0.0-beta." + std::string(3000, '7');
  write_file(dir / "script", "inspect\t" +
                                 json{{"currentVersion", version}, {"selection", "t"}, {"state", "ready"},
                                      {"targetVersion", "1.1.0"}}.dump() +
                                 "\ninstall\t{\"state\":\"cleaned\"}\n");
  Harness harness(dir);
  const std::string window = window_id();
  harness.wait_for([](const Entry& e) { return is(e, "message", "resize:480"); }, "the page to ask for room");
  harness.wait_for([](const Entry& e) { return is(e, "resize", "520x480"); }, "the taller window");
  EXPECT_NE(xdotool({"getwindowgeometry", window}).out.find("Geometry: 520x480"), std::string::npos);
  EXPECT_EQ(size_limits(window), "520x480..520x480");
  screenshot(window, "6-tall");
  const std::size_t from = harness.size();
  press(window, "Return");  // the focused "Install update" button, wherever it moved
  harness.wait_for_page("cleaned", from);
  harness.wait_for([](const Entry& e) { return is(e, "resize", "520x308"); }, "the usual size again", from);
  EXPECT_EQ(size_limits(window), "520x308..520x308");
}

TEST(Window, WithoutAWebViewAMessageBoxThenExit) {
  TempDir dir;
  write_file(dir / "script", "");
  Harness harness(dir, {{"ORVANDELLE_HARNESS_REFUSE_VIEW", "1"}});
  const std::string box = window_id();
  ASSERT_FALSE(box.empty());
  screenshot(box, "5-unavailable");
  EXPECT_FALSE(harness.exited());
  press(box, "Return");
  EXPECT_EQ(harness.wait_exit(), 0);
  for (const auto& e : harness.entries()) EXPECT_NE(e.kind, "message");
}

TEST(Window, WithoutADisplayWindowModeEndsQuietly) {
  auto result = testing_support::run(testing_support::bin_dir() + "/orvandelle-update", {},
                                     RunOptions{.set_environment = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                                                .unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
}

// A worker never shows anything: the web engine and the window toolkit stay out of its memory, and
// only window mode loads them.
TEST(Window, AWorkerRunsWithoutTheToolkit) {
  auto input = platform::make_pipe();
  ASSERT_TRUE(input.has_value());
  auto child = platform::spawn(platform::SpawnOptions{
      .program = testing_support::bin_dir() + "/orvandelle-update",
      .arguments = {"--standalone-worker"},
      .set_environment = {{"ASAN_OPTIONS", "detect_leaks=0"}},
      .stdin_fd = input->read.get(),
  });
  ASSERT_TRUE(child.has_value());
  input->read.reset();
  const std::string proc = "/proc/" + std::to_string(child->pid());
  // Until its intent arrives the worker waits in a read of its standard input (system call 0), long
  // after everything it is linked with was loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string call;
  while (!call.starts_with("0 0x0 ") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(proc + "/syscall");
    std::getline(in, call);
  }
  EXPECT_TRUE(call.starts_with("0 0x0 ")) << call;
  std::ifstream maps(proc + "/maps");
  std::ostringstream loaded;
  loaded << maps.rdbuf();
  EXPECT_NE(loaded.str().find("libc.so"), std::string::npos);
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "libglib-2.0"}) {
    EXPECT_EQ(loaded.str().find(library), std::string::npos) << library;
  }
  input->write.reset();
  EXPECT_EQ(child->wait().value_or(-2), 1);  // an empty intent is refused
}

TEST(Window, TheExecutableCarriesTheMarker) {
  std::ifstream in(testing_support::bin_dir() + "/orvandelle-update", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_NE(bytes.str().find("ORVANDELLE_UPDATE_UI_V1"), std::string::npos);
}

}  // namespace
