#pragma once
// What this Linux session offers, as the choice of platform methods needs it: its type, its
// displays and the Wayland globals its compositor advertises.

#include <string>
#include <string_view>
#include <vector>

namespace dictova::platform::wl {

struct SessionFacts {
    std::string session_type;          // XDG_SESSION_TYPE ("x11", "wayland", or empty)
    bool wayland_display = false;      // a Wayland compositor answered on WAYLAND_DISPLAY
    bool x_display = false;            // DISPLAY is set (an X server, or XWayland)
    std::vector<std::string> globals;  // the Wayland globals' interface names
    bool remote_desktop = false;       // GNOME's remote-desktop service is on the session bus
    std::string desktop{};             // XDG_CURRENT_DESKTOP ("KDE", "GNOME", "sway", …)
};

// Reads the environment and, where WAYLAND_DISPLAY names a compositor that answers, the globals it
// advertises.
SessionFacts probe_session();

// Whether XDG_CURRENT_DESKTOP's value names the desktop `name` ("GNOME", "KDE"). The value is a
// colon-separated list, e.g. "KDE" or "ubuntu:GNOME".
inline bool desktop_is(std::string_view current_desktop, std::string_view name) {
    while (!current_desktop.empty()) {
        const auto colon = current_desktop.find(':');
        if (current_desktop.substr(0, colon) == name) return true;
        if (colon == std::string_view::npos) break;
        current_desktop.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace dictova::platform::wl
