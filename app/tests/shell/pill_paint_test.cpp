// The pill painted on an image surface, read back pixel by pixel.

#include "shell/pill_paint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

using namespace dictova;
using dictova::hud::HudPayload;

namespace {

constexpr int kWidth = 260, kHeight = 44;

struct Pixel {
    int a, r, g, b;
};

class Picture {
public:
    explicit Picture(const shell::PillFrame& frame, int width = kWidth)
        : width_(width),
          surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, kHeight), cairo_surface_destroy) {
        cairo_t* cr = cairo_create(surface_.get());
        shell::PillShadow shadow;
        shell::paint_pill(cr, width, kHeight, frame, shadow);
        cairo_destroy(cr);
        cairo_surface_flush(surface_.get());
    }
    Pixel at(int x, int y) const {
        const auto* row = cairo_image_surface_get_data(surface_.get()) + y * cairo_image_surface_get_stride(surface_.get());
        std::uint32_t v = 0;
        std::memcpy(&v, row + 4 * x, 4);
        return {int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
    }
    // Pixels along the pill's middle line that are much brighter than its dark fill: text and marks.
    int bright_on_middle_line() const { return bright(0, width_, kHeight / 2 - 1, kHeight / 2 + 1); }
    // Bright pixels (text and marks) in columns [x0, x1) and rows [y0, y1).
    int bright(int x0, int x1, int y0, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y).g > 140;
        return n;
    }
    // The pixels of columns [x0, x1), all rows, as one value.
    std::vector<std::uint32_t> columns(int x0, int x1) const {
        std::vector<std::uint32_t> out;
        for (int y = 0; y < kHeight; ++y)
            for (int x = x0; x < x1; ++x) {
                const auto p = at(x, y);
                out.push_back(std::uint32_t(p.a) << 24 | std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b);
            }
        return out;
    }
    void save(const std::string& path) const { cairo_surface_write_to_png(surface_.get(), path.c_str()); }
    int width() const { return width_; }
    // Strongly red pixels anywhere: the recording dot.
    int red() const {
        int n = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < width_; ++x) {
                const auto p = at(x, y);
                n += p.r > 180 && p.g < 120;
            }
        return n;
    }

private:
    int width_;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
};

TEST(PillPaint, EachStateDrawsItsMarksAndOnlyThem) {
    struct Case {
        const char* name;
        HudPayload payload;
        bool composited;
        bool corner_opaque;  // the surface's top-left pixel: see-through but for a faint shadow, or filled
        bool red_dot;
        bool marks;
    };
    const Case cases[] = {
        {"hidden, composited: nothing at all", HudPayload::hide(), true, false, false, false},
        {"hidden, no compositor: the opaque fill", HudPayload::hide(), false, true, false, false},
        {"recording", HudPayload::recording(), true, false, true, true},
        {"recording, no compositor", HudPayload::recording(), false, true, true, true},
        {"polishing", HudPayload::thinking(), true, false, false, true},
        {"a message", HudPayload::flash("网络连接失败"), true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture({.payload = c.payload, .clock = "0:07", .animate = false, .composited = c.composited});
        if (c.corner_opaque) EXPECT_EQ(picture.at(0, 0).a, 255);
        else EXPECT_LT(picture.at(0, 0).a, 16);
        EXPECT_EQ(picture.red() > 10, c.red_dot);
        EXPECT_EQ(picture.bright_on_middle_line() > 5, c.marks);
        if (c.payload.mode != HudPayload::Mode::Hide) {
            // The pill's body is its dark, nearly opaque fill.
            const auto body = picture.at(14, kHeight - 8);
            EXPECT_GT(body.a, 200);
            EXPECT_LT(body.g, 60);
        }
    }
}

TEST(PillPaint, LongerTextTakesMoreOfTheLine) {
    const Picture short_text({.payload = HudPayload::flash("好"), .clock = "", .animate = false});
    const Picture long_text({.payload = HudPayload::flash("已复制到剪贴板 copied"), .clock = "", .animate = false});
    EXPECT_GT(long_text.bright_on_middle_line(), short_text.bright_on_middle_line());
}

TEST(PillPaint, ReadingNamesStateAndClock) {
    EXPECT_EQ(shell::pill_reading(HudPayload::recording(), "0:07"), "正在听 0:07");
    EXPECT_EQ(shell::pill_reading(HudPayload::recording(), "0:07", "今天天气"), "今天天气 0:07");
    EXPECT_EQ(shell::pill_reading(HudPayload::thinking(), "0:07"), "润色中…");
    EXPECT_EQ(shell::pill_reading(HudPayload::thinking(), "0:07", "今天天气"), "润色中… 今天天气");
    EXPECT_EQ(shell::pill_reading(HudPayload::flash("没听到"), ""), "没听到");
    EXPECT_EQ(shell::pill_reading(HudPayload::hide(), "0:07"), "");
}

constexpr int kCap = 560;

shell::PillFrame speaking(std::string text) {
    return {.payload = HudPayload::recording(), .clock = "1:07", .animate = false, .text = std::move(text)};
}

std::string repeat(const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
}

// Whatever the text, the pill stays one line of the pill's height with the clock in its place,
// and grows no wider than its cap. DICTOVA_PILL_SHOTS names a folder to keep the pictures in.
TEST(PillPaint, RunningTranscriptOfAnyScriptKeepsTheLayout) {
    struct Case {
        const char* name;
        std::string text;
        bool fills_cap;
    };
    const Case cases[] = {
        {"short", "今天", false},
        {"latin", repeat("the quick brown fox jumps over the lazy dog ", 6), true},
        {"cjk", repeat("今天天气不错我们出去走走", 8), true},
        {"mixed", repeat("我们用 Dictova 开会 meeting 纪要,", 5), true},
        {"right to left", repeat("\u200fשלום עולם مرحبا بالعالم \u200e", 6), true},
        {"emoji", repeat("好的👍🏽 done ✅ 🇨🇳 ", 8), true},
        {"line breaks", repeat("第一行\n第二行\r\n", 10), true},
    };
    const char* shots = std::getenv("DICTOVA_PILL_SHOTS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = speaking(c.text);
        const int width = shell::pill_width(frame, kCap);
        EXPECT_GE(width, dictova::hud::kPanelWidth);
        EXPECT_LE(width, kCap);
        EXPECT_EQ(width == kCap, c.fills_cap) << width;
        const Picture picture(frame, width);
        if (shots) picture.save(std::string(shots) + "/pill-" + std::to_string(&c - cases) + ".png");
        // One line: nothing bright above or below the pill's body.
        EXPECT_EQ(picture.bright(0, width, 0, 4), 0);
        EXPECT_EQ(picture.bright(0, width, 41, kHeight), 0);
        // The clock at the right end, the dot at the left, both where they belong.
        EXPECT_GT(picture.bright(width - 4 - 16 - 28, width - 4 - 16, 10, 34), 10);
        EXPECT_GT(picture.red(), 10);
        EXPECT_GT(picture.bright(4 + 16 + 8, width - 80, 10, 34), 10);
    }
    // Stopped: the recognised text dimmed beside "润色中…".
    const shell::PillFrame kept{.payload = HudPayload::thinking("今天天气不错"), .animate = false, .text = "今天天气不错"};
    const shell::PillFrame bare{.payload = HudPayload::thinking(), .animate = false};
    EXPECT_GT(shell::pill_width(kept, kCap), shell::pill_width(bare, kCap) - 1);
    const Picture with_text(kept, shell::pill_width(kept, kCap)), without(bare, shell::pill_width(kept, kCap));
    EXPECT_NE(with_text.columns(0, with_text.width()), without.columns(0, without.width()));
    if (shots) with_text.save(std::string(shots) + "/pill-thinking.png");
}

// A text too long for the pill shows its end: a different start changes nothing on the right,
// a different end does.
TEST(PillPaint, ALongTranscriptShowsItsNewestWords) {
    const std::string middle = repeat("会议纪要 meeting notes ", 10);
    const auto a = speaking("开头甲" + middle + "最后一句话"), b = speaking("另一个开头" + middle + "最后一句话"),
               c = speaking("开头甲" + middle + "换了结尾了");
    const int width = shell::pill_width(a, kCap);
    ASSERT_EQ(width, kCap);
    const Picture pa(a, width), pb(b, width), pc(c, width);
    // The right half of the text, left of the level bars and the clock.
    const int x0 = width / 2, x1 = width - 90;
    EXPECT_EQ(pa.columns(x0, x1), pb.columns(x0, x1));
    EXPECT_NE(pa.columns(x0, x1), pc.columns(x0, x1));
}

}  // namespace
