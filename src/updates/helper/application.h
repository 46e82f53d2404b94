// The application around a swap: making sure it is not running, relaunching it with the start
// confirmation handshake, and the swap-relaunch-confirm sequence both update flows end in.
#pragma once

#include <string>
#include <string_view>

#include "platform/system.h"
#include "updates/error.h"
#include "updates/helper/request.h"
#include "updates/package/verified_package.h"

namespace updates::helper {

// Fails with UPDATE_APPLICATION_RUNNING while any process runs an executable inside `bundle`.
[[nodiscard]] Result<void> ensure_stopped(const std::string& bundle);

// Removes the launch folders that runs which have ended left in the temporary directory, except those
// of a start that did not confirm while its bundle is kept (pending, or moved aside as "unconfirmed-").
// Best effort.
void reclaim_launch_folders();

// Outcome of one launch with start confirmation.
enum class Launch { CONFIRMED, NOT_CONFIRMED };

// Starts the bundle's application with the ready-file handshake and waits for its confirmation. The
// launch folder goes once the start is confirmed; a start that did not confirm leaves it for as long as
// its bundle is kept. UPDATE_RESTART_FAILED.
[[nodiscard]] Result<Launch> launch_and_confirm(const std::string& bundle, const platform::Waiting& waiting);

// Restarts the old release after a failure, only when it verifiably is the release that ran before.
void launch_installed(const Request& request, std::string_view target);

// Swaps the candidate in, relaunches and confirms, or rolls back.
[[nodiscard]] Result<void> install_and_launch(const Request& request, const package::VerifiedPackage& package,
                                              const platform::Waiting& waiting);

}  // namespace updates::helper
