#pragma once
// Self-update: one check per launch; a found version waits in the tray menu until the user
// chooses it; then download, signature check, atomic replacement and restart.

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

// What the updater needs of the application: where to look, how to verify, how to show and how
// to restart.
struct Host {
    boost::asio::any_io_executor runtime;  // the shell's async runtime
    std::string endpoint;                  // the manifest's URL
    std::string public_key;                // base64 of a minisign public-key file
    std::string current_version;
    std::string platform = platform_key();
    std::filesystem::path install_path;  // empty: the running executable
    std::chrono::milliseconds check_timeout{10'000};
    std::chrono::milliseconds download_timeout{300'000};
    std::size_t max_package_bytes = 256u * 1024 * 1024;

    std::function<bool(std::function<void()>)> run_on_main;  // false when the job cannot be posted
    std::function<voxlet_core::Result<void>(const std::string& version)> rebuild_tray_menu;
    std::function<void()> restart;

    std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
};

// Starts the check as a detached task and returns at once.
void spawn_check(std::shared_ptr<Host> host);

// Starts installing the pending update as a detached task (menu item "update").
void install_pending(std::shared_ptr<Host> host);

// Restarts into the program file at /proc/self/exe with `args` (argv[0] included).
void restart_process(const std::vector<std::string>& args);

}  // namespace dictova::update
