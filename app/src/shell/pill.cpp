#include "shell/pill.hpp"

#include "shell/pill_accessible.hpp"
#include "shell/pill_paint.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace dictova::shell {

namespace {

const char* const kStateKey = "dictova-pill";

// DICTOVA_TRACE_PILL set: for measuring, each new text's arrival on the screen and the draws of
// every 5 s are logged. Unset, a draw pays one test.
bool tracing() {
    static const bool on = g_getenv("DICTOVA_TRACE_PILL") != nullptr;
    return on;
}

struct Trace {
    std::string shown;  // the text last drawn
    bool due = false;   // drawn in this frame, not logged yet
    GdkFrameClock* clock = nullptr;
    gint64 since = 0;
    std::vector<gint64> draw_us;
    int texts = 0;
};

struct State {
    hud::HudPayload payload = hud::HudPayload::hide();
    gint64 since = 0;  // g_get_monotonic_time() when the payload arrived: animations and the clock
    guint tick = 0;    // frame callback while something moves
    guint second = 0;  // the clock's timer when animations are off
    bool composited = false;
    std::string text;
    int max_width = hud::kPanelWidth;
    int width = hud::kPanelWidth;
    PillShadow shadow;
    Trace trace;

    ~State() {
        if (second) g_source_remove(second);
    }
};

State& state_of(GtkWidget* pill) { return *static_cast<State*>(g_object_get_data(G_OBJECT(pill), kStateKey)); }

std::string clock_now(const State& s) { return hud::clock_text((g_get_monotonic_time() - s.since) / G_USEC_PER_SEC); }

bool animations_on(GtkWidget* pill) {
    gboolean on = TRUE;
    g_object_get(gtk_widget_get_settings(pill), "gtk-enable-animations", &on, nullptr);
    return on;
}

// The frame's pixels are with the display server once it has answered a round trip after them:
// logged with the monotonic clock (µs), and the text's last characters to tell which one it was.
void traced_frame_painted(GtkWidget* pill, GdkFrameClock*) {
    auto& t = state_of(pill).trace;
    if (!std::exchange(t.due, false)) return;
    gdk_display_sync(gtk_widget_get_display(pill));
    const auto count = voxlet_core::text::scalar_count(t.shown);
    const auto tail = t.shown.substr(voxlet_core::text::scalar_prefix(t.shown, count - std::min<std::size_t>(count, 8)).size());
    voxlet_core::log::out("[hud] 轨迹:文字上屏 @{} 结尾「{}」", g_get_monotonic_time(), tail);
}

void traced_draw(GtkWidget* pill, State& s, gint64 began) {
    auto& t = s.trace;
    const gint64 now = g_get_monotonic_time();
    t.draw_us.push_back(now - began);
    if (s.text != t.shown) {
        t.shown = s.text;
        t.due = true;
        ++t.texts;
    }
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(pill); clock && clock != t.clock) {
        t.clock = clock;
        g_signal_connect_object(clock, "after-paint", G_CALLBACK(traced_frame_painted), pill, G_CONNECT_SWAPPED);
    }
    if (!t.since) t.since = now;
    if (now - t.since < 5 * G_USEC_PER_SEC) return;
    std::sort(t.draw_us.begin(), t.draw_us.end());
    voxlet_core::log::out("[hud] 轨迹:{:.1f} s 绘制 {} 次(新文字 {} 次),每次中位 {} µs,p95 {} µs,最长 {} µs",
                          static_cast<double>(now - t.since) / G_USEC_PER_SEC, t.draw_us.size(), t.texts,
                          t.draw_us[t.draw_us.size() / 2], t.draw_us[t.draw_us.size() * 95 / 100], t.draw_us.back());
    t.draw_us.clear();
    t.texts = 0;
    t.since = now;
}

gboolean draw(GtkWidget* pill, cairo_t* cr, gpointer) {
    auto& s = state_of(pill);
    const gint64 began = tracing() ? g_get_monotonic_time() : 0;
    const PillFrame frame{.payload = s.payload,
                          .seconds = static_cast<double>(g_get_monotonic_time() - s.since) / G_USEC_PER_SEC,
                          .clock = clock_now(s),
                          .animate = animations_on(pill),
                          .composited = s.composited,
                          .text = s.text};
    paint_pill(cr, gtk_widget_get_allocated_width(pill), gtk_widget_get_allocated_height(pill), frame, s.shadow);
    if (tracing()) traced_draw(pill, s, began);
    return TRUE;
}

gboolean next_frame(GtkWidget* pill, GdkFrameClock*, gpointer) {
    gtk_widget_queue_draw(pill);
    return G_SOURCE_CONTINUE;
}

void stop_motion(GtkWidget* pill, State& s) {
    if (s.tick) gtk_widget_remove_tick_callback(pill, s.tick);
    if (s.second) g_source_remove(s.second);
    s.tick = s.second = 0;
}

// Still pictures: only the clock changes, once a second on the second.
gboolean next_second(gpointer data) {
    auto* pill = static_cast<GtkWidget*>(data);
    auto& s = state_of(pill);
    gtk_widget_queue_draw(pill);
    const gint64 into = (g_get_monotonic_time() - s.since) % G_USEC_PER_SEC;
    s.second = g_timeout_add(static_cast<guint>((G_USEC_PER_SEC - into) / 1000 + 1), next_second, pill);
    return G_SOURCE_REMOVE;
}

// The width for what is shown: a transcript widens the pill, which then stays as wide until the
// dictation ends, so the pill does not breathe with corrections.
void fit(GtkWidget* pill, State& s) {
    const PillFrame frame{.payload = s.payload, .clock = clock_now(s), .text = s.text};
    const int wanted = pill_width(frame, s.max_width);
    const int width = s.text.empty() ? wanted : std::max(wanted, s.width);
    if (width == s.width) return;
    s.width = width;
    gtk_widget_set_size_request(pill, width, hud::kPanelHeight);
}

}  // namespace

GtkWidget* pill_new(bool composited, int max_width) {
    GtkWidget* pill = pill_widget_new();
    auto* s = new State;
    s->composited = composited;
    s->max_width = std::max(max_width, hud::kPanelWidth);
    gtk_widget_set_size_request(pill, hud::kPanelWidth, hud::kPanelHeight);
    g_object_set_data_full(G_OBJECT(pill), kStateKey, s, [](gpointer p) { delete static_cast<State*>(p); });
    g_signal_connect(pill, "draw", G_CALLBACK(draw), nullptr);
    return pill;
}

void pill_show(GtkWidget* pill, const hud::HudPayload& payload) {
    auto& s = state_of(pill);
    const auto before = pill_text(pill);
    stop_motion(pill, s);
    s.payload = payload;
    s.text = payload.text;
    s.since = g_get_monotonic_time();
    const bool moving =
        payload.mode == hud::HudPayload::Mode::Recording || payload.mode == hud::HudPayload::Mode::Thinking;
    if (moving && animations_on(pill)) s.tick = gtk_widget_add_tick_callback(pill, next_frame, nullptr, nullptr);
    else if (payload.mode == hud::HudPayload::Mode::Recording) s.second = g_timeout_add(1000, next_second, pill);
    fit(pill, s);
    pill_accessible_changed(pill, before, pill_text(pill), true);
    gtk_widget_queue_draw(pill);
}

void pill_set_text(GtkWidget* pill, const std::string& text, bool announce) {
    auto& s = state_of(pill);
    if (text == s.text) return;
    const auto before = pill_text(pill);
    s.text = text;
    fit(pill, s);
    pill_accessible_changed(pill, before, pill_text(pill), announce);
    gtk_widget_queue_draw(pill);
}

std::string pill_text(GtkWidget* pill) {
    const auto& s = state_of(pill);
    return pill_reading(s.payload, clock_now(s), s.text);
}

}  // namespace dictova::shell
