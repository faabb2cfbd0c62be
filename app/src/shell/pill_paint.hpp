#pragma once
// The pill's picture, painted with cairo and Pango alone: no widget, no clock of its own, so a
// test paints it on an image surface.

#include "hud/hud.hpp"

#include <cairo.h>

#include <string>

namespace dictova::shell {

// One frame of the pill.
struct PillFrame {
    hud::HudPayload payload = hud::HudPayload::hide();
    double seconds = 0;     // since the payload arrived: the animations' phase
    std::string clock{};    // the recording clock's text
    bool animate = true;    // the desktop's animations are on
    bool composited = true; // the surface has an alpha channel: shadow and clear corners
    std::string text{};     // the running transcript: beside the clock, or dimmed under "润色中…"
};

// The width the pill wants for `frame`: the usual panel width, wider for a running transcript up
// to `cap`, in steps so that a growing text does not resize the window at every word.
int pill_width(const PillFrame& frame, int cap);

// The blurred outline under the pill, kept while the size stays.
class PillShadow {
public:
    PillShadow() = default;
    ~PillShadow();
    PillShadow(const PillShadow&) = delete;
    PillShadow& operator=(const PillShadow&) = delete;
    cairo_surface_t* for_size(int width, int height);

private:
    cairo_surface_t* surface_ = nullptr;
    int width_ = 0, height_ = 0;
};

// Paints the whole `width` × `height` area: the pill centred in it (nothing when hidden).
void paint_pill(cairo_t* cr, int width, int height, const PillFrame& frame, PillShadow& shadow);

// The pill's text as a reader hears it, its parts separated by spaces ("" when hidden).
std::string pill_reading(const hud::HudPayload& payload, const std::string& clock, const std::string& text = {});

}  // namespace dictova::shell
