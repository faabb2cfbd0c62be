#pragma once
// How this session serves each platform need, as the programs report it and act on it. The
// platform's assembly chooses the facilities once at start and fills this in; the names are for
// the log, the doctor and the settings page.

#include <string>
#include <vector>

namespace dictova::platform {

// The facility serving one need.
struct Facility {
    std::string name;  // for people; "无" where there is none
    bool present = false;

    bool operator==(const Facility&) const = default;
};

// What the pill is shown on.
enum class PillSurface {
    UnfocusedWindow,  // a window the desktop never gives the focus
    Overlay,          // a layer above every window that takes no keys
    FocusingWindow,   // a plain window: it takes the focus when it shows
};

// How the doctor can tell that the paste keys would work, without pressing any.
enum class PasteCheck {
    Open,          // opening the facility presses nothing
    ServiceFound,  // the desktop's service answers; a session of it would press a key in the user's window
    GrantedToApp,  // the desktop grants the facility to the desktop program alone, and does
};

struct DesktopMethods {
    std::string session;   // the kind of session, for people: "X11", "Wayland"
    bool display = false;  // a graphical session is there at all
    Facility clipboard;
    Facility paste;
    std::string pill;  // where the pill shows, for people
    PillSurface pill_surface = PillSurface::UnfocusedWindow;
    // The paste can tell which application has the focus (terminals take another key).
    bool knows_active_app = false;
    // The keyboard watch hears the keys pressed in every window, not only in some.
    bool watch_hears_every_window = false;
    // The paste keys' facility is opened at start: applications learn its keymap, or its first key
    // would be lost, by the first paste otherwise.
    bool open_keys_at_start = false;
    PasteCheck paste_check = PasteCheck::Open;
    // What does not work here and what the user can do about it, one sentence each.
    std::vector<std::string> gaps;

    bool operator==(const DesktopMethods&) const = default;
};

}  // namespace dictova::platform
