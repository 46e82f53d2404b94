#include "app/window/events.h"

#include <limits>

#include "app/bridge.h"

namespace app {

namespace {

// "+"? digits, as an unsigned 32-bit number; nullopt for anything else, an overflow included.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<UiEvent> page_message(std::string_view text) {
  if (text == "close" || text == "inspect" || text == "install" || text == "recover") {
    return ActionEvent{std::string(text)};
  }
  constexpr std::string_view kResize = "resize:";
  if (!text.starts_with(kResize)) return std::nullopt;
  const auto height = decimal_u32(text.substr(kResize.size()));
  if (!height || *height < kMinResize || *height > kMaxResize) return std::nullopt;
  return ResizeEvent{*height};
}

nlohmann::json start_failed_projection() {
  return nlohmann::json{{"code", "UPDATE_HELPER_START_FAILED"}, {"state", "failed"}};
}

std::string project_script(const nlohmann::json& projection) {
  // Compact, members sorted (the object keeps them in byte order); the lines were checked as UTF-8,
  // and `replace` keeps even a value built elsewhere from throwing. JSON text is a valid script
  // expression, so nothing else needs escaping.
  return "window.project(" + projection.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

// ---- EventQueue ------------------------------------------------------------------------------------

void EventQueue::post(UiEvent event) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  events_.push_back(std::move(event));
  if (events_.size() == 1 && wake_) wake_();
}

std::deque<UiEvent> EventQueue::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

void EventQueue::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

// ---- WindowLogic -----------------------------------------------------------------------------------

void WindowLogic::handle(UiEvent event) {
  if (auto* p = std::get_if<ProjectionEvent>(&event)) {
    projection(std::move(p->value));
  } else if (auto* a = std::get_if<ActionEvent>(&event)) {
    action(a->action);
  } else if (auto* r = std::get_if<ResizeEvent>(&event)) {
    // Resizing never depends on a run: a longer message may need room at any time.
    shell_.set_content_height(r->height);
  }
}

bool WindowLogic::close_requested() {
  if (busy_) return false;
  shell_.request_exit();
  return true;
}

void WindowLogic::action(const std::string& name) {
  // One run at a time: while a worker runs, closing and every further action are refused.
  if (busy_) return;
  if (name == "close") {
    shell_.request_exit();
    return;
  }
  // A fresh inspection finds the installation anew; an old choice must not ride along with it.
  if (name == "inspect") selection_.reset();
  std::optional<std::string> selection = selection_;
  busy_ = true;
  shell_.run_script(name == "inspect" ? kDetectingScript : kVerifyingScript);
  start_worker_(name, std::move(selection));
}

void WindowLogic::projection(nlohmann::json value) {
  if (is_settled(value)) busy_ = false;
  if (value.is_object()) {
    // The selection token stays on the native side: the page never sees it, and only a string
    // replaces the one remembered.
    if (const auto it = value.find("selection"); it != value.end()) {
      if (it->is_string()) selection_ = it->get<std::string>();
      value.erase(it);
    }
  }
  shell_.run_script(project_script(value));
}

}  // namespace app
