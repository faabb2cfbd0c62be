#include "shell/application.hpp"

#include "platform/glib/gerror.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_host.hpp"
#include "ui/app_manifest.hpp"
#include "ui/window_layout.hpp"
#include "voxlet_core/log.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::shell {

namespace log = voxlet_core::log;

namespace {

constexpr std::string_view kAutostart = "--autostart";

// Launch options that act on the running instance through its D-Bus actions, and those actions.
struct RemoteCommand {
    std::string_view option;
    const char* action;
};
constexpr RemoteCommand kRemoteCommands[] = {
    {"--toggle", "toggle"}, {"--cancel", "cancel"}, {"--key-down", "key-down"}, {"--key-up", "key-up"}};

struct App {
    Application options;
    std::vector<std::string> gl_switched_off;  // for this process only, not for the page host
    GtkApplication* gtk_app = nullptr;
    std::unique_ptr<GtkShell> shell;
};

void add_action(GApplication* gapp, const char* name, const std::function<void()>* run) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         const auto& run = *static_cast<const std::function<void()>*>(data);
                         if (run) run();
                     }),
                     const_cast<std::function<void()>*>(run));
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
    g_object_unref(action);
}

// `dictova --toggle` / `--cancel`: activates the running instance's action over the session bus,
// never starting an instance of its own. Returns the process's exit status.
int run_remote(const RemoteCommand& command, const std::function<void()>& on_lonely_cancel) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::err("dictova {}:无法连接到 D-Bus 会话总线({})", command.option,
                 platform::glib::take_gerror(error, "未知错误").message());
        return 1;
    }
    std::string path = "/" + std::string(ui::kIdentifier);
    std::replace(path.begin(), path.end(), '.', '/');
    GVariant* reply = g_dbus_connection_call_sync(
        bus, ui::kIdentifier.data(), path.c_str(), "org.gtk.Actions", "Activate",
        g_variant_new("(s@av@a{sv})", command.action, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        return 0;
    }
    const bool none_running = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    const auto failure = platform::glib::take_gerror(error, "未知错误");
    if (none_running) {
        log::err("dictova {}:Dictova 没有在运行,请先启动 dictova", command.option);
        if (command.option == "--cancel" && on_lonely_cancel) on_lonely_cancel();
    } else {
        log::err("dictova {}:无法联系正在运行的 Dictova({})", command.option, failure.message());
    }
    return 1;
}

// Once, in the first instance, before any command line is handled.
void on_startup(GApplication* gapp, gpointer data) {
    auto& app = *static_cast<App*>(data);
    // A tray application: it keeps running with no window open.
    g_application_hold(gapp);
    ShellOptions options;
    options.commands = app.options.commands;
    options.pill = app.options.pill;
    options.on_pages_released = app.options.on_pages_released;
    // The pages in a process of their own, this very program (whatever has replaced its file since).
    options.page_host = {{"/proc/self/exe", std::string(kPageHostFlag)}, app.gl_switched_off};
    options.page_release_delay = page_release_delay();
    options.on_exit = [gapp, before = app.options.on_exit](int code) {
        if (before) before();
        // GApplication has no exit code of its own; a non-zero one ends the process directly.
        if (code != 0) std::exit(code);
        g_application_quit(gapp);
    };
    app.shell = std::make_unique<GtkShell>(std::move(options));
    // Exported on the session bus with the application; they open nothing and move no focus.
    add_action(gapp, "toggle", &app.options.on_toggle);
    add_action(gapp, "cancel", &app.options.on_cancel);
    add_action(gapp, "key-down", &app.options.on_key_down);
    add_action(gapp, "key-up", &app.options.on_key_up);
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

std::optional<int> answer_info_options(int argc, char** argv, const std::function<void()>& on_lonely_cancel) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // On the dictation key's path: one call to the running instance, nothing of the desktop built.
        for (const auto& command : kRemoteCommands) {
            if (command.option == arg) return run_remote(command, on_lonely_cancel);
        }
        if (arg == "--version") {
            std::printf("dictova %s\n", DICTOVA_VERSION);
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(
                "dictova:Linux 桌面的全局语音听写。在任何应用里按一下听写键(默认右 Ctrl)开始说话,再按一下结束,\n"
                "识别并润色后的文字会粘贴到当前窗口,剪贴板随后复原。托盘菜单里有用量统计和设置。\n\n"
                "用法:\n"
                "  dictova               启动 Dictova 并打开用量统计窗口;已在运行时只打开它的窗口\n"
                "  dictova --autostart   登录时启动:只有托盘图标,不打开窗口\n"
                "  dictova --toggle      让正在运行的 Dictova 开始或结束一次听写(可绑定到桌面快捷键)\n"
                "  dictova --cancel      取消正在进行的听写\n"
                "  dictova --key-down    听写键按下(绑定到桌面快捷键的按下);与 --key-up 一起可按住说话\n"
                "  dictova --key-up      听写键松开(绑定到桌面快捷键的松开)\n"
                "  dictova --version     显示版本\n\n"
                "听写键可用环境变量 DICTOVA_HOTKEY 换成别的 X keysym(如 F9)。设置与历史在\n"
                "${XDG_CONFIG_HOME:-~/.config}/com.corvane.dictova/,密钥在桌面的 Secret Service(密钥环)里。\n"
                "不需要桌面的命令行工具:dictova-cli --help\n",
                stdout);
            return 0;
        }
    }
    return std::nullopt;
}

void startup_failed(const voxlet_core::Error& e) {
    log::err("dictova 启动失败:{:#}", e);
    std::_Exit(101);
}

int run_application(int argc, char** argv, Application options) {
    // GTK keeps a window from the focus on its X11 backend only (XWayland in a Wayland session).
    gdk_set_allowed_backends(options.pill == platform::PillSurface::UnfocusedWindow ? "x11" : "wayland,x11");
    // Nothing here draws with OpenGL (the pages do, in their own process), yet GTK on X11 loads the
    // GL driver at start to rank visuals, tens of megabytes for the life of the program.
    std::vector<std::string> gl_switched_off;
    if (!g_getenv("GDK_GL")) {
        g_setenv("GDK_GL", "disable", TRUE);
        gl_switched_off.emplace_back("GDK_GL");
    }
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        if (display && *display)
            log::err("dictova 启动失败:无法连接到显示 {},Dictova 需要在图形会话(X11)中运行", display);
        else log::err("dictova 启动失败:没有图形会话(未设置 DISPLAY),Dictova 需要在 X11 桌面中运行");
        return 1;
    }
    g_set_prgname(ui::kProductName.data());
    g_set_application_name("Dictova");

    App app{std::move(options), std::move(gl_switched_off), nullptr, nullptr};
    app.gtk_app = gtk_application_new(ui::kIdentifier.data(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app.gtk_app, "startup", G_CALLBACK(on_startup), &app);
    g_signal_connect(app.gtk_app, "command-line", G_CALLBACK(on_command_line), &app);
    // The session bus finds a running instance to hand this launch to (GApplication would silently
    // run a second one without it), and carries the tray icon and the credential store.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::err("dictova 启动失败:无法连接到 D-Bus 会话总线({}),Dictova 需要在桌面会话中运行",
                 platform::glib::take_gerror(error, "未知错误").message());
        return 1;
    }
    g_object_unref(bus);  // GApplication uses the same shared connection
    const int status = g_application_run(G_APPLICATION(app.gtk_app), argc, argv);
    // Quitting ends the process without an orderly shutdown of the dictation threads.
    std::_Exit(status);
}

}  // namespace dictova::shell
