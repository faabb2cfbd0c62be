// The HUD panel: an undecorated window that is never focused, showing the pill.

#include "shell/gtk_shell_impl.hpp"

#include "voxlet_core/log.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <mutex>
#include <utility>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace dictova::shell {

namespace {

// The HUD's panel and pill, reached through the shell's main-thread queue.
class HudPanelView final : public hud::HudView {
public:
    explicit HudPanelView(std::weak_ptr<GtkShell::Impl> impl) : impl_(std::move(impl)) {}

    voxlet_core::Result<void> emit(const hud::HudPayload& payload) override {
        const bool keeps_text = payload.mode == hud::HudPayload::Mode::Thinking;
        if (!keeps_text) {
            std::lock_guard lk(text_->mu);
            text_->latest.clear();
            text_->announce = false;
        }
        return run_on_main([w = impl_, payload, slot = text_, keeps_text] {
            auto impl = w.lock();
            if (!impl || (!impl->pill && !impl->build_hud())) return;
            pill_show(impl->pill, payload);
            // A transcript sent after this payload but carried here before it stays in view.
            if (keeps_text) {
                const auto [text, announce] = slot->current();
                pill_set_text(impl->pill, text, announce);
            }
        });
    }
    voxlet_core::Result<void> show_panel() override {
        return run_on_main([w = impl_, asked_at = std::chrono::steady_clock::now()] {
            if (auto impl = w.lock()) impl->show_hud(asked_at);
        });
    }
    voxlet_core::Result<void> hide_panel() override {
        return run_on_main([w = impl_] {
            if (auto impl = w.lock()) impl->hide_hud();
        });
    }
    voxlet_core::Result<void> show_text(const std::string& text) override { return carry(text, false); }
    voxlet_core::Result<void> show_notice(const std::string& message) override { return carry(message, true); }

private:
    // Answers can come faster than frames: only the newest text waits for the GUI thread, and
    // one task at a time carries it there.
    voxlet_core::Result<void> carry(const std::string& text, bool announce) {
        {
            std::lock_guard lk(text_->mu);
            text_->latest = text;
            text_->announce = announce;
            if (std::exchange(text_->queued, true)) return voxlet_core::ok();
        }
        return run_on_main([w = impl_, slot = text_] {
            std::string latest;
            bool announce = false;
            {
                std::lock_guard lk(slot->mu);
                latest = slot->latest;
                announce = slot->announce;
                slot->queued = false;
            }
            auto impl = w.lock();
            if (impl && impl->pill) pill_set_text(impl->pill, latest, announce);
        });
    }

    struct TextSlot {
        std::mutex mu;
        std::string latest;     // of the dictation shown now
        bool announce = false;  // `latest` is a notice
        bool queued = false;
        std::pair<std::string, bool> current() {
            std::lock_guard lk(mu);
            return {latest, announce};
        }
    };
    std::weak_ptr<GtkShell::Impl> impl_;
    std::shared_ptr<TextSlot> text_ = std::make_shared<TextSlot>();
};

// The share of the monitor's width a running transcript may widen the pill to.
constexpr double kPillWidthShare = 0.6;

// The window's shape: the pill (4 px inset, fully rounded ends).
void cut_to_pill(GtkWidget* window, int width, int height) {
    constexpr double kInset = 4;
    const double h = height - 2 * kInset, w = width - 2 * kInset, r = h / 2;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    cairo_new_sub_path(cr);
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

// On a layer-shell compositor: an overlay surface that never takes the keyboard, centred at the
// bottom of whichever output the compositor picks (the one in use). Not pinned to a monitor: one
// that goes away would take the surface with it. False where the display is not Wayland or offers
// no layer-shell.
bool make_overlay(GtkWindow* window, const GdkRectangle& area, const hud::PanelFrame& frame) {
#ifdef GDK_WINDOWING_WAYLAND
    if (!GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) || !gtk_layer_is_supported()) return false;
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "dictova-hud");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
    const int bottom = area.y + area.height - (frame.y + frame.height);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, std::max(bottom, 0));
    return true;
#else
    return false;
#endif
}

// The monitor the pill is placed by: the primary one, or the first where none is designated.
GdkMonitor* main_monitor(GdkDisplay* display) {
    if (!display) return nullptr;
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The pill's frame on `monitor`.
hud::PanelFrame frame_on(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return hud::panel_frame(area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale);
}

// A monitor added or removed: the X11 pill is moved by its frame, which follows the main monitor.
void follow_monitors(GdkDisplay* display, GtkShell::Impl* impl) {
    auto again = +[](GdkDisplay* d, GdkMonitor*, gpointer data) {
        auto* self = static_cast<GtkShell::Impl*>(data);
        GdkMonitor* monitor = main_monitor(d);
        if (!monitor) return;
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        self->hud_frame = frame_on(monitor);
        voxlet_core::log::out("[hud] 显示器变化,浮窗改按 {}x{}+{}+{} 定位", area.width, area.height, area.x, area.y);
    };
    g_signal_handlers_disconnect_by_func(display, reinterpret_cast<gpointer>(again), impl);  // a second pill
    g_signal_connect(display, "monitor-added", G_CALLBACK(again), impl);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(again), impl);
}

}  // namespace

voxlet_core::Result<void> GtkShell::Impl::build_hud() {
    GdkMonitor* monitor = main_monitor(gdk_display_get_default());
    if (!monitor) return voxlet_core::Error("找不到主屏幕,HUD 面板无法定位");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    hud_frame = frame_on(monitor);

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
    gtk_window_set_default_size(w, hud_frame.width, hud_frame.height);
    gtk_widget_set_size_request(window, hud_frame.width, hud_frame.height);
    gtk_window_move(w, hud_frame.x, hud_frame.y);
    if (options.pill == platform::PillSurface::Overlay && !make_overlay(w, area, hud_frame)) {
        voxlet_core::log::err("[hud] 窗口没有建在 layer-shell 上,HUD 面板显示时可能取得焦点");
    }
    // See-through corners need a compositing manager. Without one the window is cut to the pill's
    // outline instead, over an opaque background (a transparent one would pile up old frames).
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (rgba) {
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    } else {
        cut_to_pill(window, hud_frame.width, hud_frame.height);
    }
    // Asked to close (a layer surface whose output went away is): hidden, shown again when needed.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(widget);
                         return TRUE;
                     }),
                     nullptr);
    // Destroyed anyway: nothing here may point at it any more; the next show makes a new one.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         auto* self = static_cast<GtkShell::Impl*>(data);
                         if (self->hud_window != widget) return;
                         self->hud_window = nullptr;
                         self->pill = nullptr;
                         voxlet_core::log::out("[hud] 浮窗被桌面关闭,下次显示时重建");
                     }),
                     this);
    hud_window = window;
    pill = pill_new(rgba != nullptr, static_cast<int>(area.width * kPillWidthShare));
    // Widened or narrowed for a transcript: still centred, still cut to the pill where needed.
    g_signal_connect(pill, "size-allocate", G_CALLBACK(+[](GtkWidget* widget, GdkRectangle* box, gpointer data) {
                         auto* self = static_cast<GtkShell::Impl*>(data);
                         if (self->pill != widget || !self->hud_window) return;
                         auto* win = GTK_WINDOW(self->hud_window);
                         if (!gtk_layer_is_layer_window(win))
                             gtk_window_move(win, self->hud_frame.x + (self->hud_frame.width - box->width) / 2,
                                             self->hud_frame.y);
                         if (!gtk_widget_get_app_paintable(self->hud_window))  // no compositor
                             cut_to_pill(self->hud_window, box->width, box->height);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), pill);
    gtk_widget_show(pill);  // the window itself stays hidden until shown
    gtk_widget_realize(window);
    return voxlet_core::ok();
}

voxlet_core::Result<hud::Hud> GtkShell::create_hud(hud::HudTimings timings) {
    if (auto built = impl_->build_hud(); !built) return std::move(built).error();
    follow_monitors(gdk_display_get_default(), impl_.get());
    return hud::Hud(std::make_shared<HudPanelView>(impl_), impl_->timers.get_executor(), timings);
}

}  // namespace dictova::shell
