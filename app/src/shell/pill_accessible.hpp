#pragma once
// The pill as assistive technology sees it (AT-SPI through ATK): a status line named "Dictova"
// whose text is what the pill shows, never focusable; a change of state is announced as a
// polite live region's is, the running transcript is readable without being spoken word by word.

#include <gtk/gtk.h>

#include <string>

namespace dictova::shell {

// A drawing area whose accessible is the pill's. Its text comes from pill_text.
GtkWidget* pill_widget_new();

// The pill now shows `after` instead of `before`: `announce` for a state of its own (listening,
// polishing, a message), which readers speak; otherwise readers only see the new text.
void pill_accessible_changed(GtkWidget* pill, const std::string& before, const std::string& after, bool announce);

}  // namespace dictova::shell
