#pragma once
// Self-update: one check per launch; a found version waits in the tray menu until the user
// chooses it; then download, signature check, atomic replacement and restart.

#include "platform/shell.hpp"
#include "update/release_manifest.hpp"
#include "voxlet_core/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dictova::update {

// The found update, taken at most once. `registered` stays false until a check finds something.
class PendingUpdate {
public:
    void put(Release r) {
        std::lock_guard lk(mu_);
        registered_ = true;
        release_ = std::move(r);
    }
    // nullopt when never registered; an empty optional inside when already taken.
    std::optional<std::optional<Release>> take() {
        std::lock_guard lk(mu_);
        if (!registered_) return std::nullopt;
        auto r = std::move(release_);
        release_.reset();
        return r;
    }

private:
    std::mutex mu_;
    bool registered_ = false;
    std::optional<Release> release_;
};

// What the updater asks of the application.
class App {
public:
    virtual ~App() = default;
    // Queues `job` for the GUI thread; false when it cannot be posted.
    virtual bool run_on_main(std::function<void()> job) = 0;
    // GUI thread: the tray menu with the item for `version`: the upgrade item, or only a notice where
    // the package manager upgrades.
    virtual voxlet_core::Result<void> rebuild_tray_menu(const std::string& version, platform::UpdateRoute route) = 0;
    // Starts the program just installed at `program` in place of this process.
    virtual void restart(const std::filesystem::path& program) = 0;
};

// Where to look, how to verify, and the application to show it in and restart.
struct Host {
    boost::asio::any_io_executor runtime;  // the shell's async runtime
    std::string endpoint;                  // the manifest's URL
    std::string public_key;                // base64 of a minisign public-key file
    std::string current_version;
    std::string platform = platform_key();
    std::filesystem::path install_path;  // empty: the running executable, as found at install time
    std::chrono::milliseconds check_timeout{10'000};
    std::chrono::milliseconds download_timeout{300'000};
    std::size_t max_package_bytes = 256u * 1024 * 1024;

    App* app = nullptr;  // outlives every check and install

    std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
};

// Starts the check as a detached task and returns at once. Where this user cannot replace the
// program (a package install), a newer version is only told about: nothing waits to be installed.
void spawn_check(std::shared_ptr<Host> host);

// Starts installing the pending update as a detached task (menu item "update").
void install_pending(std::shared_ptr<Host> host);

// Replaces this process with the program at `program`, run with `args` (argv[0] included). Not
// /proc/self/exe: after an update that is the old, replaced file.
void restart_process(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace dictova::update
