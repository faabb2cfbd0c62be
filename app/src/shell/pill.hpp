#pragma once
// The HUD's pill, drawn with cairo in the HUD window: a web page there cost a web process of its
// own for the life of the program.

#include "hud/hud.hpp"

#include <gtk/gtk.h>

#include <string>

namespace dictova::shell {

// A drawing area showing the pill; `composited`: the window has an alpha channel, so the pill
// casts its shadow and the corners show what is behind. The widget owns the pill's state. It asks
// for more width to show a running transcript, at most `max_width`.
GtkWidget* pill_new(bool composited, int max_width);

// What the pill shows from now on (Hide: nothing). GUI thread.
void pill_show(GtkWidget* pill, const hud::HudPayload& payload);

// The running transcript beside the clock (or dimmed under "润色中…"); redrawn with the next frame.
// `announce`: a message readers speak, not a transcript. GUI thread.
void pill_set_text(GtkWidget* pill, const std::string& text, bool announce = false);

// The pill's text as a reader hears it, its parts separated by spaces ("" when hidden).
std::string pill_text(GtkWidget* pill);

}  // namespace dictova::shell
