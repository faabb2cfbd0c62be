/*
 * Tries the facilities in a fixed order; kde comes last and is returned without asking whether it
 * is available.
 */
#include "platform/shortcuts.hpp"

namespace dictova::platform {

DesktopShortcuts& choose_shortcuts(bool wayland, DesktopShortcuts& sway, DesktopShortcuts& kde,
                                   DesktopShortcuts& gnome) {
    if (sway.available() || !wayland) return sway;
    if (gnome.available()) return gnome;
    return kde;
}

}  // namespace dictova::platform
