#pragma once
// The server's current keyboard map, fetched fresh: which key code produces which key symbol in
// which layout group.

#include "voxlet_core/error.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <memory>

namespace dictova::platform::x11 {

class Keymap {
public:
    static voxlet_core::Result<Keymap> load(Display* dpy);

    // The first key code that produces `sym` in any group and level; 0 when none does.
    KeyCode find(KeySym sym) const;
    // The key code that produces `sym` unshifted in layout group `group`; 0 when none does.
    KeyCode find_unshifted(KeySym sym, int group) const;
    // A key code without any symbol, the highest one; 0 when there is none.
    KeyCode unused() const;

private:
    struct Free {
        void operator()(XkbDescPtr d) const { XkbFreeKeyboard(d, 0, True); }
    };
    std::unique_ptr<XkbDescRec, Free> desc_;
};

// The layout group the keyboard is in now (0 when it cannot be told).
int active_group(Display* dpy);

// Whether the server speaks XKB (done once per connection before Keymap::load).
bool has_xkb(Display* dpy);

}  // namespace dictova::platform::x11
