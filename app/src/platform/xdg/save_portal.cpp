/*
 * Asks the desktop portal for a save location and blocks the calling thread until the user
 * answers. `choose` subscribes to the Response signal on the path predicted by `request_path`,
 * calls SaveFile, then runs a private main context until `on_response` has filled the `Answer` on
 * its stack. If the bus or the call fails, the fallback dialog is shown instead. Once the portal
 * has accepted the request, its answer is final, even when no file was chosen.
 */
#include "platform/xdg/save_portal.hpp"

#include "platform/glib/gerror.hpp"
#include "voxlet_core/log.hpp"

#include <gio/gio.h>

#include <atomic>
#include <string>

namespace dictova::platform::xdg {

namespace {

namespace log = voxlet_core::log;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// `done` is separate from `path` because a cancelled dialog also ends the wait, with no path to
// show for it.
struct Answer {
    bool done = false;
    std::optional<std::filesystem::path> path;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    // Set for every response, whatever its code, since the loop in `choose` waits on nothing else.
    answer->done = true;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &response, &results);
    const gchar** uris = nullptr;
    // "^a&s" allocates just the array; the strings still belong to `results`, so `results` is
    // released last.
    if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) {
        GFile* file = g_file_new_for_uri(uris[0]);
        // A URI without a local path gives null here, and the answer then looks the same as a
        // cancelled dialog.
        if (char* path = g_file_get_path(file)) {
            answer->path = path;
            g_free(path);
        }
        g_object_unref(file);
    }
    g_free(uris);
    if (results) g_variant_unref(results);
}

// The object path the portal answers on for `token` (the documented scheme), so the answer can be
// listened for before the call that provokes it.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    // For a unique name of ":1.42" and the token "dictova1" the path ends in
    // "/request/1_42/dictova1"; a dot is not allowed in an object path element.
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without ':'
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

std::optional<std::filesystem::path> PortalSaveDialog::choose(std::string_view title, std::string_view suggested_name) {
    // The answer arrives as a signal: dispatched on a context of this thread's own, never the GUI's.
    GMainContext* context = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread's default at the time of
    // subscribing, so this push has to come before `subscribe`.
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    std::optional<std::filesystem::path> chosen;
    bool use_fallback = true;
    if (bus) {
        // Shared by all calls in the process, so two dialogs open at once get different tokens and
        // do not hear each other's answer.
        static std::atomic<unsigned> counter{0};
        const std::string token = "dictova" + std::to_string(++counter);
        Answer answer;
        std::string path = request_path(bus, token);
        const auto subscribe = [&](const std::string& on) {
            return g_dbus_connection_signal_subscribe(bus, kPortal, "org.freedesktop.portal.Request", "Response",
                                                      on.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      on_response, &answer, nullptr);
        };
        // Listening before the call: the bus takes the match rule first, so no answer is missed. Only
        // the portal's own answers count.
        guint subscription = subscribe(path);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(std::string(suggested_name).c_str()));
        g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
        const std::string title_text(title);
        // The 10000 ms limit covers the call that returns the request handle, not the time the
        // user spends in the dialog. Building the parameters consumes `options`, so the builder
        // needs no clearing.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser", "SaveFile",
            g_variant_new("(ssa{sv})", "", title_text.c_str(), &options), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
        if (reply) {
            use_fallback = false;
            const char* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // Portals older than the token scheme answer on a path of their own choosing.
            if (handle && path != handle) {
                g_dbus_connection_signal_unsubscribe(bus, subscription);
                path = handle;
                subscription = subscribe(path);
            }
            g_variant_unref(reply);
            while (!answer.done) g_main_context_iteration(context, TRUE);
            chosen = std::move(answer.path);
        } else {
            log::out("[export] 桌面没有文件选择门户,改用 GTK 的保存对话框:{}",
                     glib::take_gerror(err, "未知错误").message());
            err = nullptr;
        }
        // `answer` lives on this stack frame, so the subscription has to end before it goes out of
        // scope.
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        g_object_unref(bus);
    } else {
        log::out("[export] 连不上会话总线,改用 GTK 的保存对话框:{}", glib::take_gerror(err, "未知错误").message());
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    // Called after the pop, so the fallback dialog does not run with the private context as the
    // thread's default.
    if (use_fallback) return fallback_.choose(title, suggested_name);
    return chosen;
}

}  // namespace dictova::platform::xdg
