// The one seam through which tests and benchmarks observe and fail the platform's calls. Every call of
// the layer that changes the disk or can fail on it reports itself here first; an observer may fail it
// with an errno of its choosing, in which case the call does nothing. Nothing in the updater installs
// an observer: without one, each call costs one untaken branch.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

enum class Call {
  OPEN,
  READ,
  WRITE,
  FULL_SYNC,
  WRITE_OUT,
  BARRIER,
  STATUS,
  READ_LINK,
  REAL_PATH,
  SPACE,
  MAKE_DIRECTORY,
  REMOVE_DIRECTORY,
  REMOVE_FILE,
  RENAME,
  HARD_LINK,
  MAKE_SYMLINK,
  CHANGE_MODE,
  LOCK,
  LIST,
  SPAWN,
};

// One call as the observer sees it. `path` and `path2` are empty where the call has none (calls on a
// descriptor carry `fd`).
struct CallInfo {
  Call call;
  std::string_view path;
  std::string_view path2;
  int fd = -1;
};

// What `Observer::before` returns to make a synchronisation do nothing and report success: the
// power-loss proof drops one synchronisation at a time this way to show that it would notice. Only
// FULL_SYNC, WRITE_OUT and BARRIER honour it.
inline constexpr int kSkipCall = 0;

class Observer {
 public:
  virtual ~Observer() = default;
  // Before the call: an errno to fail it with (or kSkipCall, above), or nullopt to let it happen.
  virtual std::optional<int> before(const CallInfo& call) = 0;
  // After a call that happened: 0 on success, else its errno.
  virtual void after(const CallInfo& call, int error) { (void)call, (void)error; }
};

// Installs `observer` for this process (nullptr removes it). Not for concurrent use with running
// calls; tests install it before the flow they watch.
void set_observer(Observer* observer);

}  // namespace platform
