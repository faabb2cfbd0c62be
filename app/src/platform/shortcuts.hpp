#pragma once
// The desktop's own key bindings, where the desktop lets a program set them while it runs: a key
// that runs a command line of this program.

#include "voxlet_core/error.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace dictova::platform {

struct Shortcut {
    std::string key;          // a key name of the desktop, e.g. "Control_R", "Escape"
    std::string program;      // absolute path of the program to run
    std::string option;       // its one option, e.g. "--toggle"
    bool on_release = false;  // run when the key comes up (a lone modifier key then still works as one)
    // Where the desktop tells this program itself of the key (KDE), this runs in its place, on the
    // GUI thread; no process is started.
    std::function<void()> here{};
    // Set where the desktop reports both edges of the key (reports_release()): `option` then runs
    // when the key goes down and this when it comes up; `on_release` is not used.
    std::string release_option{};
    std::function<void()> here_release{};
};

class DesktopShortcuts {
public:
    virtual ~DesktopShortcuts() = default;
    // Whether this desktop takes bindings at run time here.
    virtual bool available() = 0;
    // The facility, for messages: "sway IPC".
    virtual std::string_view name() const = 0;
    // Whether a modifier key on its own can be bound (sway: yes; KDE: no).
    virtual bool binds_lone_modifier() const { return true; }
    // Whether a key may be bound for a moment, such as Esc for one dictation: the binding is light
    // and ends with the desktop session. Not where it is a saved setting (GNOME), which would be
    // rewritten at every dictation and left behind by a run that dies mid-way.
    virtual bool binds_for_a_moment() const { return true; }
    // Whether a binding can run something when its key comes up as well as when it goes down, so
    // that holding the key can be told from tapping it (not GNOME's custom shortcuts).
    virtual bool reports_release() const { return false; }
    // Whether a held key's binding runs again and again while it stays down (Plasma's shortcuts
    // follow the keyboard's auto-repeat; sway's `--no-repeat` binding does not).
    virtual bool repeats_press() const { return false; }
    // Binds the key, replacing what it did before.
    virtual voxlet_core::Result<void> bind(const Shortcut& shortcut) = 0;
    virtual voxlet_core::Result<void> unbind(const Shortcut& shortcut) = 0;
};

// The facility of this session, chosen once at start: sway's IPC where sway answers; under X11
// sway's too (unavailable: the keyboard watch hears every key itself); GNOME's custom shortcuts in a
// GNOME session (a KDE application may have started kglobalaccel there); else Plasma's global
// shortcuts, which may still come up after Dictova.
DesktopShortcuts& choose_shortcuts(bool wayland, DesktopShortcuts& sway, DesktopShortcuts& kde,
                                   DesktopShortcuts& gnome);

}  // namespace dictova::platform
