/*
 * Forwards the shell's public calls to the state in Impl or to the main-thread queue. Construction
 * creates that state first, then sets the default window icon; the accessors at the end read its
 * widget pointers directly, without a lock.
 */
#include "shell/gtk_shell_impl.hpp"

#include "shell/embedded.hpp"

namespace dictova::shell {

namespace {

GdkPixbuf* pixbuf_from(std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns; this reference keeps it alive past the unref
        // below, and the caller must release it.
        if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    // A missing or undecodable icon is skipped without failing construction.
    if (auto bytes = find_file(icon_files(), ui::kIconPng)) {
        if (GdkPixbuf* icon = pixbuf_from(*bytes)) {
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    }
}

GtkShell::~GtkShell() = default;

voxlet_core::Result<void> GtkShell::run_on_main(std::function<void()> job) {
    return shell::run_on_main(std::move(job));
}

boost::asio::any_io_executor GtkShell::runtime() { return impl_->pool.get_executor(); }

voxlet_core::Result<void> GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
    // Impl::emit takes a weak pointer, so a queued event does not prolong the shell's life.
    return Impl::emit(impl_, std::string(event), payload);
}

void GtkShell::exit(int code) {
    if (impl_->options.on_exit) impl_->options.on_exit(code);
}

GtkWindow* GtkShell::window(std::string_view label) const {
    // The HUD window is kept outside the page window map, so find() would miss it.
    if (label == ui::kHudLabel) return impl_->hud_window ? GTK_WINDOW(impl_->hud_window) : nullptr;
    const auto* w = impl_->find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
    const auto* w = impl_->find(label);
    return w ? w->view : nullptr;
}

std::string GtkShell::hud_text() const { return impl_->pill ? pill_text(impl_->pill) : std::string(); }

GtkMenu* GtkShell::tray_menu() const { return impl_->menu ? GTK_MENU(impl_->menu) : nullptr; }

}  // namespace dictova::shell
