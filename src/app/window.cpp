// Window mode on Linux: the update window as a GTK 3 window whose whole content is a WebKitGTK web view
// showing the built-in page. This file is only the shell: the event logic, the worker bridge and the
// page live in src/app/window/ and know nothing of GTK, so a shell around the system web view of another
// platform can drive them the same way.
//
// The toolkit is loaded when window mode starts, not linked: the same executable is started once per
// user action as a worker, which never shows anything, and loading the web engine with the hundred and
// more libraries it needs made up most of a worker's start (and so of the time to the first answer the
// page can show). Casts between the toolkit's types are plain casts: a checked cast would call into
// the toolkit before it is loaded.
#include "app/window.h"

#define G_DISABLE_CAST_CHECKS 1
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/window/events.h"
#include "app/window/languages.h"
#include "app/window/observer.h"
#include "app/window/page.h"
#include "app/window/worker.h"

namespace app {

namespace {

// Every toolkit function the shell calls, found by name in the loaded engine and the libraries it
// brought along.
#define ORVANDELLE_TOOLKIT_FUNCTIONS(X) \
  X(gtk_init_check) \
  X(gtk_window_new) \
  X(gtk_window_set_title) \
  X(gtk_widget_destroy) \
  X(gtk_window_set_geometry_hints) \
  X(gtk_window_resize) \
  X(gtk_widget_show_all) \
  X(gtk_message_dialog_new) \
  X(gtk_main_quit) \
  X(gtk_main) \
  X(gtk_dialog_run) \
  X(gtk_container_add) \
  X(gtk_css_provider_new) \
  X(gtk_css_provider_load_from_data) \
  X(gtk_widget_get_style_context) \
  X(gtk_style_context_add_provider) \
  X(g_signal_connect_data) \
  X(g_free) \
  X(g_object_unref) \
  X(g_idle_remove_by_data) \
  X(g_idle_add) \
  X(g_get_language_names) \
  X(g_clear_error) \
  X(webkit_web_view_evaluate_javascript) \
  X(webkit_policy_decision_ignore) \
  X(webkit_web_view_new_with_user_content_manager) \
  X(webkit_web_view_load_html) \
  X(webkit_web_view_evaluate_javascript_finish) \
  X(webkit_web_context_set_preferred_languages) \
  X(webkit_web_context_get_default) \
  X(webkit_user_content_manager_register_script_message_handler) \
  X(webkit_user_content_manager_new) \
  X(webkit_uri_request_get_uri) \
  X(webkit_policy_decision_use) \
  X(webkit_navigation_policy_decision_get_navigation_action) \
  X(webkit_navigation_action_get_request) \
  X(webkit_javascript_result_get_js_value) \
  X(jsc_value_to_string) \
  X(jsc_value_to_json) \
  X(jsc_value_is_string)

struct Toolkit {
#define ORVANDELLE_TOOLKIT_POINTER(name) decltype(&::name) name = nullptr;
  ORVANDELLE_TOOLKIT_FUNCTIONS(ORVANDELLE_TOOLKIT_POINTER)
#undef ORVANDELLE_TOOLKIT_POINTER
};

// The engine's library; loading it loads the toolkit and everything else it is linked with.
constexpr char kEngineLibrary[] = "libwebkit2gtk-4.1.so.0";

// Loads the toolkit once; nullptr when it cannot be loaded or lacks a function. It stays loaded until
// the process ends.
const Toolkit* load_toolkit() {
  static const Toolkit* const loaded = []() -> const Toolkit* {
    void* engine = ::dlopen(kEngineLibrary, RTLD_LAZY | RTLD_GLOBAL);
    if (engine == nullptr) return nullptr;
    static Toolkit toolkit;
#define ORVANDELLE_TOOLKIT_LOAD(name)                                                   \
  toolkit.name = reinterpret_cast<decltype(&::name)>(::dlsym(engine, #name)); \
  if (toolkit.name == nullptr) return nullptr;
    ORVANDELLE_TOOLKIT_FUNCTIONS(ORVANDELLE_TOOLKIT_LOAD)
#undef ORVANDELLE_TOOLKIT_LOAD
    return &toolkit;
  }();
  return loaded;
}

// The loaded toolkit; only called once run_window has loaded it.
const Toolkit& tk() { return *load_toolkit(); }

// g_signal_connect, which is a macro over the toolkit's function.
void connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  tk().g_signal_connect_data(instance, signal, handler, data, nullptr, static_cast<GConnectFlags>(0));
}

constexpr char kTitle[] = "Orvandelle Update";
// The name the page posts its messages to: window.webkit.messageHandlers.updater.postMessage(text).
constexpr char kMessageHandler[] = "updater";
constexpr char kUnavailable[] =
    "无法打开更新界面 / 無法開啟更新介面 / Update window unavailable.\n"
    "Windows: Microsoft Edge WebView2 Runtime is required.";

// The window's own background, the page's colour: until the web view's first frame the window shows
// it, and the toolkit's light grey would flash for a fifth of a second before the dark page.
constexpr char kWindowStyle[] = "window { background-color: #202327; }";

// Kept in the executable's read-only data so a build can be recognised as carrying this window.
constexpr char kMarker[] = "ORVANDELLE_UPDATE_UI_V1";

void touch_marker() {
  // A volatile read of the address cannot be optimised away, and neither can the text it points to.
  const char* volatile marker = kMarker;
  (void)marker;
}

// Owns one reference to a GObject.
struct GObjectUnref {
  void operator()(gpointer object) const { tk().g_object_unref(object); }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// A top-level widget, destroyed with everything inside it.
struct WidgetDestroy {
  void operator()(GtkWidget* widget) const { tk().gtk_widget_destroy(widget); }
};
using OwnedWindow = std::unique_ptr<GtkWidget, WidgetDestroy>;

// The user's languages in the order the desktop ranks them (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as
// the toolkit reads them), whether or not the C library has a locale generated for them. Left alone,
// the engine would take one language from the generated locale of LC_CTYPE, and a Chinese user without
// zh_CN.UTF-8 generated would read English.
std::vector<std::string> desktop_languages() {
  std::vector<std::string_view> names;
  for (const gchar* const* name = tk().g_get_language_names(); *name != nullptr; ++name) names.emplace_back(*name);
  return language_tags(names);
}

// Gives the web view the user's languages in order. The page learns only the first of them from the
// engine and reads the whole list from the page itself (page_with_languages).
void offer_languages(const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  std::vector<const gchar*> list;
  for (const std::string& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  tk().webkit_web_context_set_preferred_languages(tk().webkit_web_context_get_default(), list.data());
}

// The observer of a run that nobody watches.
WindowObserver& no_observer() {
  static WindowObserver none;
  return none;
}

class GtkWindowShell final : public Shell {
 public:
  explicit GtkWindowShell(WindowObserver& observer)
      : observer_(observer),
        queue_(std::make_shared<EventQueue>([this] {
          // Called from the posting thread; GLib's idle sources may be added from any thread, and
          // adding one wakes the main loop.
          tk().g_idle_add(&GtkWindowShell::drain, this);
        })),
        logic_(*this, [this](std::string action, std::optional<std::string> selection) {
          start_worker(std::move(action), std::move(selection));
        }) {}

  ~GtkWindowShell() override {
    // The loop has ended: bridges that still post reach nobody, and a wake already scheduled must not
    // run against this object.
    queue_->close();
    while (tk().g_idle_remove_by_data(this)) {
    }
  }

  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  // Builds the window; false when it cannot be made.
  bool make_window() {
    GtkWidget* window = tk().gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return false;
    window_.reset(window);
    tk().gtk_window_set_title(GTK_WINDOW(window), kTitle);
    if (GRef<GtkCssProvider> style(tk().gtk_css_provider_new()); style) {
      // A style that cannot be loaded leaves the toolkit's colour: the window still works.
      if (tk().gtk_css_provider_load_from_data(style.get(), kWindowStyle, -1, nullptr)) {
        tk().gtk_style_context_add_provider(tk().gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(style.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      }
    }
    fix_content_size(kContentHeight);
    connect(window, "delete-event", G_CALLBACK(&GtkWindowShell::on_delete), this);
    return true;
  }

  // Builds the web view with the built-in page; false when it cannot be made.
  bool make_web_view() {
    if (observer_.refuse_web_view()) return false;
    const std::vector<std::string> languages = desktop_languages();
    offer_languages(languages);
    GRef<WebKitUserContentManager> content(tk().webkit_user_content_manager_new());
    if (!content) return false;
    connect(content.get(), (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&GtkWindowShell::on_message), this);
    if (!tk().webkit_user_content_manager_register_script_message_handler(content.get(), kMessageHandler)) return false;
    GtkWidget* view = tk().webkit_web_view_new_with_user_content_manager(content.get());
    if (view == nullptr) return false;
    view_ = WEBKIT_WEB_VIEW(view);
    connect(view, "decide-policy", G_CALLBACK(&GtkWindowShell::on_decide_policy), nullptr);
    connect(view, "create", G_CALLBACK(&GtkWindowShell::on_create), nullptr);
    connect(view, "size-allocate", G_CALLBACK(&GtkWindowShell::on_size_allocate), this);
    tk().gtk_container_add(GTK_CONTAINER(window_.get()), view);

    const std::string page = page_with_languages(page_html(), languages);
    // No base URI: the page loads as "about:blank", the one navigation the filter lets through.
    tk().webkit_web_view_load_html(view_, page.c_str(), nullptr);
    tk().gtk_widget_show_all(window_.get());
    return true;
  }

  // The message box shown instead of the window when the page cannot be shown.
  void show_unavailable() {
    GtkWidget* box = tk().gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            kUnavailable);
    tk().gtk_window_set_title(GTK_WINDOW(box), kTitle);
    tk().gtk_dialog_run(GTK_DIALOG(box));
    tk().gtk_widget_destroy(box);
  }

  void run() { tk().gtk_main(); }

  // ---- Shell -----------------------------------------------------------------------------------------

  void run_script(std::string_view script) override {
    // No callback: the result, and any error the script raised, is of no interest.
    tk().webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    observer_.script_run(script);
    probe();
  }

  void set_content_height(std::uint32_t height) override { fix_content_size(height); }

  void request_exit() override {
    if (exit_requested_) return;
    exit_requested_ = true;
    tk().gtk_main_quit();
  }

 private:
  // Gives the window exactly this content size, with the frame's resize control off. Equal smallest and
  // largest sizes do both: a window GTK itself keeps from resizing would instead take the web view's
  // natural size, which follows the page's content and can grow to the whole screen.
  void fix_content_size(std::uint32_t height) {
    GdkGeometry size{};
    size.min_width = size.max_width = static_cast<int>(kContentWidth);
    size.min_height = size.max_height = static_cast<int>(height);
    tk().gtk_window_set_geometry_hints(GTK_WINDOW(window_.get()), nullptr, &size,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    tk().gtk_window_resize(GTK_WINDOW(window_.get()), static_cast<int>(kContentWidth), static_cast<int>(height));
  }

  // Only an action of the page starts a worker, the first inspection included: what the page shows is
  // never older than the request it answers.
  void start_worker(std::string action, std::optional<std::string> selection) {
    start_worker_bridge(queue_, std::move(action), std::move(selection));
  }

  void handle(UiEvent event) {
    logic_.handle(std::move(event));
    observer_.state(logic_.busy(), logic_.selection());
  }

  void probe() {
    std::string script = observer_.probe_script();
    if (script.empty()) return;
    tk().webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkWindowShell::on_probed, &observer_);
  }

  static void on_probed(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = tk().webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
      tk().g_clear_error(&error);
      return;
    }
    GRef<JSCValue> owned(value);
    if (char* json = tk().jsc_value_to_json(value, 0); json != nullptr) {
      static_cast<WindowObserver*>(data)->probed(json);
      tk().g_free(json);
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    for (UiEvent& event : self->queue_->take()) {
      if (self->exit_requested_) break;
      self->handle(std::move(event));
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    const bool closing = self->logic_.close_requested();
    self->observer_.close_requested(closing);
    // The window is never destroyed by the frame: it lives until the loop has ended.
    return TRUE;
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    JSCValue* value = tk().webkit_javascript_result_get_js_value(result);
    // Only text messages exist; anything else is ignored like an unknown text.
    if (value == nullptr || !tk().jsc_value_is_string(value)) return;
    char* text = tk().jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    tk().g_free(text);
    self->observer_.page_message(message);
    if (auto event = page_message(message)) self->queue_->post(std::move(*event));
    self->probe();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // The built-in page arrives as a navigation to "about:blank"; nothing may replace it.
        WebKitNavigationAction* action =
            tk().webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = tk().webkit_uri_request_get_uri(tk().webkit_navigation_action_get_request(action));
        if (uri != nullptr && std::string_view(uri) == "about:blank") {
          tk().webkit_policy_decision_use(decision);
        } else {
          tk().webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        tk().webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    if (allocation->width == self->width_ && allocation->height == self->height_) return;
    self->width_ = allocation->width;
    self->height_ = allocation->height;
    self->observer_.resized(allocation->width, allocation->height);
  }

  WindowObserver& observer_;
  std::shared_ptr<EventQueue> queue_;
  WindowLogic logic_;
  OwnedWindow window_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  bool exit_requested_ = false;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

int run_window(WindowObserver& observer) {
  touch_marker();
  // Without the toolkit, or without a display, there is no window to show; window mode then ends
  // quietly.
  if (load_toolkit() == nullptr) return 0;
  if (!tk().gtk_init_check(nullptr, nullptr)) return 0;
  GtkWindowShell shell(observer);
  if (!shell.make_window()) return 0;
  if (!shell.make_web_view()) {
    shell.show_unavailable();
    return 0;
  }
  shell.run();
  return 0;
}

int run_window() { return run_window(no_observer()); }

}  // namespace app
