#pragma once
// The desktop shell on GTK 3 + WebKitGTK + AppIndicator: the application handle, the page windows,
// the HUD panel and the tray.

#include "commands/table.hpp"
#include "hud/hud.hpp"
#include "platform/desktop_methods.hpp"
#include "platform/shell.hpp"
#include "shell/page_host.hpp"
#include "shell/web.hpp"
#include "ui/app_manifest.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dictova::shell {

struct ShellOptions {
    const std::vector<commands::Command>* commands =
        nullptr;  // the table pages may call (none: empty); must outlive the shell
    const ui::AccessTable* access = &ui::page_access();
    PageSource pages = embedded_pages();
    std::function<void(int code)> on_exit;  // ends the event loop
    std::size_t runtime_threads = 2;
    platform::PillSurface pill = platform::PillSurface::UnfocusedWindow;
    // How long after the last page window closed its web processes are let go.
    std::chrono::milliseconds page_release_delay = std::chrono::seconds(60);
    std::function<void()> on_pages_released;  // then, on the GUI thread
    // Where the pages' invocations go; unset: through the bridge to `commands`.
    PageInvoke invoke;
    // Set: the page windows live in a page host started with this (page_host.hpp); unset, or when
    // it cannot be started: in this process.
    PageHostCommand page_host;
};

// What the tray's items do beyond the shell's own windows.
struct TrayActions {
    std::function<void()> copy_last_result;                // "copy_last"
    std::function<void(platform::Shell&)> install_update;  // "update", run on the shell's runtime
    std::function<void()> retry_failed_takes;              // "retry_takes", run on the shell's runtime
};

class GtkShell final : public platform::Shell {
public:
    // GTK must be initialised. Must run on the GUI thread.
    explicit GtkShell(ShellOptions options);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    voxlet_core::Result<void> run_on_main(std::function<void()> job) override;
    boost::asio::any_io_executor runtime() override;
    voxlet_core::Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
    void open_window(std::string_view label) override;
    voxlet_core::Result<void> rebuild_tray_menu(
        std::optional<std::string> pending_version,
        platform::UpdateRoute route = platform::UpdateRoute::SelfUpdate) override;
    void exit(int code) override;

    // Builds the HUD panel on the primary monitor (hidden) and its controller. GUI thread.
    voxlet_core::Result<hud::Hud> create_hud(hud::HudTimings timings = {});

    // Builds the tray icon with its menu (no pending update). GUI thread.
    voxlet_core::Result<void> create_tray(TrayActions actions);
    // How many failed takes wait for a retry (0: no retry item). GUI thread.
    voxlet_core::Result<void> set_failed_takes(std::size_t count);
    // The tray menu's handler, by item id.
    void on_tray_item(std::string_view id);

    // Introspection for tests and diagnostics: null when there is no such window (yet).
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;
    GtkMenu* tray_menu() const;
    // What the HUD's pill says ("" when it shows nothing).
    std::string hud_text() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace dictova::shell
