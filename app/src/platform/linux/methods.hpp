#pragma once
// Which Linux facility serves each platform need in this session, chosen once at start from what
// the session offers, and what the programs see of that choice.

#include "platform/desktop_methods.hpp"
#include "platform/wl/session.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dictova::platform::linux_desktop {

using wl::SessionFacts;

enum class ClipboardMethod { X11Selection, WlrDataControl, None };
enum class PasteMethod { XTest, WlrVirtualKeyboard, KdeFakeInput, GnomeRemoteDesktop, None };
enum class PillMethod { X11Window, LayerShell, WaylandToplevel };

struct Methods {
    bool wayland = false;  // a Wayland session: the pages and the pill use the Wayland backend
    ClipboardMethod clipboard = ClipboardMethod::None;
    PasteMethod paste = PasteMethod::None;
    PillMethod pill = PillMethod::X11Window;
    // The paste can tell which application has the focus (terminals take another key).
    bool knows_active_app = false;
    // What does not work here and what the user can do about it, one sentence each.
    std::vector<std::string> gaps;

    bool operator==(const Methods&) const = default;
};

Methods choose_methods(const SessionFacts& facts);

// Names for logs, the doctor and the settings page.
std::string_view method_name(ClipboardMethod m);
std::string_view method_name(PasteMethod m);
std::string_view method_name(PillMethod m);

// The choice as the programs see it, in the desktop's terms.
DesktopMethods describe(const Methods& m);

}  // namespace dictova::platform::linux_desktop
