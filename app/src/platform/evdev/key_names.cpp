/*
 * Turns a key symbol name into a Linux input code: it compiles the default XKB keymap, looks the
 * symbol up there and takes the offset off the key code found. A failure at any step gives no
 * value.
 */
#include "platform/evdev/key_names.hpp"

#include "platform/wl/xkb_keys.hpp"

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace dictova::platform::evdev {

namespace {
constexpr unsigned kXkbOffset = 8;  // XKB key codes are the input codes plus 8
}  // namespace

std::optional<unsigned> key_code(const std::string& name) {
    const xkb_keysym_t symbol = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (symbol == XKB_KEY_NoSymbol) return std::nullopt;
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                       xkb_context_unref);
    if (!context) return std::nullopt;
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
    if (!keymap) return std::nullopt;
    const auto key = wl::find_key(keymap.get(), symbol);
    // A code below 8 would wrap around in the unsigned subtraction. Control_R, XKB 105, comes out
    // as 97.
    if (!key || key->keycode < kXkbOffset) return std::nullopt;
    return key->keycode - kXkbOffset;
}

}  // namespace dictova::platform::evdev
