/*
 * Puts the program's web pages on the desktop with GTK: ordinary windows, a floating HUD that
 * never takes the focus, and a tray indicator with a menu. One shared Impl holds the windows by
 * label, the tray objects and two thread pools. Widgets belong to the GUI thread, so events and
 * HUD calls from other threads are queued there with a weak pointer to Impl and do nothing once it
 * is gone. A tray choice comes back as an item id, which opens a window, calls a tray action or
 * asks for the exit. The menu can be rebuilt only after the tray has been created.
 */
#include "platform/linux/gtk_shell.hpp"

#include "platform/linux/main_queue.hpp"
#include "shell/embedded.hpp"
#include "shell/tray_menu.hpp"
#include "shell/windows.hpp"
#include "voxlet_core/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

namespace dictova::gtk {

namespace log = voxlet_core::log;

namespace {

// Key under which a menu entry carries its item id: rebuild_tray_menu sets it and
// tray_item_activated reads it back.
constexpr const char* kItemIdKey = "dictova-item-id";
// The name given to the indicator. It has to match the base name of the file install_tray_icon
// writes, or the host does not find that icon.
constexpr const char* kTrayIconName = "dictova-tray-symbolic";

// Borrowed pointers: the view is a child of the window, so destroying the window in ~Impl takes
// the view along.
struct WebWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Decodes an image held in memory. The caller owns the returned reference; bytes that cannot be
// decoded give null.
GdkPixbuf* pixbuf_from(std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it hands out, so without a reference of our own the unref
        // below would free it.
        if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

// The tray host (another process) looks the icon up by name in the user's icon theme, where a
// symbolic icon is tinted like the panel's own icons. (A private theme folder given to the indicator
// instead trips an over-read in the indicator library's search-path check.)
voxlet_core::Result<void> install_tray_icon() {
    const auto bytes = embedded::find(embedded::icons(), manifest::kTrayIconSymbolic);
    if (!bytes) return voxlet_core::Error::format("程序内缺少托盘图标 {}", manifest::kTrayIconSymbolic);
    gchar* dir = g_build_filename(g_get_user_data_dir(), "icons", "hicolor", "scalable", "apps", nullptr);
    const std::string folder = dir;
    g_free(dir);
    // Missing parents are made too, and a folder that already exists counts as success, so this
    // can run again at a later start.
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
        return voxlet_core::Error::format("无法创建图标目录 {}:{}", folder, g_strerror(errno));
    gchar* path = g_build_filename(folder.c_str(), std::string(manifest::kTrayIconSymbolic).c_str(), nullptr);
    GError* e = nullptr;
    // The consistent flag puts the new contents in place as a whole, so the tray host does not
    // load a half-written icon while an earlier one is being replaced.
    const bool ok = g_file_set_contents_full(path, bytes->data(), static_cast<gssize>(bytes->size()),
                                             G_FILE_SET_CONTENTS_CONSISTENT, 0644, &e);
    g_free(path);
    if (!ok) {
        auto err = voxlet_core::Error::format("写入托盘图标失败:{}", e->message);
        g_error_free(e);
        return err;
    }
    return {};
}

}  // namespace

// Shared rather than uniquely owned, so that queued jobs and the HUD view can hold weak pointers
// and notice the shell's end. Member order matters: the runtime pool, the web context and the
// bridge are built from the options, and the bridge also needs the pool's executor.
struct GtkShell::Impl {
    explicit Impl(ShellOptions opts)
        : options(std::move(opts)),
          pool(options.runtime_threads),
          web(options.pages),
          bridge(options.commands ? *options.commands : no_commands, *options.access, pool.get_executor(),
                 [](shell::Bridge::Job job) { (void)gtk::run_on_main(std::move(job)); }) {}

    // Joining lets work already given to the pools finish before the windows go, so destruction
    // can last as long as a page command that is still running.
    ~Impl() {
        timers.join();
        pool.join();
        for (auto& [label, w] : windows) gtk_widget_destroy(w.window);
        if (menu) g_object_unref(menu);
        if (indicator) g_object_unref(indicator);
    }

    // Stands in when the options bring no commands. It is static, so a reference to it cannot
    // outlive it. The access rules have no such fallback and must be given.
    static inline const std::vector<commands::Command> no_commands;
    ShellOptions options;
    boost::asio::thread_pool pool;
    // The HUD's flash timers get a thread of their own: an asynchronous page command may hold a
    // runtime thread for the length of a network request.
    boost::asio::thread_pool timers{1};
    WebContext web;
    shell::Bridge bridge;
    // The transparent comparison lets find take a string_view without building a string. Map nodes
    // stay put, so a reference from add_window survives later insertions.
    std::map<std::string, WebWindow, std::less<>> windows;
    // Where the HUD belongs: worked out in create_hud and applied again at each show.
    hud::PanelFrame hud_frame;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TrayActions tray;

    const WebWindow* find(std::string_view label) const {
        const auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    // Puts a page view into an empty window and records both under the label, by which the window
    // is found from then on and its page's right to events is checked. Loading starts at once,
    // before the window is shown.
    WebWindow& add_window(std::string_view label, GtkWidget* window, bool transparent, std::string_view page) {
        WebKitWebView* view = create_web_view(web, label, bridge, transparent);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, page_uri(page).c_str());
        return windows[std::string(label)] = WebWindow{window, view};
    }

    // The position is set again at each show, since a window manager may choose a place of its own
    // for a window that was hidden. Does nothing until create_hud has run.
    void show_hud() const {
        const auto* w = find(manifest::kHudLabel);
        if (!w) return;
        gtk_window_move(GTK_WINDOW(w->window), hud_frame.x, hud_frame.y);
        gtk_widget_show(w->window);
        // Front without activation: keep-above and a raise, never a present.
        if (GdkWindow* gw = gtk_widget_get_window(w->window)) gdk_window_raise(gw);
    }

    void hide_hud() const {
        if (const auto* w = find(manifest::kHudLabel)) gtk_widget_hide(w->window);
    }

    // Any thread: delivers on the GUI thread to every page allowed to listen, if the shell still exists.
    static voxlet_core::Result<void> emit(std::weak_ptr<Impl> weak, std::string event, nlohmann::json payload) {
        // The job owns its event and payload, because the caller may be gone when the GUI thread
        // gets to it. Success does not say that a page received something: a vanished shell, or no
        // page with permission, ends quietly.
        return gtk::run_on_main([weak = std::move(weak), event = std::move(event), payload = std::move(payload)] {
            auto impl = weak.lock();
            if (!impl) return;
            for (const auto& [label, win] : impl->windows)
                if (impl->options.access->allows(label, manifest::kEventListen)) deliver_event(win.view, event, payload);
        });
    }
};

namespace {

// The HUD's panel and page, reached through the shell's main-thread queue.
class HudPanelView final : public hud::HudView {
public:
    // Held weakly, so a HUD that outlives the shell does not keep its windows and pools alive; its
    // calls then do nothing.
    explicit HudPanelView(std::weak_ptr<GtkShell::Impl> impl) : impl_(std::move(impl)) {}

    voxlet_core::Result<void> emit(const hud::HudPayload& payload) override {
        return GtkShell::Impl::emit(impl_, "hud", payload.to_json());
    }
    voxlet_core::Result<void> show_panel() override {
        // The job takes a copy of the weak pointer and not `this`, so it may outlive this view as
        // well.
        return run_on_main([w = impl_] {
            if (auto impl = w.lock()) impl->show_hud();
        });
    }
    voxlet_core::Result<void> hide_panel() override {
        return run_on_main([w = impl_] {
            if (auto impl = w.lock()) impl->hide_hud();
        });
    }

private:
    std::weak_ptr<GtkShell::Impl> impl_;
};

// The window's shape: the HUD page's pill (4 px inset, fully rounded ends).
void cut_to_pill(GtkWidget* window, int width, int height) {
    constexpr double kInset = 4;
    // For a window of 200 by 48 this gives h = 40, w = 192 and r = 20, so the ends are half
    // circles around (24, 24) and (176, 24). The width must be at least the height, or the two
    // centres would change sides.
    const double h = height - 2 * kInset, w = width - 2 * kInset, r = h / 2;
    // One bit per pixel is enough, because a window shape either includes a pixel or leaves it
    // out.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    cairo_new_sub_path(cr);
    // The right end runs from top to bottom and the left one from bottom to top. Cairo joins them
    // along the bottom edge, and closing the path adds the top edge.
    cairo_arc(cr, kInset + w - r, kInset + r, r, -G_PI / 2, G_PI / 2);
    cairo_arc(cr, kInset + r, kInset + r, r, G_PI / 2, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
}

// Returning TRUE stops GTK's own answer to the close request, which would destroy the window. The
// page thus keeps its state and open_window finds it again. `data` is the text to log; it has to
// end in a null character and outlive the window.
gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer data) {
    log::out("{}", static_cast<const char*>(data));
    gtk_widget_hide(window);
    return TRUE;
}

void tray_item_activated(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id) static_cast<GtkShell*>(data)->on_tray_item(id);
}

}  // namespace

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    if (auto bytes = embedded::find(embedded::icons(), manifest::kIconPng)) {
        // The default applies to windows that have no icon of their own, so it is set before the
        // first one is built. A missing or unreadable image is passed over.
        if (GdkPixbuf* icon = pixbuf_from(*bytes)) {
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    }
}

GtkShell::~GtkShell() = default;

voxlet_core::Result<void> GtkShell::run_on_main(std::function<void()> job) { return gtk::run_on_main(std::move(job)); }

// Not to be used after the shell is gone, since the pool behind it ends with Impl.
boost::asio::any_io_executor GtkShell::runtime() { return impl_->pool.get_executor(); }

voxlet_core::Result<void> GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
    return Impl::emit(impl_, std::string(event), payload);
}

void GtkShell::open_window(std::string_view label) {
    // A label without a layout opens nothing and reports nothing.
    const auto layout = window_layout(label);
    if (!layout) return;
    // A window is built once per label. Later calls bring the same one back, including one its
    // close button has hidden.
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
    impl_->add_window(layout->label, window, false, layout->page);
    // The cast only satisfies the signal's untyped data pointer; the handler reads the text and
    // does not write it.
    g_signal_connect(window, "delete-event", G_CALLBACK(hide_instead_of_close), const_cast<char*>(layout->close_log.data()));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

voxlet_core::Result<hud::Hud> GtkShell::create_hud(hud::HudTimings timings) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // X servers without a designated primary output: the first monitor is the main screen.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return voxlet_core::Error("找不到主屏幕,HUD 面板无法定位");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    // GDK reports the monitor in application pixels, so a 1920 by 1080 area at scale 2 is passed
    // on as 3840 by 2160 with scale 2. The frame that comes back goes into GTK calls unchanged and
    // so has to be in application pixels again.
    impl_->hud_frame = hud::panel_frame(area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* w = GTK_WINDOW(window);
    gtk_window_set_title(w, "Dictova HUD");
    gtk_window_set_role(w, "hud");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // Never focused, neither when shown nor when clicked: the dictated text goes to the focused app.
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_default_size(w, impl_->hud_frame.width, impl_->hud_frame.height);
    // A window that cannot be resized takes its size from the size request, not from the default
    // size, so this line is what holds the frame's dimensions.
    gtk_widget_set_size_request(window, impl_->hud_frame.width, impl_->hud_frame.height);
    gtk_window_move(w, impl_->hud_frame.x, impl_->hud_frame.y);
    // See-through corners need a compositing manager. Without one the window is cut to the pill's
    // outline instead, over an opaque page background (a transparent one would pile up old frames).
    GdkScreen* screen = gtk_widget_get_screen(window);
    // Asked once: a compositor that starts or stops later does not change the window built here.
    GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (rgba) {
        // The visual has to be set before the window is realized below. App-paintable keeps GTK
        // from drawing the theme's background behind the page, which would fill the corners.
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    } else {
        cut_to_pill(window, impl_->hud_frame.width, impl_->hud_frame.height);
    }
    auto& hud_window = impl_->add_window(manifest::kHudLabel, window, rgba != nullptr, "hud.html");
    if (!rgba) {
        // Colour channels run from 0 to 1, hence the divisions: 28 of 255 is about 0.11.
        const GdkRGBA pill{28 / 255.0, 28 / 255.0, 32 / 255.0, 1};
        webkit_web_view_set_background_color(hud_window.view, &pill);
    }
    // show_hud shows the window alone and not its children, so without this the panel would come
    // up empty.
    gtk_widget_show(GTK_WIDGET(hud_window.view));  // the window itself stays hidden until shown
    // Gives the hidden window its GdkWindow now, after the visual has been settled; nothing
    // appears on screen yet.
    gtk_widget_realize(window);
    return hud::Hud(std::make_shared<HudPanelView>(impl_), impl_->timers.get_executor(), timings);
}

voxlet_core::Result<void> GtkShell::create_tray(TrayActions actions) {
    // Stored before the menu exists, so an entry cannot be chosen before its action is in place.
    impl_->tray = std::move(actions);
    // The icon file goes first, because the indicator carries only its name.
    if (auto icon = install_tray_icon(); !icon) return std::move(icon).context("创建托盘图标失败");
    impl_->indicator = app_indicator_new(std::string(manifest::kIdentifier).c_str(), kTrayIconName,
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl_->indicator) return voxlet_core::Error("创建托盘图标失败");
    // A new indicator starts out passive, which keeps it hidden.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return rebuild_tray_menu(std::nullopt);
}

voxlet_core::Result<void> GtkShell::rebuild_tray_menu(std::optional<std::string> pending_version) {
    // Without an indicator, as before create_tray, there is no menu to update, and that counts as
    // success.
    if (!impl_->indicator) return {};
    GtkWidget* menu = gtk_menu_new();
    // A new menu carries a floating reference. Sinking it makes it ours, to be dropped at the next
    // rebuild or in ~Impl.
    g_object_ref_sink(menu);
    for (const auto& item : tray_menu_items(pending_version)) {
        GtkWidget* entry = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.separator()) {
            // The entry gets its own copy of the id, freed along with it, and so does not depend
            // on the item list living on.
            g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
            // The entries keep a bare pointer to the shell, which must therefore stay at its
            // address for as long as they can be chosen.
            g_signal_connect(entry, "activate", G_CALLBACK(tray_item_activated), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    // The old menu is released only after the indicator has been given the new one, so the
    // indicator is not left with a freed menu.
    if (impl_->menu) g_object_unref(impl_->menu);
    impl_->menu = menu;
    return {};
}

// The statistics and settings entries use the window's label as their id, so it goes straight to
// open_window. An id that matches nothing is ignored.
void GtkShell::on_tray_item(std::string_view id) {
    if (id == kTrayItemQuit) {
        exit(0);
    } else if (id == manifest::kStatsLabel || id == manifest::kSettingsLabel) {
        open_window(id);
    } else if (id == kTrayItemCopyLast) {
        if (impl_->tray.copy_last_result) impl_->tray.copy_last_result();
    } else if (id == kTrayItemUpdate) {
        // Installing runs on the runtime pool, which leaves the GUI thread free. The job takes its
        // own copy of the action.
        if (impl_->tray.install_update)
            boost::asio::post(impl_->pool, [install = impl_->tray.install_update, this] { install(*this); });
    }
}

// Ends nothing by itself: the handler from the options decides, and without one the call has no
// effect.
void GtkShell::exit(int code) {
    if (impl_->options.on_exit) impl_->options.on_exit(code);
}

// Borrowed, and null for a label whose window has not been created. Hidden windows are still
// found.
GtkWindow* GtkShell::window(std::string_view label) const {
    const auto* w = impl_->find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
    const auto* w = impl_->find(label);
    return w ? w->view : nullptr;
}

// Borrowed and replaced at each rebuild, so a caller should ask again rather than keep it.
GtkMenu* GtkShell::tray_menu() const { return impl_->menu ? GTK_MENU(impl_->menu) : nullptr; }

}  // namespace dictova::gtk
