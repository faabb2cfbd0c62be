// The tray icon and its menu (StatusNotifierItem, or an XEmbed icon where no watcher runs on X11).

#include "platform/glib/gerror.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk_shell_impl.hpp"
#include "ui/tray_menu.hpp"

#include <boost/asio/post.hpp>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace dictova::shell {

namespace {

constexpr const char* kItemIdKey = "dictova-item-id";

// The tray host (another process) looks the icon up by name in the user's icon theme, where a
// symbolic icon is tinted like the panel's own icons. (A private theme folder given to the indicator
// instead trips an over-read in the indicator library's search-path check.)
voxlet_core::Result<void> install_tray_icon() {
    const auto bytes = find_file(icon_files(), ui::kTrayIconSymbolic);
    if (!bytes) return voxlet_core::Error::format("程序内缺少托盘图标 {}", ui::kTrayIconSymbolic);
    gchar* dir = g_build_filename(g_get_user_data_dir(), "icons", "hicolor", "scalable", "apps", nullptr);
    const std::string folder = dir;
    g_free(dir);
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
        return voxlet_core::Error::format("无法创建图标目录 {}:{}", folder, g_strerror(errno));
    gchar* path = g_build_filename(folder.c_str(), std::string(ui::kTrayIconSymbolic).c_str(), nullptr);
    GError* e = nullptr;
    const bool ok = g_file_set_contents_full(path, bytes->data(), static_cast<gssize>(bytes->size()),
                                             G_FILE_SET_CONTENTS_CONSISTENT, 0644, &e);
    g_free(path);
    if (!ok) return voxlet_core::Error::format("写入托盘图标失败:{}", platform::glib::take_gerror(e, "未知错误").message());
    return {};
}

void tray_item_activated(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id) static_cast<GtkShell*>(data)->on_tray_item(id);
}

}  // namespace

voxlet_core::Result<void> GtkShell::create_tray(TrayActions actions) {
    impl_->tray = std::move(actions);
#ifdef GDK_WINDOWING_WAYLAND
    // XEmbed icons exist only on X11: a GTK status icon on Wayland has no widget and GTK complains.
    // There the icon waits for a StatusNotifier host instead.
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        klass->fallback = nullptr;
        klass->unfallback = nullptr;
        g_type_class_unref(klass);
    }
#endif
    if (auto icon = install_tray_icon(); !icon) return std::move(icon).context("创建托盘图标失败");
    impl_->indicator = app_indicator_new(std::string(ui::kIdentifier).c_str(), kTrayIconName,
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl_->indicator) return voxlet_core::Error("创建托盘图标失败");
    // Panels show the title as the item's name (KDE's tooltip, GNOME's accessible name).
    app_indicator_set_title(impl_->indicator, "Dictova");
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return rebuild_tray_menu(std::nullopt);
}

voxlet_core::Result<void> GtkShell::set_failed_takes(std::size_t count) {
    if (count == impl_->failed_takes) return {};
    impl_->failed_takes = count;
    return rebuild_tray_menu(impl_->pending_version, impl_->update_route);
}

voxlet_core::Result<void> GtkShell::rebuild_tray_menu(std::optional<std::string> pending_version,
                                                      platform::UpdateRoute route) {
    impl_->pending_version = pending_version;
    impl_->update_route = route;
    if (!impl_->indicator) return {};
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : ui::tray_menu_items(pending_version, impl_->failed_takes, route)) {
        GtkWidget* entry =
            item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.enabled) gtk_widget_set_sensitive(entry, FALSE);
        if (!item.separator()) {
            g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(tray_item_activated), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    if (impl_->menu) g_object_unref(impl_->menu);
    impl_->menu = menu;
    return {};
}

void GtkShell::on_tray_item(std::string_view id) {
    if (id == ui::kTrayItemQuit) {
        exit(0);
    } else if (id == ui::kStatsLabel || id == ui::kSettingsLabel) {
        open_window(id);
    } else if (id == ui::kTrayItemCopyLast) {
        if (impl_->tray.copy_last_result) impl_->tray.copy_last_result();
    } else if (id == ui::kTrayItemUpdate) {
        if (impl_->tray.install_update)
            boost::asio::post(impl_->pool, [install = impl_->tray.install_update, this] { install(*this); });
    } else if (id == ui::kTrayItemRetryTakes) {
        // Recognition takes seconds: never on the GUI thread.
        if (impl_->tray.retry_failed_takes) boost::asio::post(impl_->pool, impl_->tray.retry_failed_takes);
    }
}

}  // namespace dictova::shell
