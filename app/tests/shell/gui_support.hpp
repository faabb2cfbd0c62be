#pragma once
// Helpers for tests that drive real GTK windows and WebKit pages under the private X session.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace gui {

using namespace std::chrono_literals;

// Runs the GLib main loop until `done` holds or `limit` passes; answers `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
// Runs the main loop for `d`.
void pump_for(std::chrono::milliseconds d);

// Runs `body` as an async function in the page and answers its result as JSON text
// (a string result as the string itself), or "JSERROR: …".
std::string js(WebKitWebView* view, const std::string& body);

// Waits until the page has loaded and its scripts have run.
bool wait_loaded(WebKitWebView* view);

// Runs a shell command and answers its standard output without the trailing newline.
std::string sh(const std::string& command);

// The X window id of a GTK window.
unsigned long xid(GtkWindow* window);

// Saves what the screen shows inside `window`'s frame under $DICTOVA_BINARY_DIR/artifacts/shell/.
std::string screenshot(GtkWindow* window, const std::string& name);

}  // namespace gui
