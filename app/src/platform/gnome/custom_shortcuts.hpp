#pragma once
// Key bindings as GNOME custom keyboard shortcuts: an entry of Dictova's own among the media-keys
// settings' custom keybindings, which GNOME's settings daemon runs and the user sees under
// Settings → Keyboard → Custom Shortcuts. Written through GSettings (dconf); unlike a binding made
// over IPC the entry outlives the process, so it suits only keys bound for as long as Dictova runs.

#include "platform/shortcuts.hpp"

#include <string>
#include <string_view>

namespace dictova::platform::gnome {

// The GTK accelerator GNOME stores for an X keysym name ("F9", "Pause", "d"); an error for a
// modifier on its own, which GNOME does not take as a shortcut, and for names no key has.
voxlet_core::Result<std::string> accelerator(std::string_view keysym);

// Whether XDG_CURRENT_DESKTOP ("ubuntu:GNOME") names GNOME.
bool gnome_desktop(std::string_view current_desktop);

class CustomShortcuts final : public DesktopShortcuts {
public:
    bool available() override;
    std::string_view name() const override { return "GNOME 自定义快捷键"; }
    bool binds_lone_modifier() const override { return false; }
    bool binds_for_a_moment() const override { return false; }
    voxlet_core::Result<void> bind(const Shortcut& shortcut) override;
    voxlet_core::Result<void> unbind(const Shortcut& shortcut) override;
};

}  // namespace dictova::platform::gnome
