#pragma once
// Where keys are in an XKB keymap: the applications match shortcuts by symbol, so the paste key is
// whichever key produces v, in whichever layout of the keymap has one.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <optional>

namespace dictova::platform::wayland {

struct KeyAt {
    xkb_keycode_t keycode;      // XKB numbering: the Linux input code plus 8
    xkb_layout_index_t layout;  // the group to lock while the key is sent
    bool operator==(const KeyAt&) const = default;
};

// The first key that produces `symbol` without modifiers, searching the first layout first.
std::optional<KeyAt> find_key(xkb_keymap* keymap, xkb_keysym_t symbol);

}  // namespace dictova::platform::wayland
