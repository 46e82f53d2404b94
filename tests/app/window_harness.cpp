// The update window as the updater builds it, for tests and demonstrations that need a worker they can
// steer. Without arguments it runs the real window (the same shell, logic, bridge and page) and logs
// what it sees; with "--standalone-worker" it is the worker the window starts, and plays the script of
// the file named by ORVANDELLE_HARNESS_SCRIPT instead of updating anything. The real updater has no
// such switch.
//
// Script lines, each "ACTION<tab>STEP" where ACTION is the intent's action or "*" for any:
//   a line of text          printed as it stands, with a line feed (JSON or garbage alike)
//   !sleep MS               pauses
//   !wait PATH              pauses until PATH exists (at most a minute, so no worker outlives a test)
//   !progress N TOTAL MS    prints N "preparing" lines counting up to TOTAL bytes, one every MS
//   !exit STATUS            ends the worker at once
//   !abort                  ends it by a signal
//
// ORVANDELLE_HARNESS_ONCE holds a script run once in the page before the first probe;
// ORVANDELLE_HARNESS_REFUSE_VIEW makes the web view count as impossible to create.
//
// Log lines (ORVANDELLE_HARNESS_LOG, appended whole): "<ms since the epoch of the steady clock>
// <kind> <text>", kinds: start, message, script, state, close, dom, resize, intent, emit, exit.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <csignal>

#include <nlohmann/json.hpp>

#include "app/window/observer.h"
#include "app/window/worker.h"
#include "updates/helper/worker_protocol.h"

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Appends one whole line to the log; concurrent writers (window and worker) never interleave a line.
void log(std::string_view kind, std::string_view text) {
  const char* path = std::getenv("ORVANDELLE_HARNESS_LOG");
  if (path == nullptr) return;
  std::string line = std::to_string(now_ms()) + " " + std::string(kind) + " " + std::string(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line += '\n';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void print_line(const std::string& text) {
  std::cout << text << '\n' << std::flush;
  log("emit", text);
}

int scripted_worker() {
  auto intent = updates::helper::read_intent(STDIN_FILENO);
  if (!intent) {
    print_line("{\"code\":\"UPDATE_REQUEST_INVALID\",\"state\":\"failed\"}");
    return 1;
  }
  log("intent", nlohmann::json{{"action", intent->action},
                               {"selection", intent->selection ? nlohmann::json(*intent->selection) : nullptr}}
                    .dump());
  const char* script_path = std::getenv("ORVANDELLE_HARNESS_SCRIPT");
  std::ifstream script(script_path != nullptr ? script_path : "");
  std::string line;
  while (std::getline(script, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string action = line.substr(0, tab);
    const std::string step = line.substr(tab + 1);
    if (action != "*" && action != intent->action) continue;
    std::istringstream words(step);
    std::string command;
    words >> command;
    if (command == "!sleep") {
      long ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (command == "!wait") {
      std::string path;
      words >> path;
      for (int i = 0; i < 3000 && ::access(path.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (command == "!progress") {
      unsigned long long count = 0, total = 0;
      long ms = 0;
      words >> count >> total >> ms;
      for (unsigned long long i = 0; i < count; ++i) {
        const unsigned long long bytes = count > 1 ? total * i / (count - 1) : total;
        print_line(nlohmann::json{{"bytes", bytes}, {"state", "preparing"}, {"totalBytes", total}}.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    } else if (command == "!exit") {
      int status = 0;
      words >> status;
      log("exit", std::to_string(status));
      std::_Exit(status);
    } else if (command == "!abort") {
      std::signal(SIGABRT, SIG_DFL);
      std::abort();
    } else {
      print_line(step);
    }
  }
  return 0;
}

// What a test reads back from the page after every change: texts, the button, the progress bar and where
// the versions box is.
constexpr char kProbe[] = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  const b = $('primary'), p = $('progress'), o = $('percentage');
  const r = b.getBoundingClientRect();
  const v = document.querySelector('.versions').getBoundingClientRect();
  return {
    state: document.body.dataset.state || '', lang: document.documentElement.lang,
    title: $('title').textContent, message: $('message').textContent,
    current: $('current').textContent, target: $('target').textContent,
    button: { text: b.textContent, disabled: b.disabled, focused: document.activeElement === b,
              x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), left: Math.round(r.left) },
    progress: { hidden: p.hidden, indeterminate: !p.hasAttribute('value'), value: p.value },
    percentage: { hidden: o.hidden, text: o.textContent },
    versions: { left: v.left, top: v.top, right: v.right, bottom: v.bottom },
    code: (() => {
      const c = document.querySelector('#message .code');
      if (c === null) return null;
      const cr = c.getBoundingClientRect();
      return { text: c.textContent, x: Math.round(cr.left + cr.width / 2), y: Math.round(cr.top + cr.height / 2) };
    })(),
    selection: String(window.getSelection()),
    height: window.innerHeight,
  };
})())JS";

class LoggingObserver final : public app::WindowObserver {
 public:
  void page_message(std::string_view text) override { log("message", text); }
  void script_run(std::string_view script) override { log("script", script); }
  void state(bool busy, const std::optional<std::string>& selection) override {
    log("state", nlohmann::json{{"busy", busy}, {"selection", selection ? nlohmann::json(*selection) : nullptr}}
                     .dump());
  }
  void close_requested(bool closing) override { log("close", closing ? "accepted" : "refused"); }
  std::string probe_script() override {
    // A script a test wants run in the page once, ahead of the first probe (to try what the page must
    // not be able to do).
    std::string script = kProbe;
    if (const char* once = std::getenv("ORVANDELLE_HARNESS_ONCE"); once != nullptr && !once_done_) {
      once_done_ = true;
      script = std::string("try {") + once + "} catch (e) {}\n" + script;
    }
    return script;
  }
  void probed(std::string_view json) override { log("dom", json); }
  void resized(int width, int height) override { log("resize", std::to_string(width) + "x" + std::to_string(height)); }
  bool refuse_web_view() override { return std::getenv("ORVANDELLE_HARNESS_REFUSE_VIEW") != nullptr; }

 private:
  bool once_done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == app::kWorkerSwitch) return scripted_worker();
  if (argc != 1) return 2;
  log("start", std::to_string(::getpid()));
  LoggingObserver observer;
  const int status = app::run_window(observer);
  log("exit", std::to_string(status));
  return status;
}
