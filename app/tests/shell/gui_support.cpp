/*
 * Everything here runs on the thread that owns the default GLib main context, so GTK and WebKit
 * advance only while a helper pumps it. pump_until is the base: pump_for, js and wait_loaded are
 * built on it, and screenshot pumps briefly before it copies the screen. A test must therefore
 * wait through these helpers, since a plain sleep would freeze the windows it is watching. sh does
 * not pump: it blocks until the command closes its output.
 */
#include "gui_support.hpp"

#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace gui {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Events are drained first and the condition is tested before the deadline, so even a zero
    // limit gives it one try.
    while (true) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

void pump_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    // The extra second keeps the limit from ending the wait before the clock condition does.
    pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

std::string js(WebKitWebView* view, const std::string& body) {
    struct Out {
        bool done = false;
        std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& out = *static_cast<Out*>(data);
            GError* e = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &e);
            if (e) {
                out.text = std::string("JSERROR: ") + e->message;
                g_error_free(e);
            } else {
                // A page string "a" comes back as a, while the number 1 or an object comes back as
                // JSON text.
                char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : jsc_value_to_json(v, 0);
                out.text = s ? s : "undefined";
                g_free(s);
                g_object_unref(v);
            }
            out.done = true;
        },
        &out);
    if (!pump_until([&] { return out.done; })) return "JSERROR: timed out";
    return out.text;
}

bool wait_loaded(WebKitWebView* view) {
    if (!pump_until([&] { return !webkit_web_view_is_loading(view); })) return false;
    // The view can stop loading before the document is ready, so the page itself is asked too.
    return pump_until([&] { return js(view, "return document.readyState") == "complete"; });
}

// The exit status is dropped, and a command that cannot start gives an empty string.
std::string sh(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

unsigned long xid(GtkWindow* window) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
    return w ? GDK_WINDOW_XID(w) : 0;
}

std::string screenshot(GtkWindow* window, const std::string& name) {
    pump_for(200ms);  // let the page's last change reach the screen
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
    if (!w) return {};
    GdkRectangle frame;
    gdk_window_get_frame_extents(w, &frame);
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.x, frame.y, frame.width, frame.height);
    if (!shot) return {};
    const char* bin = std::getenv("DICTOVA_BINARY_DIR");
    const auto dir = std::filesystem::path(bin ? bin : ".") / "artifacts" / "shell";
    std::filesystem::create_directories(dir);
    const auto path = (dir / (name + ".png")).string();
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return path;
}

}  // namespace gui
