#pragma once
// The shell's state, shared by its parts: the page windows, the HUD window and the tray.

#include "shell/gtk_shell.hpp"
#include "shell/main_queue.hpp"
#include "shell/pill.hpp"
#include "shell/web_engine.hpp"
#include "ui/app_manifest.hpp"
#include "voxlet_core/log.hpp"

#include <boost/asio/thread_pool.hpp>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dictova::shell {

inline constexpr const char* kTrayIconName = "dictova-tray-symbolic";

struct WebWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

struct GtkShell::Impl {
    explicit Impl(ShellOptions opts)
        : options(std::move(opts)),
          pool(options.runtime_threads),
          bridge(options.commands ? *options.commands : no_commands, *options.access, pool.get_executor(),
                 [](ui::Bridge::Job job) { (void)shell::run_on_main(std::move(job)); }) {
        if (!options.invoke)
            invoke = [this](std::string_view label, std::string_view message, ui::Bridge::Respond respond) {
                bridge.invoke(label, message, std::move(respond));
            };
        if (!options.page_host.argv.empty())
            host = std::make_unique<PageHostClient>(options.page_host, bridge, options.on_pages_released);
    }

    ~Impl() {
        // The display outlives the shell: its monitor signals must not reach this one afterwards.
        if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, this);
        host.reset();
        cancel_page_release();
        g_cancellable_cancel(page_cancel);
        g_object_unref(page_cancel);
        timers.join();
        pool.join();
        for (auto& [label, w] : windows) gtk_widget_destroy(w.window);
        if (GtkWidget* w = std::exchange(hud_window, nullptr)) gtk_widget_destroy(w);
        if (menu) g_object_unref(menu);
        if (indicator) g_object_unref(indicator);
    }

    static inline const std::vector<commands::Command> no_commands;
    ShellOptions options;
    boost::asio::thread_pool pool;
    // The HUD's flash timers get a thread of their own: an asynchronous page command may hold a
    // runtime thread for the length of a network request.
    boost::asio::thread_pool timers{1};
    // Made when the first page window opens: until then no web process runs.
    std::optional<WebContext> web;
    ui::Bridge bridge;
    PageInvoke invoke = options.invoke;
    // The page windows' process, when they live in one of their own.
    std::unique_ptr<PageHostClient> host;
    std::map<std::string, WebWindow, std::less<>> windows;
    // Both cleared by the window's "destroy" handler, and made again by build_hud when needed.
    GtkWidget* hud_window = nullptr;
    GtkWidget* pill = nullptr;
    hud::PanelFrame hud_frame;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TrayActions tray;
    std::optional<std::string> pending_version;
    platform::UpdateRoute update_route = platform::UpdateRoute::SelfUpdate;
    std::size_t failed_takes = 0;
    // Letting go of the page windows once all are closed (page_windows.cpp).
    guint release_timer = 0;
    GCancellable* page_cancel = g_cancellable_new();
    bool any_page_visible() const;
    void arm_page_release();
    void cancel_page_release();
    void release_pages();

    const WebWindow* find(std::string_view label) const {
        const auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    WebWindow& add_window(std::string_view label, GtkWidget* window, std::string_view page) {
        if (!web) web.emplace(options.pages);
        // The pages share one web process: each further one would cost tens of megabytes for
        // as long as the program runs, their windows being hidden, never closed.
        WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second.view;
        WebKitWebView* view = create_web_view(*web, label, invoke, related);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        web_engine()->webkit_web_view_load_uri(view, page_uri(page).c_str());
        return windows[std::string(label)] = WebWindow{window, view};
    }

    // The HUD's window and pill (hud_window.cpp), on the monitor the session has now; again after
    // the desktop destroyed them (an output that went away closes a layer-shell surface).
    voxlet_core::Result<void> build_hud();

    // `asked_at`: when the core asked for the panel, for the log line of its first frame on screen.
    void show_hud(std::chrono::steady_clock::time_point asked_at) {
        if (!hud_window && !build_hud()) return;
        if (!gtk_widget_get_visible(hud_window)) log_first_frame(hud_window, asked_at);
        // Centred, however wide a transcript made the pill.
        int width = hud_frame.width;
        if (pill) gtk_widget_get_size_request(pill, &width, nullptr);
        gtk_window_move(GTK_WINDOW(hud_window), hud_frame.x + (hud_frame.width - width) / 2, hud_frame.y);
        gtk_widget_show(hud_window);
        // Front without activation: keep-above and a raise, never a present.
        if (GdkWindow* gw = gtk_widget_get_window(hud_window)) gdk_window_raise(gw);
    }

    struct PendingFrame {
        std::chrono::steady_clock::time_point asked_at;
        gulong handler = 0;
    };
    static gboolean on_first_frame(GtkWidget* widget, cairo_t*, gpointer data) {
        auto* p = static_cast<PendingFrame*>(data);
        const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - p->asked_at;
        voxlet_core::log::out("[hud] 面板已显示(请求后 {:.1f} ms)", ms.count());
        g_signal_handler_disconnect(widget, p->handler);  // frees p
        return FALSE;
    }
    static void free_pending_frame(gpointer data, GClosure*) { delete static_cast<PendingFrame*>(data); }
    static void log_first_frame(GtkWidget* window, std::chrono::steady_clock::time_point asked_at) {
        auto* pending = new PendingFrame{asked_at};
        pending->handler = g_signal_connect_data(window, "draw", G_CALLBACK(on_first_frame), pending,
                                                 &free_pending_frame, G_CONNECT_AFTER);
    }

    void hide_hud() const {
        if (hud_window) gtk_widget_hide(hud_window);
    }

    // Any thread: delivers on the GUI thread to every page allowed to hear this event, if the shell still exists.
    static voxlet_core::Result<void> emit(std::weak_ptr<Impl> weak, std::string event, nlohmann::json payload) {
        return shell::run_on_main([weak = std::move(weak), event = std::move(event), payload = std::move(payload)] {
            auto impl = weak.lock();
            if (!impl) return;
            if (impl->host) impl->host->emit(event, payload);
            for (const auto& [label, win] : impl->windows)
                if (impl->options.access->allows(label, ui::event_permission(event)))
                    deliver_event(win.view, event, payload);
        });
    }
};

}  // namespace dictova::shell
