// Observers on the platform's seam for tests: FailingCall fails one chosen platform call and records
// every call the platform layer makes meanwhile; BeforeCall (BeforeOpen for an open) changes the disk
// right before a call. Each is installed for as long as the object lives, so a failing assertion cannot
// leave it behind for the next test.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/seam.h"

namespace testing_support {

class FailingCall final : public platform::Observer {
 public:
  // Which call fails: the `occurrence`-th call (from 1) of kind `call` whose path ends with
  // `path_suffix` (any path, or none, when the suffix is empty) fails with `error` and does nothing.
  // Occurrence kEvery fails every such call: a status that cannot be read stays unreadable however
  // often a flow asks.
  static constexpr int kEvery = 0;
  struct Rule {
    platform::Call call;
    std::string path_suffix;
    int occurrence = 1;
    int error = EIO;
  };

  // Without a rule the object only records.
  explicit FailingCall(std::optional<Rule> rule = std::nullopt) : rule_(std::move(rule)) {
    platform::set_observer(this);
  }
  ~FailingCall() override { platform::set_observer(nullptr); }
  FailingCall(const FailingCall&) = delete;
  FailingCall& operator=(const FailingCall&) = delete;

  std::optional<int> before(const platform::CallInfo& call) override {
    seen_.push_back(Seen{call.call, call.path.empty() ? path_of(call.fd) : std::string(call.path)});
    if (!rule_ || call.call != rule_->call || !call.path.ends_with(rule_->path_suffix)) return std::nullopt;
    if (++matched_ != rule_->occurrence && rule_->occurrence != kEvery) return std::nullopt;
    fired_ = true;
    return rule_->error;
  }

  // A call on a descriptor is seen with the path the descriptor leads to.
  struct Seen {
    platform::Call call;
    std::string path;
  };
  [[nodiscard]] const std::vector<Seen>& seen() const { return seen_; }
  // Whether a call of kind `call` on a path ending with `path_suffix` was asked for (failed or not).
  [[nodiscard]] bool saw(platform::Call call, std::string_view path_suffix = {}) const {
    for (const Seen& s : seen_)
      if (s.call == call && std::string_view(s.path).ends_with(path_suffix)) return true;
    return false;
  }
  // Whether the rule's call was reached and failed.
  [[nodiscard]] bool fired() const { return fired_; }

 private:
  static std::string path_of(int fd) {
    if (fd < 0) return {};
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string();
  }

  std::optional<Rule> rule_;
  int matched_ = 0;
  bool fired_ = false;
  std::vector<Seen> seen_;
};

// Runs `action` once, right before the first call of kind `call` on a path ending with `suffix`: a
// change made between the checks before a call and the call itself. Installed for as long as the
// object lives.
class BeforeCall : public platform::Observer {
 public:
  BeforeCall(platform::Call call, std::string suffix, std::function<void()> action)
      : call_(call), suffix_(std::move(suffix)), action_(std::move(action)) {
    platform::set_observer(this);
  }
  ~BeforeCall() override { platform::set_observer(nullptr); }
  BeforeCall(const BeforeCall&) = delete;
  BeforeCall& operator=(const BeforeCall&) = delete;
  std::optional<int> before(const platform::CallInfo& call) override {
    if (call.call == call_ && call.path.ends_with(suffix_) && action_) std::exchange(action_, {})();
    return std::nullopt;
  }
  // Whether the call was reached and the action ran.
  [[nodiscard]] bool ran() const { return !action_; }

 private:
  platform::Call call_;
  std::string suffix_;
  std::function<void()> action_;
};

// The same right before the first open of a path ending with `suffix`.
class BeforeOpen final : public BeforeCall {
 public:
  BeforeOpen(std::string suffix, std::function<void()> action)
      : BeforeCall(platform::Call::OPEN, std::move(suffix), std::move(action)) {}
};

}  // namespace testing_support
