// The HUD pill on a real X display: how long from "show" to the pill's pixels on the screen, and a
// picture of every state for comparing looks across changes. Run inside tests/env/with-x11-session.sh:
//   hud_bench OUT_DIR [RUNS]
// With GTK animations off (GTK_ENABLE_ANIMATIONS=0) every state is still, so pictures of two builds
// can be compared pixel by pixel.

#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {}
        g_usleep(200);
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    pump_until([end = Clock::now() + d] { return Clock::now() >= end; }, d + std::chrono::seconds(1));
}

GdkPixbuf* grab(GtkWindow* window) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
    if (!w || !gdk_window_is_viewable(w)) return nullptr;
    GdkRectangle frame;
    gdk_window_get_frame_extents(w, &frame);
    return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.x, frame.y, frame.width, frame.height);
}

// The recording pill is on the screen: its red dot and its light text are both drawn.
bool recording_drawn(GtkWindow* window) {
    GdkPixbuf* shot = grab(window);
    if (!shot) return false;
    const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    bool red = false, light = false;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = px + y * stride + x * n;
            red = red || (p[0] > 200 && p[1] < 110 && p[2] < 110);
            light = light || (p[0] > 200 && p[1] > 200 && p[2] > 200);
        }
    }
    g_object_unref(shot);
    return red && light;
}

void save(GtkWindow* window, const std::filesystem::path& path) {
    if (GdkPixbuf* shot = grab(window)) {
        gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
        std::printf("picture %s\n", path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) return 1;
    if (const char* a = std::getenv("GTK_ENABLE_ANIMATIONS"); a && std::string(a) == "0")
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;

    dictova::shell::GtkShell shell({});
    auto hud = shell.create_hud({.flash = std::chrono::hours(1)});
    if (!hud) {
        std::fprintf(stderr, "no HUD: %s\n", hud.error().message().c_str());
        return 1;
    }
    GtkWindow* panel = shell.window("hud");
    if (WebKitWebView* view = shell.web_view("hud"))
        pump_until([view] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(20));
    pump_for(std::chrono::milliseconds(500));

    // Show → pixels, from hidden, as a tap does.
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        hud->hide();
        pump_for(std::chrono::milliseconds(300));
        const auto t0 = Clock::now();
        hud->show_recording();
        if (!pump_until([panel] { return recording_drawn(panel); }, std::chrono::seconds(5))) {
            std::fprintf(stderr, "the recording pill did not appear within 5 s\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
        std::printf("show -> recording pill drawn: median %.1f ms, max %.1f ms over %zu runs\n", ms[ms.size() / 2],
                    ms.back(), ms.size());

    struct State {
        const char* name;
        std::function<void()> show;
    };
    const std::vector<State> states = {
        {"recording", [&] { hud->show_recording(); }},
        {"thinking", [&] { hud->show_thinking(); }},
        {"flash", [&] { hud->flash("没听到声音"); }},
        {"flash-long", [&] { hud->flash("配置缺失,请先在设置里填写识别服务和润色模型的密钥"); }},
    };
    for (const auto& s : states) {
        hud->hide();
        pump_for(std::chrono::milliseconds(300));
        s.show();
        pump_for(std::chrono::milliseconds(700));
        save(panel, out / (std::string(s.name) + ".png"));
    }
    // The recording clock after two seconds.
    hud->show_recording();
    pump_for(std::chrono::milliseconds(2300));
    save(panel, out / "recording-2s.png");
    hud->hide();
    pump_for(std::chrono::milliseconds(300));
    // As the program itself ends: without waiting for the hour-long flash timer.
    std::fflush(stdout);
    std::_Exit(0);
}
