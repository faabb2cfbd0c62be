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
    // Binds the key, replacing what it did before.
    virtual voxlet_core::Result<void> bind(const Shortcut& shortcut) = 0;
    virtual voxlet_core::Result<void> unbind(const Shortcut& shortcut) = 0;
};

}  // namespace dictova::platform
