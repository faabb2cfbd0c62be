#pragma once
// Which facility serves each platform need in this session, chosen once at start from what the
// session offers: its type, its displays and the Wayland globals its compositor advertises.

#include <string>
#include <string_view>
#include <vector>

namespace dictova::platform {

struct SessionFacts {
    std::string session_type;          // XDG_SESSION_TYPE ("x11", "wayland", or empty)
    bool wayland_display = false;      // a Wayland compositor answered on WAYLAND_DISPLAY
    bool x_display = false;            // DISPLAY is set (an X server, or XWayland)
    std::vector<std::string> globals;  // the Wayland globals' interface names
    bool remote_desktop = false;       // GNOME's remote-desktop service is on the session bus
    std::string desktop{};             // XDG_CURRENT_DESKTOP ("KDE", "GNOME", "sway", …)
};

enum class ClipboardMethod { X11Selection, WlrDataControl, None };
enum class PasteMethod { XTest, WlrVirtualKeyboard, KdeFakeInput, GnomeRemoteDesktop, None };
enum class PillMethod { X11Window, LayerShell, WaylandToplevel };

struct DesktopMethods {
    bool wayland = false;  // a Wayland session: the pages and the pill use the Wayland backend
    ClipboardMethod clipboard = ClipboardMethod::None;
    PasteMethod paste = PasteMethod::None;
    PillMethod pill = PillMethod::X11Window;
    // The paste can tell which application has the focus (terminals take another key).
    bool knows_active_app = false;
    // What does not work here and what the user can do about it, one sentence each.
    std::vector<std::string> gaps;

    bool operator==(const DesktopMethods&) const = default;
};

// Whether XDG_CURRENT_DESKTOP's value names the desktop `name` ("GNOME", "KDE").
bool desktop_is(std::string_view current_desktop, std::string_view name);

DesktopMethods choose_methods(const SessionFacts& facts);

// Names for logs, the doctor and the settings page.
std::string_view method_name(ClipboardMethod m);
std::string_view method_name(PasteMethod m);
std::string_view method_name(PillMethod m);

}  // namespace dictova::platform
