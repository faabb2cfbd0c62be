#pragma once
// The application handle: what the rest of the program may ask of the desktop shell.

#include "voxlet_core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dictova::platform {

// How a newer version reaches this machine: the app replaces its own program, or, where the
// package manager owns the program, the app only tells about it.
enum class UpdateRoute { SelfUpdate, PackageManager };

class Shell {
public:
    virtual ~Shell() = default;

    // Queues `job` for the GUI thread and returns at once; jobs run in the order they were queued.
    // Never waits for the GUI thread.
    virtual voxlet_core::Result<void> run_on_main(std::function<void()> job) = 0;

    // The shell's own runtime: the update check, the asynchronous page commands.
    virtual boost::asio::any_io_executor runtime() = 0;

    // Sends an event to every page allowed to listen to events. Any thread.
    virtual voxlet_core::Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Opens the window with this label ("settings", "stats"), or brings it to the front. GUI thread.
    virtual void open_window(std::string_view label) = 0;

    // Rebuilds the tray menu with the item for `pending_version` (none: without it): an upgrade item,
    // or a notice where the package manager upgrades. GUI thread.
    virtual voxlet_core::Result<void> rebuild_tray_menu(std::optional<std::string> pending_version,
                                                        UpdateRoute route = UpdateRoute::SelfUpdate) = 0;

    // Ends the application's event loop with this exit code. GUI thread.
    virtual void exit(int code) = 0;
};

}  // namespace dictova::platform
