// The settings and statistics windows: created when first opened, brought to the front when opened
// again, hidden when closed. Once every page window has been closed for a while, the windows and
// their web processes are let go (tens of megabytes for as long as the program would run) and are
// made again at the next opening; a page holding text the user typed and did not save keeps them.
// With a page host (page_host.hpp) all of this runs there, and the app only hands openings on.

#include "shell/gtk_shell_impl.hpp"
#include "shell/web_engine.hpp"
#include "ui/window_layout.hpp"
#include "voxlet_core/log.hpp"

namespace dictova::shell {

namespace {

namespace log = voxlet_core::log;

gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    if (const char* role = gtk_window_get_role(GTK_WINDOW(window))) {
        if (const auto layout = ui::window_layout(role)) log::out("{}", layout->close_log);
    }
    gtk_widget_hide(window);
    impl->arm_page_release();
    return TRUE;
}

// Whether a page says it holds unsaved text; a page that cannot answer holds none.
constexpr const char* kAskUnsaved = "typeof window.dictovaUnsaved === 'function' && window.dictovaUnsaved() === true";

struct Asking {
    GtkShell::Impl* impl;
    std::size_t waiting = 0;
    bool unsaved = false;
};

void on_unsaved_answer(GObject* view, GAsyncResult* result, gpointer data) {
    auto* asking = static_cast<Asking*>(data);
    const WebEngine& e = *web_engine();
    GError* err = nullptr;
    JSCValue* value = e.webkit_web_view_evaluate_javascript_finish(as_web_view(e, view), result, &err);
    const bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (value) {
        asking->unsaved |= e.jsc_value_to_boolean(value);
        g_object_unref(value);
    }
    if (err) g_error_free(err);
    if (--asking->waiting > 0) return;
    std::unique_ptr<Asking> done(asking);
    if (cancelled) return;  // the shell is going away
    if (done->unsaved) {
        log::out("[shell] 页面里有未保存的输入,暂不释放网页进程");
        done->impl->arm_page_release();
    } else {
        done->impl->release_pages();
    }
}

gboolean on_release_due(gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    impl->release_timer = 0;
    if (impl->any_page_visible() || impl->windows.empty()) return G_SOURCE_REMOVE;
    auto* asking = new Asking{impl, impl->windows.size()};
    const WebEngine& e = *web_engine();
    for (const auto& [label, w] : impl->windows)
        e.webkit_web_view_evaluate_javascript(w.view, kAskUnsaved, -1, nullptr, nullptr, impl->page_cancel,
                                              on_unsaved_answer, asking);
    return G_SOURCE_REMOVE;
}

}  // namespace

bool GtkShell::Impl::any_page_visible() const {
    for (const auto& [label, w] : windows)
        if (gtk_widget_get_visible(w.window)) return true;
    return false;
}

void GtkShell::Impl::arm_page_release() {
    if (any_page_visible()) return;
    cancel_page_release();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.page_release_delay).count();
    release_timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(ms, 0)), on_release_due, this);
}

void GtkShell::Impl::cancel_page_release() {
    if (release_timer) g_source_remove(std::exchange(release_timer, 0));
}

void GtkShell::Impl::release_pages() {
    if (any_page_visible()) return;
    for (auto& [label, w] : windows) gtk_widget_destroy(w.window);
    windows.clear();
    // The last view gone, the context's web and network processes end with it.
    web.reset();
    log::out("[shell] 页面窗口已关闭,释放网页进程");
    if (options.on_pages_released) options.on_pages_released();
}

void GtkShell::open_window(std::string_view label) {
    const auto layout = ui::window_layout(label);
    if (!layout) return;
    if (impl_->host && impl_->host->open(layout->label)) return;
    if (!web_engine()) return;  // said why in the log
    impl_->cancel_page_release();
    if (const auto* w = impl_->find(label)) {
        gtk_widget_show(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
        return;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(layout->title).c_str());
    gtk_window_set_role(GTK_WINDOW(window), std::string(layout->label).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), layout->width, layout->height);
    if (layout->min_size) {
        GdkGeometry hints{};
        hints.min_width = layout->min_size->first;
        hints.min_height = layout->min_size->second;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    impl_->add_window(layout->label, window, layout->page);
    g_signal_connect(window, "delete-event", G_CALLBACK(hide_instead_of_close), impl_.get());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace dictova::shell
