/*
 * Turns a PillFrame into pixels, a wanted width or a line of text for readers. Painting and
 * measuring share one path: items builds the row for the frame's mode as widths paired with draw
 * closures, pill_width adds the widths up, and paint_pill lays the same row out over the shadow,
 * fill and border. Animation depends on the frame's seconds alone, so equal frames give equal
 * pictures. The state kept between frames is the blurred shadow, which the caller owns as a
 * PillShadow.
 */
#include "shell/pill_paint.hpp"

#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace dictova::shell {

namespace {

// The look, in logical pixels: what the HUD page's style sheet said.
constexpr double kInset = 4, kHeight = 36, kGap = 8, kPadding = 16;
constexpr double kFade = 18;    // the left edge of a clipped transcript fades out over this much
// Wanted widths are rounded up to a multiple of this, then clamped, so the final width can be off
// the grid at either limit.
constexpr int kWidthStep = 24;  // the pill grows by this much at a time
constexpr const char* kFont = "system-ui, PingFang SC, Noto Sans CJK SC, Microsoft YaHei, sans-serif";
constexpr double kFontPx = 13;
constexpr const char* kListening = "正在听";
constexpr const char* kPolishing = "润色中…";

struct Rgba {
    double r, g, b, a;
};
constexpr Rgba kFill{28 / 255.0, 28 / 255.0, 32 / 255.0, 0.88};
constexpr Rgba kOpaqueFill{28 / 255.0, 28 / 255.0, 32 / 255.0, 1};
constexpr Rgba kBorder{1, 1, 1, 0.14};
constexpr Rgba kText{1, 1, 1, 0.92};
constexpr Rgba kClock{1, 1, 1, 0.65};
constexpr Rgba kKeptText{1, 1, 1, 0.5};
constexpr Rgba kDot{1, 0x45 / 255.0, 0x3a / 255.0, 1};
constexpr Rgba kBar{1, 1, 1, 0.85};
constexpr Rgba kRing{1, 1, 1, 0.25};
constexpr Rgba kRingHead{1, 1, 1, 0.9};
constexpr Rgba kShadow{0, 0, 0, 0.32};
constexpr double kShadowY = 6, kShadowSigma = 9;  // a blur radius of 18 px

constexpr std::array<double, 5> kBarHeights{6, 12, 8, 13, 5};
constexpr double kBarWidth = 3, kBarGap = 2.5, kBarRadius = 1.5;

void set_source(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Two half circles of radius h/2; cairo joins them with the straight edges, so w must be at least
// h. The new sub-path keeps a line from being drawn from the current point and lets the outline be
// added to a path already begun, as the shadow's clip does.
void pill_path(cairo_t* cr, double x, double y, double w, double h) {
    const double r = h / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, G_PI / 2);
    cairo_arc(cr, x + r, y + r, r, G_PI / 2, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// A CSS timing function: the cubic Bézier through (0,0), p1, p2, (1,1), solved for x.
double bezier(double x1, double y1, double x2, double y2, double x) {
    const auto at = [](double a, double b, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    // Bisection on the curve's parameter t: with x1 and x2 within 0..1, x grows with t, so each
    // halving keeps the half that holds x. Thirty halvings narrow t to about 1e-9, and the curve's
    // y there is the result.
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 30; ++i) {
        t = (lo + hi) / 2;
        (at(x1, x2, t) < x ? lo : hi) = t;
    }
    return at(y1, y2, t);
}
double ease(double x) { return bezier(0.25, 0.1, 0.25, 1, x); }
double ease_in_out(double x) { return bezier(0.42, 0, 0.58, 1, x); }

// An endless animation to `mid` at half time and back, each half with `timing`; before its
// delay (t < 0) it has no effect.
double there_and_back(double t, double period, double from, double mid, double (*timing)(double)) {
    if (t < 0) return from;
    // For a bar of the wave (period 0.9, from 1 to 0.4), t = 0.225 gives p = 0.25; the timing of
    // 0.5 is 0.5, so the scale is 0.7. At p = 0.5 the second branch starts from `mid`, so the
    // halves meet without a jump.
    const double p = std::fmod(t, period) / period;
    return p < 0.5 ? from + (mid - from) * timing(p / 0.5) : mid + (from - mid) * timing((p - 0.5) / 0.5);
}

// Three box blurs in each direction, which come close to a Gaussian of `sigma`.
void blur(unsigned char* px, int width, int height, int stride, double sigma) {
    // Picks odd box widths whose combined variance is near sigma². For sigma 9 the ideal is about
    // 18.03, so `lower` becomes 17 and m rounds from 1.5 to 2: two passes of 17 and one of 19,
    // with radii 8, 8 and 9. Odd widths keep a box centred on its pixel, so the shadow does not
    // drift.
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = static_cast<int>(ideal);
    if (lower % 2 == 0) --lower;
    const int m = static_cast<int>(
        std::lround((12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4)));
    std::vector<unsigned char> line(static_cast<std::size_t>(std::max(width, height)));
    // One running average along rows or columns: `step` leads to the next pixel of a line,
    // `line_step` to the next line. The line is copied first because the result overwrites its own
    // input. The sum then slides, gaining the pixel that enters and losing the one that leaves, so
    // the cost does not grow with the radius. Pixels beyond the ends count as zero, though the
    // divisor stays the full box width.
    const auto pass = [&](int count, int length, int step, int line_step, int radius) {
        for (int l = 0; l < count; ++l) {
            unsigned char* p = px + l * line_step;
            for (int i = 0; i < length; ++i) line[i] = p[i * step];
            int sum = 0;
            for (int i = 0; i <= radius && i < length; ++i) sum += line[i];
            for (int i = 0; i < length; ++i) {
                p[i * step] = static_cast<unsigned char>(sum / (2 * radius + 1));
                if (i + radius + 1 < length) sum += line[i + radius + 1];
                if (i - radius >= 0) sum -= line[i - radius];
            }
        }
    };
    for (int k = 0; k < 3; ++k) {
        const int radius = ((k < m ? lower : lower + 2) - 1) / 2;
        pass(height, width, 1, stride, radius);
        pass(width, height, stride, 1, radius);
    }
}

// Draws the outline as an A8 mask, one byte a pixel as blur expects, and returns it owned by the
// caller. The margin is 3 sigma, 27 px, and the three boxes together reach 8 + 8 + 9 = 25 px, so
// the blur has room to spread past the window's area.
cairo_surface_t* make_shadow(int width, int height) {
    const int pad = static_cast<int>(std::ceil(3 * kShadowSigma));
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width + 2 * pad, height + 2 * pad);
    cairo_t* cr = cairo_create(mask);
    pill_path(cr, pad + kInset, pad + kInset + kShadowY, width - 2 * kInset, kHeight);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The flush lets cairo finish its drawing before the bytes are changed directly; marking the
    // surface dirty afterwards makes it drop what it may have cached.
    cairo_surface_flush(mask);
    blur(cairo_image_surface_get_data(mask), cairo_image_surface_get_width(mask), cairo_image_surface_get_height(mask),
         cairo_image_surface_get_stride(mask), kShadowSigma);
    cairo_surface_mark_dirty(mask);
    // Puts the mask's origin at pixel (pad, pad), so that painting it at 0, 0 lines it up with the
    // window and the margin falls outside.
    cairo_surface_set_device_offset(mask, pad, pad);
    return mask;
}

// Returns a layout the caller must unref. Measuring and painting both come through here, so a
// width found on the scratch surface is made with the same font settings as the painted text.
PangoLayout* text_layout(cairo_t* cr, const std::string& text, bool tabular) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    // The font options were changed on the layout's context behind its back; this makes it discard
    // anything computed with the old ones.
    pango_layout_context_changed(layout);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kFont);
    // An absolute size is in device units, not points, so the text does not scale with the font
    // resolution.
    pango_font_description_set_absolute_size(font, kFontPx * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    // Digits of equal width keep the clock from shifting as its figures change.
    if (tabular) {
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum"));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

// One item of the row, centred on the pill's middle line. The transcript alone gives way when
// the row is too wide: `width` is then less than it needs, and it shows its end.
struct Item {
    double width = 0;
    std::function<void(cairo_t*, double x, double mid)> draw;
    bool gives_way = false;
    std::function<void(cairo_t*, double x, double mid, double width)> draw_in{};
};

// The running transcript on one line, left to right whatever its scripts (the newest words are
// at its end), placed on the primary font's baseline so that a taller fallback glyph (an emoji)
// does not move the line. Too long, it shows its end and fades out on the left.

Item text_item(cairo_t* cr, const std::string& text, const Rgba& color, bool tabular = false) {
    // std::function needs copyable captures, so copies of the closure share the layout and the
    // last one releases it.
    std::shared_ptr<PangoLayout> layout(text_layout(cr, text, tabular), g_object_unref);
    PangoRectangle ink, logical;
    pango_layout_get_extents(layout.get(), &ink, &logical);
    const double width = static_cast<double>(logical.width) / PANGO_SCALE;
    const double height = static_cast<double>(logical.height) / PANGO_SCALE;
    return {width, [layout, height, color](cairo_t* c, double x, double mid) {
                set_source(c, color);
                cairo_move_to(c, x, std::round(mid - height / 2));
                pango_cairo_show_layout(c, layout.get());
            }};
}

Item transcript_item(cairo_t* cr, const std::string& text, const Rgba& color) {
    std::shared_ptr<PangoLayout> layout(text_layout(cr, text, false), g_object_unref);
    PangoLayout* l = layout.get();
    PangoContext* context = pango_layout_get_context(l);
    pango_context_set_base_dir(context, PANGO_DIRECTION_LTR);
    // Without this Pango would take the direction from the text itself, and a transcript starting
    // in a right-to-left script would override the base direction set above.
    pango_layout_set_auto_dir(l, FALSE);
    // Line breaks in the text are then shown as a glyph instead of starting a second line.
    pango_layout_set_single_paragraph_mode(l, TRUE);
    pango_layout_set_text(l, text.c_str(), -1);
    PangoFontMetrics* metrics =
        pango_context_get_metrics(context, pango_layout_get_font_description(l), pango_language_get_default());
    const double ascent = static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    const double descent = static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    const double baseline = static_cast<double>(pango_layout_get_baseline(l)) / PANGO_SCALE;
    PangoRectangle logical;
    pango_layout_get_extents(l, nullptr, &logical);
    const double natural = static_cast<double>(logical.width) / PANGO_SCALE;
    Item item{natural, {}, true, {}};
    item.draw_in = [layout, natural, ascent, descent, baseline, color](cairo_t* c, double x, double mid,
                                                                       double width) {
        if (width <= 0) return;
        cairo_save(c);
        cairo_rectangle(c, x, kInset, width, kHeight);
        cairo_clip(c);
        // Finds the whole-pixel baseline that centres the font's ascent and descent, then steps
        // back to the layout's top. With mid 22, ascent 14, descent 4 and a layout baseline of 20,
        // the baseline lands on 27 and y is 7.
        const double y = std::round(mid + (ascent - descent) / 2) - baseline;
        const bool clipped = natural > width;
        // The fade must act on the finished text, so the glyphs go to a group first and are then
        // painted through a gradient that is clear at x and opaque from x + 18 on.
        if (clipped) cairo_push_group(c);
        set_source(c, color);
        // Shifts the text left by what does not fit: 300 px of text in 200 px of room starts at x
        // - 100, so its end meets the right edge. Text that fits starts at x.
        cairo_move_to(c, x + std::min(0.0, width - natural), y);
        pango_cairo_show_layout(c, layout.get());
        if (clipped) {
            cairo_pop_group_to_source(c);
            cairo_pattern_t* fade = cairo_pattern_create_linear(x, 0, x + kFade, 0);
            cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 0);
            cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 1);
            cairo_pattern_set_extend(fade, CAIRO_EXTEND_PAD);
            cairo_mask(c, fade);
            cairo_pattern_destroy(fade);
        }
        cairo_restore(c);
    };
    // Captures its own copy of draw_in, because a reference into `item` would dangle once the item
    // is returned.
    item.draw = [draw_in = item.draw_in, natural](cairo_t* c, double x, double mid) { draw_in(c, x, mid, natural); };
    return item;
}

Item text_or_transcript(cairo_t* cr, const char* label, const std::string& text) {
    return text.empty() ? text_item(cr, label, kText) : transcript_item(cr, text, kText);
}

// Builds the row from left to right; the closures hold their values, so they stay valid after the
// frame is gone. A row has at most one item that gives way, which paint_pill relies on when it
// looks for the first. Hide gives an empty row.
std::vector<Item> items(cairo_t* cr, const PillFrame& f) {
    const double t = f.seconds;
    const bool animate = f.animate;
    std::vector<Item> row;
    switch (f.payload.mode) {
        case hud::HudPayload::Mode::Recording: {
            const double dot = animate ? there_and_back(t, 1.2, 1, 0.25, ease) : 1;
            row.push_back({8, [dot](cairo_t* c, double x, double mid) {
                               cairo_set_source_rgba(c, kDot.r, kDot.g, kDot.b, dot);
                               cairo_arc(c, x + 4, mid, 4, 0, 2 * G_PI);
                               cairo_fill(c);
                           }});
            row.push_back(text_or_transcript(cr, kListening, f.text));
            // Five bars of 3 px and four gaps of 2.5 px make 25 px.
            const double wave = kBarHeights.size() * kBarWidth + (kBarHeights.size() - 1) * kBarGap;
            row.push_back({wave, [t, animate](cairo_t* c, double x, double mid) {
                               set_source(c, kBar);
                               for (std::size_t i = 0; i < kBarHeights.size(); ++i) {
                                   // Each bar starts 0.15 s after the one on its left, so the last
                                   // waits 0.6 s; until then its negative time leaves it at full
                                   // height.
                                   const double scale = animate ? there_and_back(t - 0.15 * static_cast<double>(i), 0.9,
                                                                                 1, 0.4, ease_in_out)
                                                                : 1;
                                   const double h = kBarHeights[i];
                                   cairo_save(c);
                                   // The origin moves to the pill's middle line before scaling, so
                                   // a bar shrinks towards its centre: the 13 px bar is 5.2 px
                                   // high at scale 0.4.
                                   cairo_translate(c, x + static_cast<double>(i) * (kBarWidth + kBarGap), mid);
                                   cairo_scale(c, 1, scale);
                                   const double r = kBarRadius, top = -h / 2;
                                   cairo_new_sub_path(c);
                                   cairo_arc(c, kBarWidth - r, top + r, r, -G_PI / 2, 0);
                                   cairo_arc(c, kBarWidth - r, top + h - r, r, 0, G_PI / 2);
                                   cairo_arc(c, r, top + h - r, r, G_PI / 2, G_PI);
                                   cairo_arc(c, r, top + r, r, G_PI, 3 * G_PI / 2);
                                   cairo_close_path(c);
                                   // The path is not part of cairo's saved state: it survives the
                                   // restore and is filled after the bar's transform is undone,
                                   // which also keeps the next bar from inheriting it.
                                   cairo_restore(c);
                                   cairo_fill(c);
                               }
                           }});
            row.push_back(text_item(cr, f.clock, kClock, true));
            break;
        }
        case hud::HudPayload::Mode::Thinking: {
            const double turn = animate ? std::fmod(t, 0.8) / 0.8 * 2 * G_PI : 0;
            row.push_back({12, [turn](cairo_t* c, double x, double mid) {
                               // The ring's top quarter is the bright one, split along the diagonals.
                               cairo_set_line_width(c, 2);
                               // Drops any current point left by earlier drawing, from which the
                               // arc would otherwise draw a joining line.
                               cairo_new_path(c);
                               cairo_arc(c, x + 6, mid, 5, -G_PI / 4 + turn, 5 * G_PI / 4 + turn);
                               set_source(c, kRing);
                               cairo_stroke(c);
                               cairo_arc(c, x + 6, mid, 5, 5 * G_PI / 4 + turn, 7 * G_PI / 4 + turn);
                               set_source(c, kRingHead);
                               cairo_stroke(c);
                           }});
            row.push_back(text_item(cr, kPolishing, kText));
            if (!f.text.empty()) row.push_back(transcript_item(cr, f.text, kKeptText));
            break;
        }
        case hud::HudPayload::Mode::Flash: row.push_back(text_item(cr, f.payload.msg, kText)); break;
        case hud::HudPayload::Mode::Hide: break;
    }
    return row;
}

double row_width(const std::vector<Item>& row) {
    double total = 0;
    for (const auto& item : row) total += item.width;
    // The test for an empty row comes before the subtraction because size() is unsigned and 0 - 1
    // would wrap to a huge count.
    return total + kGap * static_cast<double>(row.empty() ? 0 : row.size() - 1);
}

}  // namespace

PillShadow::~PillShadow() {
    if (surface_) cairo_surface_destroy(surface_);
}

// The surface returned is borrowed: it lasts until a call with another size or the end of this
// object, so callers must neither keep nor destroy it.
cairo_surface_t* PillShadow::for_size(int width, int height) {
    if (!surface_ || width_ != width || height_ != height) {
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = make_shadow(width, height);
        width_ = width;
        height_ = height;
    }
    return surface_;
}

void paint_pill(cairo_t* cr, int width, int height, const PillFrame& f, PillShadow& shadow) {
    const double w = width - 2 * kInset;
    cairo_save(cr);
    // SOURCE replaces the pixels, alpha included; with the default operator, painting a clear
    // colour would leave the previous frame in place.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Without a compositor the window is cut to the pill's outline over an opaque fill.
    if (f.composited) cairo_set_source_rgba(cr, 0, 0, 0, 0);
    else set_source(cr, kOpaqueFill);
    cairo_paint(cr);
    cairo_restore(cr);
    if (f.payload.mode == hud::HudPayload::Mode::Hide) return;

    if (f.composited) {
        // An outer shadow: nothing of it under the (translucent) pill.
        cairo_save(cr);
        // Under the even-odd rule the pill, lying inside the rectangle, is counted twice and so
        // falls out of the clip.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, 0, 0, width, height);
        pill_path(cr, kInset, kInset, w, kHeight);
        cairo_clip(cr);
        set_source(cr, kShadow);
        cairo_mask_surface(cr, shadow.for_size(width, height), 0, 0);
        cairo_restore(cr);
    }
    pill_path(cr, kInset, kInset, w, kHeight);
    set_source(cr, kFill);
    cairo_fill(cr);
    // A 1 px line is centred on its path, so the half-pixel inset makes it fill one pixel row (4
    // to 5 at the top) instead of smearing over two.
    pill_path(cr, kInset + 0.5, kInset + 0.5, w - 1, kHeight - 1);
    set_source(cr, kBorder);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    const auto row = items(cr, f);
    const double mid = kInset + kHeight / 2;
    const auto transcript = std::find_if(row.begin(), row.end(), [](const Item& i) { return i.gives_way; });
    if (transcript == row.end()) {
        // Centres the whole row: for a width of 200, w is 192 and a row of 120 starts at 4 + 36 =
        // 40.
        double x = kInset + (w - row_width(row)) / 2;
        for (const auto& item : row) {
            item.draw(cr, x, mid);
            x += item.width + kGap;
        }
        return;
    }
    // With a transcript the marks keep their places at the ends, so that only the words move as
    // they come; the transcript takes the room between them.
    double left = kInset + kPadding, right = kInset + w - kPadding;
    for (auto it = row.begin(); it != transcript; ++it) {
        it->draw(cr, left, mid);
        left += it->width + kGap;
    }
    // Walks from the right end back to the transcript. base() is one past the item a reverse
    // iterator stands for, so the loop stops at the transcript itself, and does not run at all
    // when that is the last item, as in Thinking.
    for (auto it = row.rbegin(); it.base() != transcript + 1; ++it) {
        right -= it->width;
        it->draw(cr, right, mid);
        right -= kGap;
    }
    // The room may be zero or less when the marks fill the pill; draw_in then paints nothing.
    transcript->draw_in(cr, left, mid, right - left);
}

int pill_width(const PillFrame& f, int cap) {
    // Raised to the panel width because std::clamp below needs its upper bound not under its
    // lower.
    cap = std::max(cap, hud::kPanelWidth);
    // Without a transcript the width is fixed, so a long message does not widen the pill.
    if (f.text.empty()) return hud::kPanelWidth;
    // Measuring text needs a cairo context but no room to draw, so one pixel is enough.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(scratch);
    const double wanted = row_width(items(cr, f)) + 2 * (kPadding + kInset);
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
    // A wanted width of 301 is 12.54 steps, rounded up to 13, which is 312.
    const int stepped = static_cast<int>(std::ceil(wanted / kWidthStep)) * kWidthStep;
    return std::clamp(stepped, hud::kPanelWidth, cap);
}

// Follows the row that items builds: while recording, a transcript takes the place of the label,
// and while polishing it comes after it. The dot, bars and ring have no words here.
std::string pill_reading(const hud::HudPayload& payload, const std::string& clock, const std::string& text) {
    switch (payload.mode) {
        case hud::HudPayload::Mode::Recording: return (text.empty() ? std::string(kListening) : text) + " " + clock;
        case hud::HudPayload::Mode::Thinking: return text.empty() ? kPolishing : std::string(kPolishing) + " " + text;
        case hud::HudPayload::Mode::Flash: return payload.msg;
        case hud::HudPayload::Mode::Hide: return {};
    }
    return {};
}

}  // namespace dictova::shell
