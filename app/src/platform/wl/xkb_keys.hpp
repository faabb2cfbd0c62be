#pragma once
// Where keys are in an XKB keymap: the applications match shortcuts by symbol, so the paste key is
// whichever key produces v, in whichever layout of the keymap has one.

#include "platform/key_synth.hpp"
#include "voxlet_core/error.hpp"

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dictova::platform::wl {

class Connection;

struct KeyAt {
    xkb_keycode_t keycode;      // XKB numbering: the Linux input code plus 8
    xkb_layout_index_t layout;  // the group to lock while the key is sent
    bool operator==(const KeyAt&) const = default;
};

// The first key that produces `symbol` without modifiers, searching the first layout first.
std::optional<KeyAt> find_key(xkb_keymap* keymap, xkb_keysym_t symbol);

// The session's keymap and where the paste's keys are in it.
struct SessionKeys {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{nullptr, xkb_context_unref};
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap{nullptr, xkb_keymap_unref};
    bool from_seat = false;  // the seat keyboard's keymap, not the XKB defaults
    KeyAt control{}, shift{}, v{}, insert{};

    KeyAt at(Key key) const;
};

// The seat keyboard's keymap where the seat has a keyboard, else the XKB defaults (which the
// XKB_DEFAULT_* variables set, as the compositor's own keyboards get them).
voxlet_core::Result<SessionKeys> load_session_keys(const Connection& connection);

}  // namespace dictova::platform::wl
