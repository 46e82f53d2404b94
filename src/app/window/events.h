// The update window's own logic, free of any window toolkit: the events that reach the main thread,
// the page's messages, the posting handle bridges use, and what the main thread does with each event.
// The toolkit shell (src/app/window.cpp) feeds it and carries out what it asks through `Shell`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace app {

// ---- Events ----------------------------------------------------------------------------------------

// One projection line of a worker, or a bridge's own failure projection.
struct ProjectionEvent {
  nlohmann::json value;
};
// A user action the page sent: "close", "inspect", "install" or "recover".
struct ActionEvent {
  std::string action;
};
// The page asks for a content height, already checked to lie within the window's range.
struct ResizeEvent {
  std::uint32_t height = 0;
};
using UiEvent = std::variant<ProjectionEvent, ActionEvent, ResizeEvent>;

// Window content: fixed width, the height the page may ask for.
inline constexpr std::uint32_t kContentWidth = 520;
inline constexpr std::uint32_t kContentHeight = 308;
inline constexpr std::uint32_t kMinResize = 280;
inline constexpr std::uint32_t kMaxResize = 480;

// The page's message as an event, or nullopt for every text the window ignores. Matching is exact and
// case-sensitive; "resize:" takes digits with one optional leading "+" naming an unsigned 32-bit number
// within kMinResize..kMaxResize.
[[nodiscard]] std::optional<UiEvent> page_message(std::string_view text);

// The failure projection a bridge reports for every run that did not reach a settled end.
[[nodiscard]] nlohmann::json start_failed_projection();

// The scripts the native side runs in the page.
[[nodiscard]] std::string project_script(const nlohmann::json& projection);
inline constexpr std::string_view kDetectingScript =
    "window.project({state:'detecting',currentVersion:null,targetVersion:null})";
inline constexpr std::string_view kVerifyingScript = "window.project({state:'verifying'})";

// ---- Posting handle --------------------------------------------------------------------------------

// Carries events from any thread to the main loop, in the order each thread posted them. `wake` runs
// (under the queue's lock, from the posting thread) whenever the queue turns non-empty, and must make
// the main loop call `take` soon. After `close` every post is dropped: the loop has ended.
class EventQueue {
 public:
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void post(UiEvent event);
  // Main thread: everything posted so far, oldest first.
  [[nodiscard]] std::deque<UiEvent> take();
  // Main thread, when the loop ends.
  void close();

 private:
  std::mutex mutex_;
  std::deque<UiEvent> events_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// ---- The main thread's handling ------------------------------------------------------------------

// What the event logic asks of the window; every call on the main thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Runs script in the page; its errors are ignored.
  virtual void run_script(std::string_view script) = 0;
  // Sets the content size to kContentWidth x `height`.
  virtual void set_content_height(std::uint32_t height) = 0;
  // Ends the event loop; the process then ends with status 0.
  virtual void request_exit() = 0;
};

// Starts one worker run for an action with the selection it carries, on a thread of its own.
using StartWorker = std::function<void(std::string action, std::optional<std::string> selection)>;

// `busy`, the remembered selection and what each event does to them.
class WindowLogic {
 public:
  WindowLogic(Shell& shell, StartWorker start_worker) : shell_(shell), start_worker_(std::move(start_worker)) {}

  void handle(UiEvent event);
  // The close control of the frame. Requests exit and returns true when idle; while a run is in
  // progress the window stays open and this returns false.
  bool close_requested();

  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] const std::optional<std::string>& selection() const { return selection_; }

 private:
  void action(const std::string& name);
  void projection(nlohmann::json value);

  Shell& shell_;
  StartWorker start_worker_;
  bool busy_ = false;
  std::optional<std::string> selection_;
};

}  // namespace app
