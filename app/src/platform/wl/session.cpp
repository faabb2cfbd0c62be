/*
 * Gathers facts about the session from environment variables and one short-lived Wayland
 * connection, closed again before returning. Without a compositor the result is still usable, with
 * no globals.
 */
#include "platform/wl/session.hpp"

#include <wayland-client.h>

#include <cstdlib>

namespace dictova::platform::wl {

namespace {

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    static_cast<SessionFacts*>(data)->globals.emplace_back(interface);
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

}  // namespace

SessionFacts probe_session() {
    SessionFacts facts;
    if (const char* type = std::getenv("XDG_SESSION_TYPE")) facts.session_type = type;
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) facts.desktop = desktop;
    const char* x = std::getenv("DISPLAY");
    // Set but empty counts as no display.
    facts.x_display = x && *x;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return facts;
    wl_display* display = wl_display_connect(name);
    if (!display) return facts;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, &facts);
    // The round trip fills `facts.globals` through the listener, so `facts` must outlive it; a
    // failure leaves wayland_display false.
    facts.wayland_display = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return facts;
}

}  // namespace dictova::platform::wl
