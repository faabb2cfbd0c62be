#include "shell/application.hpp"

#include "shell/gtk_shell.hpp"
#include "ui/app_manifest.hpp"
#include "ui/window_layout.hpp"
#include "voxlet_core/log.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace dictova::shell {

namespace log = voxlet_core::log;

namespace {

constexpr std::string_view kAutostart = "--autostart";

struct App {
    Application options;
    GtkApplication* gtk_app = nullptr;
    std::unique_ptr<GtkShell> shell;
};

// Once, in the first instance, before any command line is handled.
void on_startup(GApplication* gapp, gpointer data) {
    auto& app = *static_cast<App*>(data);
    // A tray application: it keeps running with no window open.
    g_application_hold(gapp);
    ShellOptions options;
    options.commands = app.options.commands;
    options.on_exit = [gapp, before = app.options.on_exit](int code) {
        if (before) before();
        // GApplication has no exit code of its own; a non-zero one ends the process directly.
        if (code != 0) std::exit(code);
        g_application_quit(gapp);
    };
    app.shell = std::make_unique<GtkShell>(std::move(options));
    if (app.options.on_startup) app.options.on_startup(*app.shell);
}

// For this launch and for every later launch that reached this instance: a launch at login opens
// nothing, any other launch opens (or brings forward) the statistics window.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto& app = *static_cast<App*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    bool autostart = false;
    for (int i = 1; i < argc; ++i) autostart = autostart || kAutostart == argv[i];
    g_strfreev(argv);
    if (!autostart && app.shell) ui::open_stats_window(*app.shell);
    return 0;
}

}  // namespace

void startup_failed(const voxlet_core::Error& e) {
    log::err("dictova 启动失败:{:#}", e);
    std::_Exit(101);
}

int run_application(int argc, char** argv, Application options) {
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        if (display && *display)
            log::err("dictova 启动失败:无法连接到显示 {},Dictova 需要在图形会话(X11)中运行", display);
        else
            log::err("dictova 启动失败:没有图形会话(未设置 DISPLAY),Dictova 需要在 X11 桌面中运行");
        return 1;
    }
    g_set_prgname(ui::kProductName.data());
    g_set_application_name("Dictova");

    App app{std::move(options), nullptr, nullptr};
    app.gtk_app = gtk_application_new(ui::kIdentifier.data(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app.gtk_app, "startup", G_CALLBACK(on_startup), &app);
    g_signal_connect(app.gtk_app, "command-line", G_CALLBACK(on_command_line), &app);
    // The session bus finds a running instance to hand this launch to (GApplication would silently
    // run a second one without it), and carries the tray icon and the credential store.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::err("dictova 启动失败:无法连接到 D-Bus 会话总线({}),Dictova 需要在桌面会话中运行", error->message);
        g_error_free(error);
        return 1;
    }
    g_object_unref(bus);  // GApplication uses the same shared connection
    const int status = g_application_run(G_APPLICATION(app.gtk_app), argc, argv);
    // Quitting ends the process without an orderly shutdown of the dictation threads.
    std::_Exit(status);
}

}  // namespace dictova::shell
