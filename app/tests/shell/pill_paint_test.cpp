// The pill painted on an image surface, read back pixel by pixel.

#include "shell/pill_paint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using namespace dictova;
using dictova::hud::HudPayload;

namespace {

constexpr int kWidth = 260, kHeight = 44;

struct Pixel {
    int a, r, g, b;
};

class Picture {
public:
    explicit Picture(const shell::PillFrame& frame)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight), cairo_surface_destroy) {
        cairo_t* cr = cairo_create(surface_.get());
        shell::PillShadow shadow;
        shell::paint_pill(cr, kWidth, kHeight, frame, shadow);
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
    int bright_on_middle_line() const {
        int n = 0;
        for (int x = 0; x < kWidth; ++x) n += at(x, kHeight / 2).g > 140;
        return n;
    }
    // Strongly red pixels anywhere: the recording dot.
    int red() const {
        int n = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const auto p = at(x, y);
                n += p.r > 180 && p.g < 120;
            }
        return n;
    }

private:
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
    EXPECT_EQ(shell::pill_reading(HudPayload::thinking(), "0:07"), "润色中…");
    EXPECT_EQ(shell::pill_reading(HudPayload::flash("没听到"), ""), "没听到");
    EXPECT_EQ(shell::pill_reading(HudPayload::hide(), "0:07"), "");
}

}  // namespace
