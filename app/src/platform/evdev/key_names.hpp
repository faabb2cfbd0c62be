#pragma once
// The input code of a key named the way DICTOVA_HOTKEY names keys (X key symbol names: Control_R,
// F9, Super_R), found in the XKB keymap keyboards get by default (XKB_DEFAULT_* where set).

#include <optional>
#include <string>

namespace dictova::platform::evdev {

// None when the name is no key symbol or no key of the keymap produces it unshifted.
std::optional<unsigned> key_code(const std::string& name);

}  // namespace dictova::platform::evdev
