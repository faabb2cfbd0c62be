// The settings and statistics windows: created once, brought to the front when opened again,
// hidden (never destroyed) when closed.

#include "shell/gtk_shell_impl.hpp"
#include "ui/window_layout.hpp"
#include "voxlet_core/log.hpp"

namespace dictova::shell {

namespace {

gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer data) {
    voxlet_core::log::out("{}", static_cast<const char*>(data));
    gtk_widget_hide(window);
    return TRUE;
}

}  // namespace

void GtkShell::open_window(std::string_view label) {
    const auto layout = ui::window_layout(label);
    if (!layout) return;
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
    g_signal_connect(window, "delete-event", G_CALLBACK(hide_instead_of_close),
                     const_cast<char*>(layout->close_log.data()));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace dictova::shell
