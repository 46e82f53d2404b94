// The built-in page in the engine that shows it: WebKitGTK loads the page exactly as the window does,
// under a private X server, and every test drives `window.project` and reads the DOM back. Console
// errors, uncaught exceptions, policy violations and every message the page posts are recorded.
#include "app/window/page.h"
#include "app/window/languages.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/display.h"
#include "support/support.h"
#include "updates/error.h"

// The toolkit and the engine keep caches and singletons for the life of the process; their memory is
// not ours to account for.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its unmangled name, hence the extern "C". Each entry
  // is matched as a substring against the modules and functions in a leak's stack. The adjacent
  // literals join into one string, so an entry needs its own \n or it would fuse with the next one
  // and match nothing.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libfontconfig\nleak:libpango\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libatk\nleak:libatspi\nleak:libEGL\nleak:libGL\nleak:libgallium\nleak:libX11\n"
         "leak:libdbus\nleak:libgmodule\nleak:libepoxy\n";
}

namespace {

using nlohmann::json;

// One X server and one toolkit for the whole test program: GTK initialises once per process.
class DisplayEnvironment final : public testing::Environment {
 public:
  // GoogleTest calls this once, before the first test. The order matters: the server must be
  // running before DISPLAY can name it, and the environment must be set before GTK starts, because
  // GTK picks its backend and its display while initialising.
  void SetUp() override {
    display_ = std::make_unique<testing_support::VirtualDisplay>();
    // A fatal failure in a global environment's SetUp makes GoogleTest skip the tests, so a
    // missing X server is reported once here instead of as a failure in each test.
    ASSERT_FALSE(display_->name().empty());
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // gtk_init_check returns FALSE when the display cannot be opened, where gtk_init would end the
    // whole process without a test report.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // Releases the server explicitly once the tests are done, rather than whenever GoogleTest
  // deletes the environment object.
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<testing_support::VirtualDisplay> display_;
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership and deletes the object; the pointer exists to give the call a home at
// namespace scope and must not be deleted here.
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Recorded before the page's own script runs, in the page's world: anything that goes wrong in it.
constexpr char kRecorder[] = R"JS(
  window.__problems = [];
  const error = console.error.bind(console);
  console.error = (...args) => { window.__problems.push('console.error: ' + args.map(String).join(' ')); error(...args); };
  window.addEventListener('error', (e) => window.__problems.push('uncaught: ' + e.message));
  window.addEventListener('unhandledrejection', (e) => window.__problems.push('rejection: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation', (e) => window.__problems.push('policy: ' + e.violatedDirective));
)JS";

// What the tests read back: the page's visible state, as JSON text.
constexpr char kSnapshot[] = R"JS(
  const $ = (id) => document.getElementById(id);
  const b = $('primary'), p = $('progress'), o = $('percentage');
  return JSON.stringify({
    state: document.body.dataset.state || '', lang: document.documentElement.lang,
    title: $('title').textContent, message: $('message').textContent,
    current: $('current').textContent, target: $('target').textContent,
    button: { text: b.textContent, disabled: b.disabled, focused: document.activeElement === b },
    progress: { hidden: p.hidden, indeterminate: !p.hasAttribute('value'), value: p.value,
                animation: getComputedStyle(p).animationName,
                duration: getComputedStyle(p).animationDuration },
    percentage: { hidden: o.hidden, text: o.textContent },
    height: window.innerHeight,
    shown: [...document.body.children].filter((e) => !e.hidden && e.tagName !== 'SCRIPT')
             .map((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible'),
    problems: window.__problems,
  });
)JS";

// The page in a window of the updater's size, with the updater's message channel and navigation rules.
class Page {
 public:
  // `language` is the engine's; `listed`, when given, the whole list the window puts into the page.
  explicit Page(const char* language, const std::optional<std::vector<std::string>>& listed = std::nullopt) {
    // A fresh context for each Page keeps one page's language list from reaching the next. The
    // view takes its own reference to the context, so this one can be dropped when the constructor
    // ends.
    GRefContext context(webkit_web_context_new());
    // The setter expects a null-terminated array of strings, which is why the single language is
    // followed by nullptr.
    const char* languages[] = {language, nullptr};
    webkit_web_context_set_preferred_languages(context.get(), languages);
    // The reference returned here belongs to the Page and is given back in the destructor; the
    // view holds another one of its own.
    content_ = webkit_user_content_manager_new();
    // Added before the load and injected at document start, so the listeners are in place before
    // the page's inline script runs and even its first error is caught. The two null lists mean
    // that no address is singled out or excluded.
    webkit_user_content_manager_add_script(
        content_, webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    // The part after "::" must equal the handler name registered on the next line, and it is also
    // the name the page uses in window.webkit.messageHandlers. Connecting before registering means
    // no message can arrive without a listener.
    g_signal_connect(content_, "script-message-received::updater", G_CALLBACK(&Page::on_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, "updater");
    // The context and the content manager can be set only while the view is being constructed, so
    // they are passed as properties here. The new widget's reference is floating until the window
    // adopts it below.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                         content_, nullptr));
    // Connected before the load, so the page's own first navigation is decided and recorded by
    // on_policy too.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Page::on_policy), this);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // 308 is the usual height, to which the page's "resize:" messages are relative in the tests: a
    // page whose text fits stays here and posts no request.
    size(308);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // A missing list and an empty list are different cases. With nullopt the built-in page is
    // loaded untouched; with an empty vector it still passes through page_with_languages, which is
    // how the empty-list row of the language test is reached.
    const std::string html = listed ? app::page_with_languages(app::page_html(), *listed) : std::string(app::page_html());
    // Without a base address the document is loaded as about:blank, the one address on_policy lets
    // through.
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
    // The page posts "inspect" from its own script, so once a message is here that script has run
    // and window.project can be called. If it stays silent, wait_until records a failure and the
    // constructor still completes.
    wait_until([&] { return !messages.empty(); }, "the page's first message");
  }
  // Destroying the window also destroys the view inside it, and then the Page's reference to the
  // content manager is dropped. Events still queued are dispatched without blocking until none is
  // ready, while `messages` and `navigations` still exist, because the signal handlers were given
  // `this`.
  ~Page() {
    gtk_widget_destroy(window_);
    g_object_unref(content_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // The signal handlers hold the address of this object, so it must stay where it was built; a
  // copy would also unref and destroy the same GTK objects a second time.
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Runs `body` as an async function in the page and returns its JSON result.
  json call(const std::string& body) {
    struct Outcome {
      bool done = false;
      std::string text;
      std::string error;
    } outcome;
    // The body becomes that of an async function, so scripts may use `await` and must `return`
    // their result. A length of -1 means null-terminated text, and the null world name selects the
    // page's own world, where window.project and window.__problems live.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          // A null value means that the script threw or could not be run, with the reason in
          // `error`. A non-null value is a reference owned by this callback and is released below.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            out->error = error != nullptr ? error->message : "no result";
            g_clear_error(&error);
          } else {
            // The scripts return text, either from JSON.stringify or the literal 'null'. A result
            // of another type, such as undefined when a script forgets to return, is recorded as
            // "null" and so parses to a JSON null.
            if (jsc_value_is_string(value)) {
              char* s = jsc_value_to_string(value);
              out->text = s;
              g_free(s);
            } else {
              out->text = "null";
            }
            g_object_unref(value);
          }
          // Set last and on both routes, since this flag is what ends the wait in call(); an error
          // that skipped it would show up as a timeout without its message.
          out->done = true;
        },
        &outcome);
    wait_until([&] { return outcome.done; }, "a script's result");
    // A script error fails the test but does not stop it: the caller receives a JSON null. Tests
    // that index the result deeply first assert that it is an object.
    EXPECT_EQ(outcome.error, "") << body;
    if (!outcome.error.empty() || outcome.text.empty()) return nullptr;
    return json::parse(outcome.text);
  }

  // Hands `projection` (script text) to window.project, lets two frames pass, and reads the page back.
  json project(const std::string& projection) {
    // The projection is pasted in as source, not as a quoted string, so rows may hold JSON, looser
    // object literals, a throwing getter or nothing at all. The first frame callback runs before
    // the frame is drawn and the second one after it, so styles and layout have settled when
    // kSnapshot reads them.
    return call("window.project(" + projection +
                ");\nawait new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n" + kSnapshot);
  }
  // Reads the page as it stands, without waiting for a frame; wait_for_content or project comes
  // first where the visible state matters.
  json snapshot() { return call(kSnapshot); }
  // Waits until the page shows its content, which it holds back until its first answer or a moment
  // without one.
  void wait_for_content() {
    // The loop looks again after each change because any attribute of the root, `lang` for
    // instance, wakes the observer. No change can slip in between the check and observe(), as the
    // page's scripts run on one thread. The returned 'null' is there so that call() has JSON to
    // parse.
    call(R"JS(
      const root = document.documentElement;
      while (root.hasAttribute('data-waiting')) {
        await new Promise((done) => new MutationObserver(done).observe(root, { attributes: true }));
      }
      return 'null';
    )JS");
  }
  // Clicks the primary button as the user would (the element's own activation) and lets frames pass.
  void click() {
    // click() on a disabled button does nothing, which the tests for the waiting states rely on.
    // During the 50 ms the main loop keeps turning, so a message posted by the click has time to
    // reach on_message.
    call("document.getElementById('primary').click(); await new Promise((r) => setTimeout(r, 50)); return 'null';");
  }

  // Saves what the page shows as a PNG picture.
  void save_picture(const std::string& path) {
    struct Outcome {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } outcome;
    // Captures only the part of the page inside the window, so a picture shows cut-off content as
    // the user would see it. Like a script's result, the surface arrives through the main loop.
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          // The error detail is dropped; a failure is recognised by the null surface, which is
          // asserted on below before it is written.
          out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          out->done = true;
        },
        &outcome);
    wait_until([&] { return outcome.done; }, "a picture of the page");
    ASSERT_NE(outcome.surface, nullptr);
    EXPECT_EQ(cairo_surface_write_to_png(outcome.surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(outcome.surface);
  }

  // The engine's callbacks run inside g_main_context_iteration on this same thread, so `done` can
  // read plain variables that they set, without a lock. It is tested before the first iteration,
  // so a condition already met returns at once. Giving up is a non-fatal failure, and callers must
  // cope with a result that was not filled in.
  void wait_until(const std::function<bool()>& done, const char* what) {
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gave up waiting for " << what;
        return;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  // Starts with the "inspect" the constructor waited for. Tests clear it before a step to see just
  // what that step posts; a test that compares the whole list without clearing must count
  // "inspect" in.
  std::vector<std::string> messages;  // every message the page posted, in order
  // Filled before the decision is made, so refused addresses are listed as well.
  std::vector<std::string> navigations;  // every navigation the page attempted

 private:
  struct UnrefContext {
    void operator()(WebKitWebContext* c) const { g_object_unref(c); }
  };
  using GRefContext = std::unique_ptr<WebKitWebContext, UnrefContext>;

  // Exactly 520 x height, as the window keeps it.
  void size(int height) {
    // Equal minimum and maximum pin the window to one size. The limits are replaced before the
    // resize because a resize is held to the limits in force: going from 308 to 480 under the old
    // maximum would leave the window at 308.
    GdkGeometry limits{};
    limits.min_width = limits.max_width = 520;
    limits.min_height = limits.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(window_), 520, height);
  }

  // Runs in the main loop for each message the page posts. A value that is not a string is stored
  // as its JSON text, and one that has no JSON form as "(not text)", so a malformed message still
  // lands in the list and fails the checks there instead of disappearing.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    auto* page = static_cast<Page*>(data);
    page->messages.emplace_back(text != nullptr ? text : "(not text)");
    g_free(text);
    // Like the window: an accepted height becomes the content height.
    const std::string& message = page->messages.back();
    // "resize:" is seven characters long, so "resize:480" yields "480" and a height of 480. The
    // range of the number is not judged here but in expect_only_known_messages and in the tests
    // that compare the messages exactly.
    if (message.starts_with("resize:")) {
      page->size(std::stoi(message.substr(7)));
    }
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    // Requests for new windows and decisions about responses are refused and not recorded. The
    // check must come first, because the cast below is valid only for a navigation decision.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<Page*>(data)->navigations.push_back(uri);
    // Only the document loaded by the constructor may be navigated to; a link or script leading
    // elsewhere is noted above and then stopped.
    if (uri == "about:blank") {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // TRUE tells the engine that the decision has been made, so its default handling does not run
    // as well.
    return TRUE;
  }

  // Holds a reference that the destructor gives back.
  WebKitUserContentManager* content_ = nullptr;
  // Owned by the window that contains it, so it is gone once the window has been destroyed and
  // needs no unref of its own.
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

// Every message the page may send: the four actions and resize requests the window accepts.
void expect_only_known_messages(const Page& page) {
  // The alternatives spell out 280 to 480: 280-299, 300-399, 400-479 and 480 itself. regex_match
  // needs the whole message to fit, so "resize:481", "resize:1000" or "install now" all fail.
  static const std::regex known("close|inspect|install|recover|resize:(2[89][0-9]|3[0-9][0-9]|4[0-7][0-9]|480)");
  for (const auto& message : page.messages) EXPECT_TRUE(std::regex_match(message, known)) << message;
}

// Taken from the updater's own list of codes, so a code added there is tested here without a
// change and fails until the page has a text for it.
std::vector<std::string> codes() {
  std::vector<std::string> out;
  for (const auto code : updates::all_codes()) out.emplace_back(updates::code_text(code));
  return out;
}

// Built through the JSON library so that characters in the code are escaped properly; failed("X")
// gives {"code":"X","state":"failed"}.
std::string failed(const std::string& code) { return json{{"code", code}, {"state", "failed"}}.dump(); }

// A script literal with bare names and single quotes, not JSON; it works because project() pastes
// it in as source. The null versions are what bring both version fields back to a dash.
constexpr char kDetecting[] = "{state:'detecting',currentVersion:null,targetVersion:null}";
constexpr char kReady[] = R"({"currentVersion":"1.0.0","state":"ready","targetVersion":"1.1.0"})";
constexpr char kRecovery[] = R"({"currentVersion":"1.0.0","state":"recovery","targetVersion":"1.1.0"})";

// ---- The document ----------------------------------------------------------------------------------

TEST(Page, HeadAndBodyAsTheWindowNeedsThem) {
  Page page("en-US");
  page.wait_for_content();
  const json doc = page.call(R"JS(
    const metas = [...document.head.querySelectorAll('meta')].map((m) => ({
      charset: m.getAttribute('charset'), equiv: m.getAttribute('http-equiv'), name: m.getAttribute('name'),
      content: m.getAttribute('content') }));
    const img = document.querySelector('.symbol img');
    const q = (s) => document.querySelector(s);
    return JSON.stringify({
      metas, styles: document.querySelectorAll('style').length, scripts: document.querySelectorAll('script').length,
      links: document.querySelectorAll('link').length,
      order: [...document.body.children].filter((e) => e.tagName !== 'SCRIPT').map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '')),
      symbol: { hidden: q('header > span.symbol').getAttribute('aria-hidden'), width: img.width, height: img.height,
                naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight, png: img.src.startsWith('data:image/png;base64,') },
      title: q('header > h1#title') !== null,
      versions: { label: q('section.versions').getAttribute('aria-label'), columns: document.querySelectorAll('section.versions > .version').length,
                  arrow: q('section.versions').textContent.includes('\u2192'),
                  ids: [...document.querySelectorAll('section.versions .version > *')].map((e) => e.tagName.toLowerCase() + '#' + e.id) },
      live: q('p#message').getAttribute('aria-live'),
      progress: { max: q('progress#progress').max },
      button: q('footer > button#primary') !== null,
      background: getComputedStyle(document.body).backgroundColor, color: getComputedStyle(document.body).color,
      fontSize: getComputedStyle(document.body).fontSize, targetColor: getComputedStyle(q('#target')).color,
      // What the user sees in the window: the button whole, in view and not covered, and no element of the
      // page cut off by the window's edges or pushed out of sight behind a scroll bar.
      button_in_view: (() => {
        const r = q('#primary').getBoundingClientRect();
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&
               r.bottom <= innerHeight && q('#primary').contains(hit);
      })(),
      clipped: [...document.body.querySelectorAll('*')]
          .filter((e) => e.tagName !== 'SCRIPT' && e.getClientRects().length > 0)
          .filter((e) => { const r = e.getBoundingClientRect();
                           return r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight; })
          .map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '')),
      scrolls: document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight,
    });
  )JS");
  // The comparisons below index a const json, which requires an object; without this check a
  // failed script would go on with a null value.
  ASSERT_TRUE(doc.is_object());
  // Compares the whole list, in document order, so an added, missing or moved meta element fails
  // as well. Only the fields must match, not the order in which they are written. The policy's
  // "img-src data:" is what allows the embedded symbol while "default-src 'none'" shuts out other
  // sources.
  EXPECT_EQ(doc["metas"], json::parse(R"([
    {"charset":"utf-8","content":null,"equiv":null,"name":null},
    {"charset":null,"content":"default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:","equiv":"Content-Security-Policy","name":null},
    {"charset":null,"content":"width=device-width,initial-scale=1","equiv":null,"name":"viewport"}])"));
  EXPECT_EQ(doc["styles"], 1);
  EXPECT_EQ(doc["scripts"], 1);
  EXPECT_EQ(doc["links"], 0);
  // Each entry is the tag, then "#" and the id, then "." and the class where present: a section of
  // class "versions" reads "section.versions" and a paragraph with the id "message" reads
  // "p#message".
  EXPECT_EQ(doc["order"], json::parse(R"(["header","section.versions","p#message","progress#progress",
                                           "output#percentage","footer"])"));
  // The picture holds 128 x 128 pixels and is drawn at 36 x 36, so it stays sharp on screens with
  // a higher pixel density. It is hidden from screen readers.
  EXPECT_EQ(doc["symbol"], json::parse(R"({"hidden":"true","width":36,"height":36,"naturalWidth":128,
                                           "naturalHeight":128,"png":true})"));
  EXPECT_TRUE(doc["title"].get<bool>());
  EXPECT_EQ(doc["versions"], json::parse(R"({"label":"Versions","columns":2,"arrow":true,
      "ids":["small#current-label","strong#current","small#target-label","strong#target"]})"));
  EXPECT_EQ(doc["live"], "polite");
  EXPECT_EQ(doc["progress"]["max"], 100);
  EXPECT_TRUE(doc["button"].get<bool>());
  EXPECT_EQ(doc["background"], "rgb(32, 35, 39)");
  EXPECT_EQ(doc["color"], "rgb(230, 233, 237)");
  EXPECT_EQ(doc["fontSize"], "14px");
  EXPECT_TRUE(doc["button_in_view"].get<bool>());
  EXPECT_EQ(doc["clipped"], json::array());
  EXPECT_FALSE(doc["scrolls"].get<bool>());
  EXPECT_EQ(doc["targetColor"], "rgb(186, 255, 68)");

  // The source itself: the title starts empty and both versions show a dash until the script fills them.
  const std::string html(app::page_html());
  EXPECT_NE(html.find("<h1 id=\"title\"></h1>"), std::string::npos);
  EXPECT_NE(html.find("<strong id=\"current\">\u2014</strong>"), std::string::npos);
  EXPECT_NE(html.find("<strong id=\"target\">\u2014</strong>"), std::string::npos);
  EXPECT_NE(html.find("<progress id=\"progress\" max=\"100\" hidden>"), std::string::npos);
  EXPECT_NE(html.find("<output id=\"percentage\" hidden>"), std::string::npos);
  EXPECT_NE(html.find("<button id=\"primary\" type=\"button\" disabled>"), std::string::npos);
}

TEST(Page, OnLoadItAsksForAnInspectionAndNothingElse) {
  Page page("en-US");
  // Taken before the messages are compared: the round trip turns the main loop, giving a second
  // message or navigation from loading the chance to arrive and be noticed.
  const json shown = page.snapshot();
  EXPECT_EQ(page.messages, std::vector<std::string>{"inspect"});
  EXPECT_EQ(page.navigations, std::vector<std::string>{"about:blank"});
  EXPECT_EQ(shown["current"], "\u2014");
  EXPECT_EQ(shown["target"], "\u2014");
  EXPECT_TRUE(shown["button"]["disabled"].get<bool>());
  EXPECT_EQ(shown["problems"], json::array());
}

// Until its first answer the page shows only its background, so the first state the user sees is the
// answer itself; without an answer it shows "Starting…" after a moment rather than an empty window.
TEST(Page, ItsContentShowsOnceAnsweredOrAfterAMomentWithoutAnswer) {
  EXPECT_NE(std::string(app::page_html()).find("<html lang=\"en\" dir=\"ltr\" data-waiting>"), std::string::npos);
  // The four are the header, the versions, the message and the footer. The progress bar and the
  // percentage carry the `hidden` attribute when nothing is running, and kSnapshot leaves such
  // elements out of `shown`.
  const std::vector<bool> all_shown(4, true);
  {
    Page page("en-US");
    // Held as the page starts (its own moment may already have passed on a slow machine).
    const json held = page.call("document.documentElement.setAttribute('data-waiting', ''); " +
                                std::string(kSnapshot));
    // All four are still counted, since they lack the `hidden` attribute, but none is visible.
    // That sets holding back the content apart from hiding single elements.
    EXPECT_EQ(held["shown"], json(std::vector<bool>(4, false)));
    const json answered = page.project(kReady);
    EXPECT_EQ(answered["title"], "Update available");
    EXPECT_EQ(answered["shown"], json(all_shown));
    // Shown before it is focused: the engine does not focus a hidden button.
    EXPECT_TRUE(answered["button"]["focused"].get<bool>());
  }
  {
    Page page("en-US");
    // Nothing is projected here, so this returns only when the page itself removes `data-waiting`
    // after its own delay.
    page.wait_for_content();
    const json alone = page.snapshot();
    EXPECT_EQ(alone["state"], "starting");
    EXPECT_EQ(alone["title"], "Orvandelle Update");
    EXPECT_EQ(alone["shown"], json(all_shown));
  }
}

// ---- States --------------------------------------------------------------------------------------

TEST(Page, EveryStateInEnglish) {
  struct Row {
    std::string projection;
    std::string title;
    std::string message;
    std::string button;
    bool enabled;
    // Selects one of the three branches in the loop below; a number is the expected value of the
    // bar and, with "%" added, the expected text beside it.
    std::string progress;  // "hidden", "indeterminate" or the percentage
    std::string current, target;
  };
  const std::string dash = "\u2014";
  // The rows form one sequence on one page, so their order matters. "verifying" names no versions
  // yet expects 1.0.0 and 1.1.0, carried over from the kReady row before it; "complete" moves the
  // current version up to 1.1.0; kRecovery sets 1.0.0 again. In the second "preparing" row
  // 1,500,000 of 2,000,000 bytes makes 75.
  const Row rows[] = {
      {kDetecting, "Looking for Orvandelle", "Checking the installed application and the update\u2026",
       "Checking\u2026", false, "indeterminate", dash, dash},
      {kReady, "Update available",
       "Orvandelle 1.0.0 can be updated to 1.1.0. Quit Orvandelle before you install.", "Install update", true,
       "hidden", "1.0.0", "1.1.0"},
      {"{state:'verifying'}", "Checking", "Checking the files of Orvandelle\u2026", "Please wait\u2026", false,
       "indeterminate", "1.0.0", "1.1.0"},
      {R"({"bytes":0,"state":"preparing","totalBytes":2000000})", "Preparing the update",
       "Building the new version (0\u00a0B of 2.0\u00a0MB)\u2026", "Please wait\u2026", false, "0", "1.0.0", "1.1.0"},
      {R"({"bytes":1500000,"state":"preparing","totalBytes":2000000})", "Preparing the update",
       "Building the new version (1.5\u00a0MB of 2.0\u00a0MB)\u2026", "Please wait\u2026", false, "75", "1.0.0",
       "1.1.0"},
      {R"({"state":"installing"})", "Installing",
       "Replacing Orvandelle and starting the new version. This can take a minute\u2026", "Please wait\u2026", false,
       "indeterminate", "1.0.0", "1.1.0"},
      {R"({"state":"complete"})", "Update complete", "Orvandelle 1.1.0 is installed and running.", "Close", true,
       "hidden", "1.1.0", "1.1.0"},
      {kRecovery, "Interrupted update found",
       "An earlier update of Orvandelle did not finish. Recover the previous version before you update.", "Recover",
       true, "hidden", "1.0.0", "1.1.0"},
      // The restored version by name, and the update offered again from a fresh look.
      {R"({"state":"recovered"})", "Previous version restored",
       "The interrupted update was undone. Orvandelle 1.0.0 is installed again.", "Check again", true, "hidden",
       "1.0.0", "1.1.0"},
      {R"({"currentVersion":"1.1.0","state":"verifying","targetVersion":"1.1.0"})", "Already up to date",
       "Orvandelle 1.1.0 is the newest version. Checking for files an earlier update left behind\u2026",
       "Please wait\u2026", false, "indeterminate", "1.1.0", "1.1.0"},
      // Nothing the worker reports tells whether anything was left over to remove.
      {R"({"state":"cleaned"})", "Up to date", "Orvandelle is up to date. There is nothing to install.", "Close",
       true, "hidden", "1.1.0", "1.1.0"},
      {failed("UPDATE_APPLICATION_RUNNING"), "Update failed",
       "Orvandelle is still open. Quit Orvandelle, then try again.\nError code: UPDATE_APPLICATION_RUNNING",
       "Try again", true, "hidden", "1.1.0", "1.1.0"},
      {kDetecting, "Looking for Orvandelle", "Checking the installed application and the update\u2026",
       "Checking\u2026", false, "indeterminate", dash, dash},
  };
  Page page("en-US");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.projection);
    const json shown = page.project(row.projection);
    EXPECT_EQ(shown["lang"], "en");
    EXPECT_EQ(shown["title"], row.title);
    EXPECT_EQ(shown["message"], row.message);
    EXPECT_EQ(shown["button"]["text"], row.button);
    EXPECT_EQ(shown["button"]["disabled"], !row.enabled);
    // Whenever the user can act, the button has the keyboard focus.
    EXPECT_EQ(shown["button"]["focused"], row.enabled);
    EXPECT_EQ(shown["current"], row.current);
    EXPECT_EQ(shown["target"], row.target);
    // A running state shows the bar in one of two forms. Without a `value` attribute it is
    // indeterminate, has the moving animation and shows no percentage; with a value the animation
    // must be off and the percentage visible.
    if (row.progress == "hidden") {
      EXPECT_TRUE(shown["progress"]["hidden"].get<bool>());
      EXPECT_TRUE(shown["percentage"]["hidden"].get<bool>());
    } else if (row.progress == "indeterminate") {
      EXPECT_FALSE(shown["progress"]["hidden"].get<bool>());
      EXPECT_TRUE(shown["progress"]["indeterminate"].get<bool>());
      EXPECT_EQ(shown["progress"]["animation"], "sweep");
      EXPECT_EQ(shown["progress"]["duration"], "1.4s");
      EXPECT_TRUE(shown["percentage"]["hidden"].get<bool>());
    } else {
      EXPECT_FALSE(shown["progress"]["hidden"].get<bool>());
      EXPECT_FALSE(shown["progress"]["indeterminate"].get<bool>());
      EXPECT_EQ(shown["progress"]["value"], std::stoi(row.progress));
      EXPECT_EQ(shown["progress"]["animation"], "none");
      EXPECT_FALSE(shown["percentage"]["hidden"].get<bool>());
      EXPECT_EQ(shown["percentage"]["text"], row.progress + "%");
    }
    // The page's list of problems is not emptied between rows, so one error makes its own row and
    // the later ones fail; the first row reported is the one to look at.
    EXPECT_EQ(shown["problems"], json::array());
  }
  expect_only_known_messages(page);
}

TEST(Page, ProgressFromBytesAndTotal) {
  struct Row {
    std::string projection;
    std::string progress;  // "indeterminate" or the percentage shown
  };
  // Percentages are rounded down: 1 of 3 is 33, and 999 of 1000 stays at 99, so 100 appears only
  // when all bytes are done. More bytes than the total are held at 100, and absent bytes count as
  // 0. A total that is absent or zero gives nothing to divide by. In the last row both numbers
  // round to the same floating-point value in JavaScript, so their ratio is still 100.
  const Row rows[] = {
      {R"({"state":"preparing","bytes":0,"totalBytes":0})", "indeterminate"},
      {R"({"state":"preparing","bytes":5})", "indeterminate"},
      {R"({"state":"preparing"})", "indeterminate"},
      {R"({"state":"preparing","bytes":1,"totalBytes":3})", "33"},
      {R"({"state":"preparing","bytes":999,"totalBytes":1000})", "99"},
      {R"({"state":"preparing","bytes":1000,"totalBytes":1000})", "100"},
      {R"({"state":"preparing","bytes":5000,"totalBytes":1000})", "100"},
      {R"({"state":"preparing","totalBytes":1000})", "0"},
      {R"({"state":"preparing","bytes":18446744073709551615,"totalBytes":18446744073709551615})", "100"},
  };
  Page page("en-US");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.projection);
    const json shown = page.project(row.projection);
    EXPECT_EQ(shown["state"], "preparing");
    EXPECT_FALSE(shown["progress"]["hidden"].get<bool>());
    if (row.progress == "indeterminate") {
      EXPECT_TRUE(shown["progress"]["indeterminate"].get<bool>());
      EXPECT_TRUE(shown["percentage"]["hidden"].get<bool>());
    } else {
      EXPECT_EQ(shown["progress"]["value"], std::stoi(row.progress));
      EXPECT_EQ(shown["percentage"]["text"], row.progress + "%");
    }
  }
}

TEST(Page, ASettledRunShowsTheVersionNowInstalled) {
  struct Row {
    std::string name;
    std::vector<std::string> projections;
    std::string current, target;
  };
  const std::string dash = "\u2014";
  const std::string verifying = "{state:'verifying'}";
  const std::string cleaning = R"({"currentVersion":"1.1.0","state":"verifying","targetVersion":"1.1.0"})";
  // Each row is a whole run and just its last page is compared. In the run that offers a recovery
  // from 0.9.0, "verifying" then names 1.1.0 as current, yet "recovered" must return to 0.9.0: the
  // page has to remember the version the recovery was offered for, not the one shown last.
  const Row rows[] = {
      // Rows share one page, as runs share the window: these two come before any "recovery".
      {"a recovery the page never saw offered", {kDetecting, verifying, R"({"state":"recovered"})"}, dash, dash},
      {"an update whose versions the page never saw", {kDetecting, verifying, R"({"state":"complete"})"}, dash, dash},
      {"an update",
       {kDetecting, kReady, verifying, R"({"bytes":1,"state":"preparing","totalBytes":2})", verifying,
        R"({"state":"installing"})", R"({"state":"complete"})"},
       "1.1.0", "1.1.0"},
      {"a recovery", {kDetecting, kRecovery, verifying, R"({"state":"recovered"})"}, "1.0.0", "1.1.0"},
      {"a recovery after other versions were shown",
       {kDetecting, R"({"currentVersion":"0.9.0","state":"recovery","targetVersion":"1.1.0"})", cleaning,
        R"({"state":"recovered"})"},
       "0.9.0", "1.1.0"},
      {"a recovery whose line names the version", {kRecovery, verifying, R"({"currentVersion":"0.9.0","state":"recovered"})"},
       "0.9.0", "1.1.0"},
      {"a cleanup", {kDetecting, cleaning, R"({"state":"cleaned"})"}, "1.1.0", "1.1.0"},
      {"a cleanup where an install was offered", {kDetecting, kReady, verifying, R"({"state":"cleaned"})"}, "1.1.0",
       "1.1.0"},
      {"a failure leaves the versions as they were", {kDetecting, kReady, verifying, failed("UPDATE_LOCK_FAILED")},
       "1.0.0", "1.1.0"},
  };
  Page page("en-US");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json shown;
    // Intermediate snapshots are overwritten, but an error in one of them is not lost, because the
    // page's list of problems keeps growing.
    for (const auto& projection : row.projections) shown = page.project(projection);
    EXPECT_EQ(shown["current"], row.current);
    EXPECT_EQ(shown["target"], row.target);
    EXPECT_EQ(shown["problems"], json::array());
  }
}

// A recovery is waited for as the old version coming back, not as a check; an update's own check still
// reads as one. What "recovered" says depends on whether the page knows which version came back.
TEST(Page, ARecoveryReadsAsRestoringAndNamesTheVersionItRestored) {
  struct Row {
    const char* language;
    std::string title, message, button, done_message;
  };
  const Row rows[] = {
      {"en-US", "Restoring the previous version", "Restoring the previous version of Orvandelle\u2026",
       "Restoring\u2026", "The interrupted update was undone. Orvandelle 1.0.0 is installed again."},
      {"zh-CN", "正在恢复原来的版本", "正在恢复 Orvandelle 原来的版本…", "正在恢复…",
       "未完成的更新已撤销，Orvandelle 已恢复到 1.0.0。"},
      {"zh-TW", "正在復原原本的版本", "正在復原 Orvandelle 原本的版本…", "正在復原…",
       "未完成的更新已撤銷，Orvandelle 已回到 1.0.0。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    // The language is fixed when a page is built, so each row needs a page of its own.
    Page page(row.language);
    // The click has to come between the offer and "verifying". Both a recovery and an update
    // report "verifying", and it is the button the user pressed that tells the page which of the
    // two wordings to use.
    page.project(kRecovery);
    page.click();
    json shown = page.project("{state:'verifying'}");
    EXPECT_EQ(shown["title"], row.title);
    EXPECT_EQ(shown["message"], row.message);
    EXPECT_EQ(shown["button"]["text"], row.button);
    EXPECT_TRUE(shown["button"]["disabled"].get<bool>());
    // The same state reported again must keep the restoring words; they are not used up by the
    // first report.
    shown = page.project(R"({"state":"verifying"})");
    EXPECT_EQ(shown["button"]["text"], row.button);
    shown = page.project(R"({"state":"recovered"})");
    EXPECT_EQ(shown["message"], row.done_message);
    EXPECT_EQ(shown["current"], "1.0.0");
    // Drops the "inspect" from loading and the "recover" from the first click, so what remains is
    // the answer to the click on "Check again".
    page.messages.clear();
    page.click();
    EXPECT_EQ(page.messages, std::vector<std::string>{"inspect"});
    EXPECT_EQ(shown["problems"], json::array());
  }
  // An update's check after a recovery is a check again.
  Page page("en-US");
  // Walks through a finished recovery, the new look it leads to and then an install. If the page
  // kept its note of the recovery, the last "verifying" would wrongly read as restoring.
  page.project(kRecovery);
  page.click();
  page.project(R"({"state":"recovered"})");
  page.click();
  page.project(kReady);
  page.click();
  EXPECT_EQ(page.project("{state:'verifying'}")["title"], "Checking");
  // A recovery whose version the page never learnt says only that the old version is back.
  Page unseen("en-US");
  EXPECT_EQ(unseen.project(R"({"state":"recovered"})")["message"],
            "The interrupted update was undone. Orvandelle is back at the version it had before.");
}

TEST(Page, SizesAreWrittenInUnitsOfAThousand) {
  struct Row {
    std::uint64_t bytes, total;
    std::string text;
  };
  const Row rows[] = {
      {0, 999, "0\u00a0B of 999\u00a0B"},
      {999, 1000, "999\u00a0B of 1.0\u00a0kB"},
      {1500, 88'000, "1.5\u00a0kB of 88.0\u00a0kB"},
      {999'000, 2'000'000, "999.0\u00a0kB of 2.0\u00a0MB"},
      {1'500'000, 2'500'000'000, "1.5\u00a0MB of 2.5\u00a0GB"},
      {0, 3'000'000'000'000, "0\u00a0B of 3.0\u00a0TB"},
  };
  Page page("en-US");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const json shown =
        page.project(json{{"bytes", row.bytes}, {"state", "preparing"}, {"totalBytes", row.total}}.dump());
    EXPECT_EQ(shown["message"], "Building the new version (" + row.text + ")\u2026");
  }
}

TEST(Page, TheButtonSendsTheActionOfItsState) {
  struct Row {
    std::string projection;
    // Empty for the states in which the button is disabled and a click must send nothing.
    std::optional<std::string> message;
  };
  const Row rows[] = {
      {kReady, "install"},
      {kRecovery, "recover"},
      {R"({"state":"complete"})", "close"},
      {R"({"state":"cleaned"})", "close"},
      {R"({"state":"recovered"})", "inspect"},
      {failed("UPDATE_SELECTION_CHANGED"), "inspect"},
      {R"({"state":"unheard-of"})", "inspect"},
      {kDetecting, std::nullopt},
      {"{state:'verifying'}", std::nullopt},
      {R"({"bytes":1,"state":"preparing","totalBytes":2})", std::nullopt},
      {R"({"state":"installing"})", std::nullopt},
  };
  Page page("en-US");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.projection);
    page.project(row.projection);
    // Cleared after the projection, because showing a state may itself post a "resize:" request;
    // only what the clicks cause is left to compare.
    page.messages.clear();
    // A second click before the native side answers sends nothing more.
    page.click();
    page.click();
    if (row.message) {
      // Exactly one message after two clicks: the first click must block the button until the next
      // projection arrives.
      EXPECT_EQ(page.messages, std::vector<std::string>{*row.message});
    } else {
      EXPECT_TRUE(page.messages.empty());
    }
  }
}

// ---- Failure codes and languages -----------------------------------------------------------------

TEST(Page, EveryFailureCodeReadsAsAMessageInEachLanguage) {
  struct Language {
    const char* preferred;
    const char* lang;
    std::string generic;  // the text of a failure the page does not know
    std::string code;     // how the code is introduced
  };
  // English has to stay first, as its pass fills the `english` map that the other languages are
  // compared with. In another order the lookups would yield empty strings and the check for
  // untranslated texts would pass without checking anything.
  const Language languages[] = {
      {"en-US", "en", "The updater reported something this window does not understand. Try again.", "Error code: "},
      {"zh-CN", "zh-Hans", "更新程序报告了此窗口无法识别的信息。请重试。", "错误代码："},
      {"zh-TW", "zh-Hant", "更新程式回報了此視窗無法辨識的資訊。請再試一次。", "錯誤代碼："},
  };
  std::map<std::string, std::string> english;
  for (const auto& language : languages) {
    SCOPED_TRACE(language.preferred);
    Page page(language.preferred);
    for (const auto& code : codes()) {
      SCOPED_TRACE(code);
      const json shown = page.project(failed(code));
      EXPECT_EQ(shown["lang"], language.lang);
      EXPECT_EQ(shown["state"], "failed");
      const std::string message = shown["message"];
      // A failure message is the explanation, a line break, and then a line with the code. The
      // explanation is cut off at the break so that it can be compared without the code, which is
      // the same in each language.
      const auto line = message.find('\n');
      ASSERT_NE(line, std::string::npos) << message;
      EXPECT_TRUE(message.ends_with(code)) << message;  // the code itself, for support
      const std::string text = message.substr(0, line);
      // size() counts bytes, not characters: a Chinese character takes three bytes in UTF-8, so
      // the limit of 18 is reached by six of them.
      EXPECT_GE(text.size(), 18u);
      // The generic text here would mean that the page has no text of its own for this code.
      EXPECT_NE(text, language.generic);
      if (std::string(language.lang) == "en") {
        english[code] = text;
      } else {
        EXPECT_NE(text, english[code]) << "not translated";
        EXPECT_EQ(text.find("Try again"), std::string::npos);
      }
      EXPECT_FALSE(shown["button"]["disabled"].get<bool>());
      EXPECT_EQ(shown["problems"], json::array());
    }
    // A code the page has no text for: the generic text, and the code for support all the same.
    for (const std::string code : {"UPDATE_SOMETHING_NEW", "toString", "__proto__", "<b>1</b>"}) {
      // "toString" and "__proto__" exist on ordinary JavaScript objects, so a careless lookup in
      // the table would find something that is not a text. "<b>1</b>" would lose its tags if the
      // code were inserted as markup.
      SCOPED_TRACE(code);
      const json unknown = page.project(failed(code));
      EXPECT_EQ(unknown["state"], "failed");
      EXPECT_EQ(unknown["message"], language.generic + "\n" + language.code + code);
      EXPECT_FALSE(unknown["button"]["disabled"].get<bool>());
      EXPECT_EQ(unknown["problems"], json::array());
    }
    expect_only_known_messages(page);
  }
}

TEST(Page, LanguageFollowsThePagesLanguage) {
  struct Row {
    const char* preferred;
    const char* lang;
    const char* ready_title;
  };
  // For Chinese a script in the tag outweighs the region: "zh-HK" reads Traditional, but
  // "zh-Hans-HK" reads Simplified. Without a script TW, HK and MO lead to Traditional, while SG
  // and a plain "zh" lead to Simplified.
  const Row rows[] = {
      {"zh-CN", "zh-Hans", "有可用更新"},       {"zh-SG", "zh-Hans", "有可用更新"},
      {"zh-Hans", "zh-Hans", "有可用更新"},     {"zh", "zh-Hans", "有可用更新"},
      {"zh-Hans-HK", "zh-Hans", "有可用更新"},  {"zh-TW", "zh-Hant", "有可用的更新"},
      {"zh-HK", "zh-Hant", "有可用的更新"},     {"zh-MO", "zh-Hant", "有可用的更新"},
      {"zh-Hant", "zh-Hant", "有可用的更新"},   {"zh-Hant-TW", "zh-Hant", "有可用的更新"},
      {"en-GB", "en", "Update available"},    {"en-US", "en", "Update available"},
      // Languages the page has no texts for read English.
      {"is-IS", "en", "Update available"},    {"sw-KE", "en", "Update available"},
      {"fr-FR", "fr", "Mise à jour disponible"}, {"ja-JP", "ja", "アップデートがあります"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.preferred);
    Page page(row.preferred);
    const json shown = page.project(kReady);
    EXPECT_EQ(shown["lang"], row.lang);
    EXPECT_EQ(shown["title"], row.ready_title);
  }
}

// The engine tells the page only the first of the user's languages; the list the window puts into the
// page is read whole, and the first language the page has texts for wins.
TEST(Page, TheFirstLanguageOfTheWholeListThePageHas) {
  struct Row {
    const char* engine;
    std::vector<std::string> listed;
    const char* lang;
  };
  // Icelandic, Basque, Swahili, Persian and Welsh are languages the page has no texts for.
  const Row rows[] = {
      {"is", {"is", "zh-TW", "zh", "en-US"}, "zh-Hant"},
      {"eu", {"eu", "zh-CN", "zh-TW", "zh", "en-US"}, "zh-Hans"},
      {"is", {"is", "eu", "en-US"}, "en"},
      {"sw-KE", {"sw-KE", "fa", "zh-MO", "en"}, "zh-Hant"},
      {"fa", {"fa", "zh-Hans-HK", "en-GB"}, "zh-Hans"},
      {"en-GB", {"en-GB", "zh-CN"}, "en"},
      {"fr", {"fr", "zh-TW", "zh", "en-US"}, "fr"},
      {"cy", {"cy", "gsw-CH", "de-CH", "de", "en-US"}, "de"},
      // Nothing the page has: English.
      {"is", {"is", "eu"}, "en"},
      // An empty list says nothing: the engine's language stands.
      {"zh-TW", {}, "zh-Hant"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.listed));
    // The vector, even an empty one, becomes a list that is present, so the page goes through
    // page_with_languages in each row. In the first row "is" has no texts and is passed over, and
    // "zh-TW" gives Traditional before the plain "zh" after it can give Simplified.
    Page page(row.engine, row.listed);
    const json shown = page.project(kReady);
    EXPECT_EQ(shown["lang"], row.lang);
    EXPECT_EQ(shown["problems"], json::array());
  }
}

// ---- Bad input -----------------------------------------------------------------------------------

TEST(Page, AProjectionItCannotReadShowsTheGenericFailure) {
  // Each row is pasted between the brackets of window.project( ). The empty one therefore calls it
  // with no argument, Object.create(null) is an object without inherited methods, and the last one
  // throws as soon as its state is read. Others have the right shape with one wrong type, a
  // missing version, a negative size or a name in the wrong case.
  const char* const rows[] = {
      R"({"state":"unheard-of"})",
      R"({"state":"READY","currentVersion":"1.0.0","targetVersion":"1.1.0"})",
      R"({"state":"ready"})",
      R"({"state":"ready","currentVersion":"1.0.0"})",
      R"({"state":"ready","currentVersion":1,"targetVersion":"1.1.0"})",
      R"({"state":"recovery","currentVersion":"","targetVersion":"1.1.0"})",
      R"({"state":"failed"})",
      R"({"state":"failed","code":null})",
      R"({"state":"failed","code":["UPDATE_LOCK_FAILED"]})",
      R"({"state":"failed","code":""})",
      R"({"state":"recovered","currentVersion":7})",
      R"({"state":"preparing","bytes":"10","totalBytes":100})",
      R"({"state":"preparing","bytes":-1,"totalBytes":100})",
      R"({"state":"preparing","bytes":1,"totalBytes":{"n":1}})",
      R"({"state":"verifying","currentVersion":{"toString":1}})",
      R"({"state":"constructor"})",
      R"({"state":"__proto__"})",
      R"({"state":7})",
      R"({"code":"UPDATE_LOCK_FAILED"})",
      R"({})",
      R"([])",
      R"(["ready"])",
      R"("ready")",
      R"(null)",
      R"(42)",
      R"()",
      R"(Object.create(null))",
      R"({get state() { throw new Error('boom'); }})",
  };
  Page page("en-US");
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    // Puts the page into a good state before each row. If the bad projection were merely ignored,
    // "Update available" would still be showing and the checks would fail; it also keeps one row's
    // failure view from standing in for the next one's.
    page.project(kReady);
    const json shown = page.project(row);
    EXPECT_EQ(shown["state"], "unknown");
    EXPECT_EQ(shown["title"], "Something went wrong");
    EXPECT_EQ(shown["message"], "The updater reported something this window does not understand. Try again.");
    EXPECT_EQ(shown["button"]["text"], "Try again");
    EXPECT_FALSE(shown["button"]["disabled"].get<bool>());
    EXPECT_TRUE(shown["progress"]["hidden"].get<bool>());
    // An unreadable projection must be handled inside the page: even the error thrown by the
    // getter may not surface as an uncaught exception.
    EXPECT_EQ(shown["problems"], json::array());
  }
  // The page still works afterwards.
  EXPECT_EQ(page.project(kReady)["title"], "Update available");
  expect_only_known_messages(page);
}

TEST(Page, NothingFromAProjectionBecomesMarkup) {
  // If this were inserted as markup, the picture would fail to load and its handler would post
  // "install". The page's policy allows inline script and so would not stop it; the versions have
  // to be set as text.
  const std::string hostile = "<img src=x onerror=\"window.webkit.messageHandlers.updater.postMessage('install')\">"
                              "<b>1</b>&amp;";
  Page page("en-US");
  page.messages.clear();
  const json ready = page.project(json{{"currentVersion", hostile}, {"state", "ready"}, {"targetVersion", hostile}}.dump());
  EXPECT_EQ(ready["current"], hostile);
  EXPECT_EQ(ready["target"], hostile);
  EXPECT_NE(ready["message"].get<std::string>().find(hostile), std::string::npos);
  // The one image is the page's own symbol. A second image or a bold element would have come from
  // the projected versions.
  const json counts = page.call(
      "return JSON.stringify({ imgs: document.images.length, bold: document.querySelectorAll('b').length });");
  EXPECT_EQ(counts, json::parse(R"({"imgs":1,"bold":0})"));
  EXPECT_EQ(page.snapshot()["problems"], json::array());
  // The long texts wrap and ask for room, but never post anything else.
  for (const auto& message : page.messages) EXPECT_TRUE(message.starts_with("resize:")) << message;
}

// Every version an update can name is readable whole in the versions box, in every language: set
// smaller when it does not fit, wrapped when it fits at no size, never cut off. Each is saved as a
// picture (build/window-screenshots/page/LANGUAGE/versions-N.png).
TEST(Page, LongVersionsAreReadableInFull) {
  const std::string longest = "18446744073709551615.18446744073709551615.18446744073709551615-beta.18446744073709551615";
  // The second row puts a short version beside a long one, so each box must be sized by its own
  // text. The short pair comes last, after the longest, to show that a size once reduced goes back
  // up. `longest` fills each numeric part with the largest 64-bit number.
  const std::pair<std::string, std::string> rows[] = {
      {"10.20.300-beta.4000", "10.20.300-beta.4001"},
      {"1.0.0", "10.20.300-beta.4001"},
      {"123456.654321.999999-beta.123456", "123456.654321.999999-beta.123457"},
      {longest, longest},
      {"1.0.0", "1.1.0"},
  };
  for (const char* language : {"en-US", "zh-CN", "zh-TW"}) {
    SCOPED_TRACE(language);
    const std::string pictures = testing_support::bin_dir() + "/../window-screenshots/page/" + language;
    std::filesystem::create_directories(pictures);
    Page page(language);
    int n = 0;
    for (const auto& [current, target] : rows) {
      SCOPED_TRACE(current + " -> " + target);
      page.project(json{{"currentVersion", current}, {"state", "ready"}, {"targetVersion", target}}.dump());
      // Once the window has the height the page asked for.
      const json box = page.call(R"JS(
        await new Promise((r) => setTimeout(r, 100));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const read = (id) => {
          const e = document.getElementById(id), r = e.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(e);
          const t = range.getBoundingClientRect();
          return { text: e.textContent, fontSize: parseFloat(getComputedStyle(e).fontSize),
                   whole: e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight,
                   inside: t.left >= r.left - 0.5 && t.right <= r.right + 0.5 && t.top >= r.top - 0.5 && t.bottom <= r.bottom + 0.5,
                   inWindow: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight };
        };
        const b = document.getElementById('primary').getBoundingClientRect();
        return JSON.stringify({ current: read('current'), target: read('target'),
                                button: b.top >= 0 && b.bottom <= innerHeight });
      )JS");
      // Saved after the script above, which waits for the resize and two frames, so the picture
      // shows the final height and not the one before it.
      page.save_picture(pictures + "/versions-" + std::to_string(++n) + ".png");
      // Pairs the name of each element with the version it must show, so both boxes pass through
      // the same checks.
      for (const auto& [member, version] : {std::pair{"current", current}, std::pair{"target", target}}) {
        SCOPED_TRACE(member);
        EXPECT_EQ(box[member]["text"], version);
        EXPECT_TRUE(box[member]["whole"].get<bool>()) << box.dump();
        EXPECT_TRUE(box[member]["inside"].get<bool>()) << box.dump();
        EXPECT_TRUE(box[member]["inWindow"].get<bool>()) << box.dump();
        // Small enough to fit, never smaller than the smallest size the page sets.
        EXPECT_GE(box[member]["fontSize"].get<double>(), 16.0);
        // Short versions such as "1.0.0" must keep the full 26 pixels, including when the other
        // box had to shrink.
        if (version.size() <= 6) {
          EXPECT_EQ(box[member]["fontSize"].get<double>(), 26.0);
        }
      }
      EXPECT_TRUE(box["button"].get<bool>());
    }
    EXPECT_EQ(page.snapshot()["problems"], json::array());
  }
}

// The inspection's placeholder is not an answer: a page still waiting for its first answer keeps
// waiting through it, so "Looking for Orvandelle" does not flicker past before the answer.
TEST(Page, TheInspectionsPlaceholderIsNotShownAsTheFirstAnswer) {
  Page page("en-US");
  const json held = page.call("document.documentElement.setAttribute('data-waiting', ''); " + std::string(kSnapshot));
  EXPECT_EQ(held["shown"], json(std::vector<bool>(4, false)));
  // Nothing shows, the progress bar the placeholder asks for included.
  const json placeholder = page.project(kDetecting);
  // Five rather than four: the placeholder removes `hidden` from the progress bar, so it is now
  // counted too, but the page as a whole is still held back and none of them is visible.
  EXPECT_EQ(placeholder["shown"], json(std::vector<bool>(5, false)));
  // The text is already in place while invisible; only showing it is put off.
  EXPECT_EQ(placeholder["title"], "Looking for Orvandelle");
  const json answered = page.project(kReady);
  EXPECT_EQ(answered["shown"], json(std::vector<bool>(4, true)));
  EXPECT_TRUE(answered["button"]["focused"].get<bool>());
  // Once shown, an inspection the user asks for shows its placeholder at once.
  EXPECT_EQ(page.project(kDetecting)["shown"], json(std::vector<bool>(5, true)));
}

TEST(Page, AMessageThatNeedsMoreRoomAsksForItWithinTheWindowsRange) {
  Page page("en-US");
  // A long version wraps the message over many lines: the page asks for the most the window allows.
  const std::string long_version = "1.0.0-beta." + std::string(3000, '7');
  // Removes the "inspect" from loading, so the comparison below can demand the resize request and
  // nothing else.
  page.messages.clear();
  page.project(json{{"currentVersion", long_version}, {"state", "ready"}, {"targetVersion", "1.1.0"}}.dump());
  // The text would need more than 480, and the page must cap its request itself, asking once
  // rather than step by step.
  EXPECT_EQ(page.messages, std::vector<std::string>{"resize:480"});
  // Even more than the window can hold leaves the button in view: the message scrolls instead.
  EXPECT_EQ(page.call("await new Promise((r) => setTimeout(r, 300));"
                      "const r = document.getElementById('primary').getBoundingClientRect();"
                      "return JSON.stringify({ inView: r.top >= 0 && r.bottom <= window.innerHeight, height: innerHeight });"),
            json::parse(R"({"inView":true,"height":480})"));
  // A short message fits the usual size again.
  page.messages.clear();
  // The usual height is asked for again once the text is short; otherwise the window would stay at
  // 480.
  page.project(kReady);
  EXPECT_EQ(page.messages, std::vector<std::string>{"resize:308"});
  // Every ordinary state fits the usual size in every language: no request at all. Each is saved as a
  // picture (build/window-screenshots/page/LANGUAGE/) for a person to look at.
  const std::pair<const char*, std::string> states[] = {
      {"01-detecting", kDetecting},
      {"02-ready", kReady},
      {"03-verifying", "{state:'verifying'}"},
      {"04-preparing", R"({"bytes":1234567,"state":"preparing","totalBytes":48000000})"},
      {"05-installing", R"({"state":"installing"})"},
      {"06-complete", R"({"state":"complete"})"},
      {"07-recovery", kRecovery},
      {"08-recovering", "{state:'verifying'}"},
      {"09-recovered", R"({"state":"recovered"})"},
      {"10-cleaning", R"({"currentVersion":"1.1.0","state":"verifying","targetVersion":"1.1.0"})"},
      {"11-cleaned", R"({"state":"cleaned"})"},
      {"12-failed", failed("UPDATE_APPLICATION_RUNNING")},
      {"13-failed-unknown-code", failed("UPDATE_SOMETHING_NEW")},
      {"14-unknown", R"({"state":"unheard-of"})"},
  };
  for (const char* language : {"en-US", "zh-CN", "zh-TW"}) {
    SCOPED_TRACE(language);
    const std::string pictures = testing_support::bin_dir() + "/../window-screenshots/page/" + language;
    std::filesystem::create_directories(pictures);
    Page fresh(language);
    // There is no check inside this loop: a code whose text needs more room would post a "resize:"
    // message, and that would show in the comparison of all messages at the end.
    for (const auto& code : codes()) fresh.project(failed(code));
    for (const auto& [name, projection] : states) {
      fresh.project(projection);
      fresh.save_picture(pictures + "/" + name + ".png");
    }
    // Nothing is clicked on this page and its messages are not cleared, so the single "inspect"
    // from loading proves that none of the codes and states asked for another height.
    EXPECT_EQ(fresh.messages, std::vector<std::string>{"inspect"});
  }
}

// ---- Every language ------------------------------------------------------------------------------

// The languages the page must speak, as their tables name them.
const char* const kLanguages[] = {
    "ar", "ca", "cs", "da", "de", "el", "en", "es", "es-419", "fi", "fr", "fr-CA", "he", "hi", "hr", "hu", "id", "it",
    "ja", "ko", "ms", "nb", "nl", "pl", "pt-BR", "pt-PT", "ro", "ru", "sk", "sv", "th", "tr", "uk", "vi", "zh-Hans",
    "zh-Hant",
};
const std::set<std::string> kRightToLeft = {"ar", "he"};

std::string texts_dir() { return testing_support::source_dir() + "/src/app/window/page/texts"; }

// One language's table, read from its source file as the page's build step takes it.
json table_of(Page& page, const std::string& tag) {
  // A table's file holds one script expression. The brackets make its leading brace start an
  // object rather than a block, and the line breaks keep a line comment at the end of the file
  // from swallowing the closing bracket. A file that cannot be read leaves the brackets empty,
  // which is a syntax error that call() reports.
  std::ifstream in(texts_dir() + "/" + tag + ".js");
  std::stringstream source;
  source << in.rdbuf();
  return page.call("return JSON.stringify((\n" + source.str() + "\n));");
}

// Every member of English's table, as "a.b" paths with the text at each.
void flatten(const json& table, const std::string& prefix, std::map<std::string, json>& out) {
  // Goes down into nested objects and joins the names with dots: {"failed":{"button":"x"}} becomes
  // "failed.button" with "x". Other values are stored as they are, whatever their type, so callers
  // check that they are texts.
  for (const auto& [name, value] : table.items()) {
    if (value.is_object()) {
      flatten(value, prefix + name + ".", out);
    } else {
      out[prefix + name] = value;
    }
  }
}

std::set<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{\w+\})");
  // A set, because a translation may put the placeholders in another order or repeat one; only
  // which of them occur has to match.
  std::set<std::string> out;
  // A default-constructed iterator marks the end of the matches. The iterator reads from `text`
  // itself, so that string must outlive the loop.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// Each table has exactly English's members, each a text with English's placeholders; what English says in
// sentences every other language says in its own words.
TEST(PageTexts, EveryTableHasEnglishsMembers) {
  Page page("en-US");
  std::set<std::string> files;
  // The names of the files without their extension must equal kLanguages exactly, so neither a
  // table without an entry nor an entry without a table goes unnoticed.
  for (const auto& entry : std::filesystem::directory_iterator(texts_dir())) files.insert(entry.path().stem().string());
  EXPECT_EQ(files, std::set<std::string>(std::begin(kLanguages), std::end(kLanguages)));
  std::map<std::string, json> english;
  flatten(table_of(page, "en"), "", english);
  // A table that came out nearly empty would leave little to compare, and the checks below would
  // pass without saying much.
  ASSERT_GT(english.size(), 40u);
  for (const std::string tag : kLanguages) {
    SCOPED_TRACE(tag);
    const json table = table_of(page, tag);
    ASSERT_TRUE(table.is_object());
    EXPECT_EQ(table["lang"], tag);
    EXPECT_EQ(table["dir"], kRightToLeft.contains(tag) ? "rtl" : "ltr");
    std::map<std::string, json> members;
    flatten(table, "", members);
    std::vector<std::string> missing, extra;
    // Members are compared in both directions and collected, so a failure lists the names involved
    // instead of stopping at the first one.
    for (const auto& [name, text] : english) {
      if (!members.contains(name)) missing.push_back(name);
    }
    for (const auto& [name, text] : members) {
      if (!english.contains(name)) extra.push_back(name);
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(extra, std::vector<std::string>{});
    for (const auto& [name, text] : members) {
      SCOPED_TRACE(name);
      // An extra member has been reported above already, and looking it up in `english` would
      // insert an empty entry that the tables after this one would then be missing.
      if (!english.contains(name)) continue;
      ASSERT_TRUE(text.is_string());
      const std::string own = text, theirs = english[name];
      // A text that is empty in English must be empty in the other languages too, and a filled one
      // must be filled.
      EXPECT_EQ(own.empty(), theirs.empty());
      EXPECT_EQ(placeholders(own), placeholders(theirs));
      // Only whole sentences must differ from English. Short texts such as titles and buttons may
      // rightly be the same word in two languages, so they are not compared.
      const bool sentence = name.starts_with("codes.") || name.ends_with(".message");
      if (tag != "en" && sentence && !theirs.empty()) {
        EXPECT_NE(own, theirs) << "not translated";
      }
    }
  }
  EXPECT_EQ(page.snapshot()["problems"], json::array());
}

// Each language's letters are drawn by a face the system has, not as empty boxes: what the engine
// measures below is the text itself.
TEST(PageTexts, TheSystemHasAFaceForEveryLetter) {
  Page page("en-US");
  ASSERT_TRUE(FcInit());
  for (const std::string tag : kLanguages) {
    SCOPED_TRACE(tag);
    std::map<std::string, json> members;
    flatten(table_of(page, tag), "", members);
    std::set<char32_t> letters;
    for (const auto& [name, text] : members) {
      if (!text.is_string()) continue;
      const std::string utf8 = text;
      // There is no step in the loop header: the position moves by the number of bytes each
      // character takes, for example one for "a", two for "é" and three for most Chinese
      // characters. Malformed text gives a length that is not positive, and the assertion then
      // ends the test where the loop would otherwise not get past that byte.
      for (std::size_t i = 0; i < utf8.size();) {
        FcChar32 c = 0;
        const int length = FcUtf8ToUcs4(reinterpret_cast<const FcChar8*>(utf8.data() + i), &c,
                                        static_cast<int>(utf8.size() - i));
        ASSERT_GT(length, 0) << name;
        i += static_cast<std::size_t>(length);
        // Control characters, the space (0x20) and the non-breaking space (0xa0) draw nothing, so
        // they need no face.
        if (c > 0x20 && c != 0xa0) letters.insert(c);
      }
    }
    std::vector<std::string> missing;
    for (const char32_t c : letters) {
      // Asks for one character at a time, with a pattern whose character set holds just that
      // character. FcFontList returns the installed faces that cover the set; a query for all
      // letters at once would demand a single face that has every one of them.
      FcCharSet* set = FcCharSetCreate();
      FcCharSetAddChar(set, c);
      FcPattern* pattern = FcPatternCreate();
      FcPatternAddCharSet(pattern, FC_CHARSET, set);
      FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
      FcFontSet* faces = FcFontList(nullptr, pattern, fields);
      // Reported as a decimal code point, because a character without a face could not be read in
      // the output either.
      if (faces == nullptr || faces->nfont == 0) missing.push_back(std::to_string(static_cast<unsigned>(c)));
      // The pattern keeps its own hold on the character set, so both are released separately, and
      // all of this happens for each letter before the next one is looked up.
      if (faces != nullptr) FcFontSetDestroy(faces);
      FcObjectSetDestroy(fields);
      FcPatternDestroy(pattern);
      FcCharSetDestroy(set);
    }
    EXPECT_EQ(missing, std::vector<std::string>{}) << "code points without a face";
  }
}

// Which table a desktop's language reads: its own, a regional one, or a close one's.
TEST(PageTexts, EachLanguageTagReadsItsTable) {
  struct Row {
    const char* preferred;
    const char* lang;
  };
  // Where there is no table of its own, a tag goes to a near one: "es-MX" reads "es-419", "pt-AO"
  // reads "pt-PT", and "nn-NO" reads "nb". The old codes "iw" and "in" must still reach "he" and
  // "id". "sr-Latn-RS" has nothing close and ends at English.
  const Row rows[] = {
      {"es", "es"},         {"es-ES", "es"},      {"es-419", "es-419"}, {"es-MX", "es-419"}, {"es-AR", "es-419"},
      {"es-US", "es-419"},  {"pt", "pt-BR"},      {"pt-BR", "pt-BR"},   {"pt-PT", "pt-PT"},  {"pt-AO", "pt-PT"},
      {"fr-CH", "fr"},      {"fr-BE", "fr"},      {"fr-CA", "fr-CA"},   {"no", "nb"},        {"nn-NO", "nb"},
      {"nb-NO", "nb"},      {"no-NO", "nb"},      {"iw-IL", "he"},      {"he-IL", "he"},     {"in-ID", "id"},
      {"de-AT", "de"},      {"ar-EG", "ar"},      {"ca-ES-valencia", "ca"}, {"sr-Latn-RS", "en"}, {"en-AU", "en"},
      {"zh-HK", "zh-Hant"}, {"zh-Hant-HK", "zh-Hant"}, {"zh-Hans-SG", "zh-Hans"}, {"ja", "ja"}, {"ko-KR", "ko"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.preferred);
    // The engine is set to English in each row, so a result in another language can only come from
    // the list put into the page.
    Page page("en-US", std::vector<std::string>{row.preferred});
    EXPECT_EQ(page.project(kReady)["lang"], row.lang);
  }
}

// What the page measures of itself: each text element whose text reaches outside its own box or the
// window, and whether the window's content scrolls.
constexpr char kLayout[] = R"JS(
  const wanted = %HEIGHT%;
  for (let frames = 0; wanted !== 0 && innerHeight !== wanted && frames < 600; frames += 1) {
    await new Promise((r) => requestAnimationFrame(r));
  }
  const $ = (id) => document.getElementById(id);
  const outside = [];
  for (const id of ['title', 'current-label', 'current', 'target-label', 'target', 'message', 'percentage', 'primary']) {
    const e = $(id);
    if (e.getClientRects().length === 0) continue;
    const box = e.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(e);
    const words = range.getBoundingClientRect();
    const inside = (r) => r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
    const within = words.left >= box.left - 0.5 && words.right <= box.right + 0.5 &&
                   words.top >= box.top - 0.5 && words.bottom <= box.bottom + 0.5;
    if (!inside(box) || !within || e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight) outside.push(id);
  }
  const current = $('current').getBoundingClientRect(), target = $('target').getBoundingClientRect();
  return JSON.stringify({
    height: innerHeight, outside,
    scrolls: document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight,
    dir: document.documentElement.dir,
    arrow: document.querySelector('.arrow').textContent,
    currentFirst: current.left < target.left ? 'left' : 'right',
  });
)JS";

// Carries no state of its own; the parameter is the tag of the language, and each language runs as
// a separate test with its own page.
class EveryLanguage : public testing::TestWithParam<const char*> {};

// Every state and every failure code in the language, laid out in the window at the size the page asks
// for: nothing reaches outside its box or the window, and the window stays within its range. Each state
// is saved as a picture (build/window-screenshots/page/LANGUAGE/) for a person to look at.
TEST_P(EveryLanguage, ShowsEveryStateAndCodeInFull) {
  const std::string tag = GetParam();
  Page page(tag.c_str());
  const json table = table_of(page, tag);
  std::set<std::string> reasons;
  // The texts this language has for failure codes, used to check that the page shows one of its
  // own table's sentences.
  for (const auto& [name, text] : table["codes"].items()) reasons.insert(text.get<std::string>());

  // Checks the layout of the state on show and returns the measurements for further checks by the
  // caller. It uses only EXPECT checks, because GoogleTest's ASSERT macros cannot be used in a
  // function that returns a value.
  const auto laid_out = [&](const json& shown) {
    // The height the page asked for last, once the window has it.
    int height = 0;
    // The messages are not cleared in this test, so the last "resize:" in the list is the height
    // now in force, even if it was asked for by an earlier state. Zero means that none has been
    // asked for, and the script then measures without waiting.
    for (const auto& message : page.messages) {
      if (message.starts_with("resize:")) height = std::stoi(message.substr(7));
    }
    std::string script = kLayout;
    // The marker "%HEIGHT%" is eight characters long; with a request for 340 the script starts
    // with "const wanted = 340;" and waits, for at most 600 frames, until the window has that
    // height. Measuring sooner would report text as cut off while the window is still growing.
    script.replace(script.find("%HEIGHT%"), 8, std::to_string(height));
    const json layout = page.call(script);
    EXPECT_EQ(layout["outside"], json::array()) << shown.dump();
    EXPECT_FALSE(layout["scrolls"].get<bool>()) << shown.dump();
    EXPECT_GE(layout["height"].get<int>(), 308);
    EXPECT_LE(layout["height"].get<int>(), 480);
    EXPECT_EQ(shown["problems"], json::array());
    return layout;
  };

  const std::string generic = table["unknown"]["message"];
  for (const auto& code : codes()) {
    SCOPED_TRACE(code);
    const json shown = page.project(failed(code));
    EXPECT_EQ(shown["lang"], tag);
    const std::string message = shown["message"];
    const auto line = message.find('\n');
    ASSERT_NE(line, std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(code)) << message;
    // The line above the code must be one of this table's texts, which rules out a fallback to
    // English for a single code.
    EXPECT_TRUE(reasons.contains(message.substr(0, line))) << message;
    EXPECT_NE(message.substr(0, line), generic);
    EXPECT_EQ(shown["button"]["text"], table["failed"]["button"]);
    laid_out(shown);
  }

  const std::string pictures = testing_support::bin_dir() + "/../window-screenshots/page/" + tag;
  std::filesystem::create_directories(pictures);
  // The order makes up a plausible run on one page: "08-recovering" needs "07-recovery" directly
  // before it, because its button is the one clicked. The long versions in "02-ready" put the
  // narrow boxes to the test in each language.
  const std::pair<const char*, std::string> states[] = {
      {"01-detecting", kDetecting},
      {"02-ready", R"({"currentVersion":"10.20.300-beta.4000","state":"ready","targetVersion":"10.20.300-beta.4001"})"},
      {"03-verifying", "{state:'verifying'}"},
      {"04-preparing", R"({"bytes":1234567,"state":"preparing","totalBytes":48000000})"},
      {"05-installing", R"({"state":"installing"})"},
      {"06-complete", R"({"state":"complete"})"},
      {"07-recovery", kRecovery},
      {"08-recovering", "{state:'verifying'}"},
      {"09-recovered", R"({"state":"recovered"})"},
      {"10-cleaning", R"({"currentVersion":"1.1.0","state":"verifying","targetVersion":"1.1.0"})"},
      {"11-cleaned", R"({"state":"cleaned"})"},
      {"12-failed", failed("UPDATE_RELEASE_EXECUTABLE_MISMATCH")},
      {"13-failed-unknown-code", failed("UPDATE_SOMETHING_NEW")},
      {"14-unknown", R"({"state":"unheard-of"})"},
  };
  for (const auto& [name, projection] : states) {
    SCOPED_TRACE(name);
    // The recovery the user chose reads as restoring.
    const bool recovering = std::string(name) == "08-recovering";
    // Presses the recovery button of the previous state, which is still on show, before
    // "verifying" is projected; afterwards the button would be disabled.
    if (recovering) page.click();
    const json shown = page.project(projection);
    if (recovering) {
      EXPECT_EQ(shown["title"], table["recovering"]["title"]);
    }
    EXPECT_FALSE(shown["title"].get<std::string>().empty());
    EXPECT_FALSE(shown["button"]["text"].get<std::string>().empty());
    // Comes before the picture is saved, because it waits until the window has the height this
    // state asked for.
    const json layout = laid_out(shown);
    // The arrow points from the installed version to the new one, the way the language reads.
    const bool rtl = kRightToLeft.contains(tag);
    EXPECT_EQ(layout["dir"], rtl ? "rtl" : "ltr");
    // In a language read from right to left the installed version stands on the right, so the
    // arrow has to point left to lead from it to the new one.
    EXPECT_EQ(layout["currentFirst"], rtl ? "right" : "left");
    EXPECT_EQ(layout["arrow"], rtl ? "\u2190" : "\u2192");
    page.save_picture(pictures + "/" + name + ".png");
  }
  expect_only_known_messages(page);
}

// Gives each language's test a readable name that can be selected with a filter. GoogleTest
// accepts only letters, digits and underscores there, so "es-419" becomes "es_419"; the names must
// also stay distinct after the replacement.
INSTANTIATE_TEST_SUITE_P(Page, EveryLanguage, testing::ValuesIn(kLanguages), [](const auto& info) {
  std::string name = info.param;
  std::ranges::replace(name, '-', '_');
  return name;
});

}  // namespace
