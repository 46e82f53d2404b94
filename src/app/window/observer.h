// A window run watched from inside: what a test harness sees of the window it links. The updater's
// own window mode watches nothing (app::run_window()).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

class WindowObserver {
 public:
  virtual ~WindowObserver() = default;

  // Every text message the page sent, accepted or ignored.
  virtual void page_message(std::string_view text) { (void)text; }
  // Every script the native side ran in the page.
  virtual void script_run(std::string_view script) { (void)script; }
  // After each event the main thread handled: the window state it left.
  virtual void state(bool busy, const std::optional<std::string>& selection) { (void)busy, (void)selection; }
  // A close request from the frame, and whether it closed the window.
  virtual void close_requested(bool closing) { (void)closing; }
  // A script run after each script above and each page message; its result (as JSON text) goes to
  // `probed`. Empty: nothing is probed.
  virtual std::string probe_script() { return {}; }
  virtual void probed(std::string_view json) { (void)json; }
  // The window's content size changed to width x height.
  virtual void resized(int width, int height) { (void)width, (void)height; }
  // Makes the web view count as impossible to create, so the message box shows.
  virtual bool refuse_web_view() { return false; }
};

// Window mode as app::run_window() runs it, watched by `observer`; always returns exit status 0.
int run_window(WindowObserver& observer);

}  // namespace app
