/*
 * Finds the key that produces a symbol by scanning every keycode of one layout before the next, at
 * shift level 0 only, so a symbol that needs Shift is not found.
 */
#include "platform/wayland/xkb_keys.hpp"

namespace dictova::platform::wayland {

std::optional<KeyAt> find_key(xkb_keymap* keymap, xkb_keysym_t symbol) {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, layout, 0, &syms);
            if (n == 1 && syms[0] == symbol) return KeyAt{kc, layout};
        }
    }
    return std::nullopt;
}

}  // namespace dictova::platform::wayland
