/*
 * Finds the four paste keys in the keymap of the session's keyboard, over a connection that is
 * already open. load_session_keys asks the seat what it has, borrows its keyboard just long enough
 * to copy the keymap text, compiles that or the XKB defaults, and looks each key up with find_key.
 * The listeners write into locals of that function, so they are detached or destroyed before it
 * returns.
 */
#include "platform/wl/xkb_keys.hpp"

#include "platform/wl/connection.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstring>

namespace dictova::platform::wl {

using voxlet_core::Error;
using voxlet_core::Result;

// With Russian before US, no key gives v in layout 0, so the search goes on and returns keycode 55
// in layout 1 on a usual PC keymap. Only level 0 is looked at, where no Shift is needed.
std::optional<KeyAt> find_key(xkb_keymap* keymap, xkb_keysym_t symbol) {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, layout, 0, &syms);
            // A key without a symbol here gives 0, and the count is tested before `syms` is read.
            // Keys that give several symbols at once are passed over.
            if (n == 1 && syms[0] == symbol) return KeyAt{kc, layout};
        }
    }
    return std::nullopt;
}

KeyAt SessionKeys::at(Key key) const {
    switch (key) {
        case Key::Control: return control;
        case Key::Shift: return shift;
        case Key::V: return v;
        case Key::Insert: return insert;
    }
    // For a value outside the four cases.
    return v;
}

namespace {

constexpr auto kKeymapWait = std::chrono::milliseconds(500);
constexpr std::uint32_t kKeymapXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1

// The seat's own keyboard, asked only for its keymap.
void on_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto& text = *static_cast<std::string*>(data);
    if (format == kKeymapXkbV1 && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // Bounded by the mapping's size, so text without a closing NUL is not read past its
            // end.
            text.assign(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
            munmap(map, size);
        }
    }
    // Each keymap event hands over a descriptor, so it is closed whether or not the text was used.
    close(fd);
}
void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboard{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

struct SeatCaps {
    std::uint32_t caps = 0;
};
// The seat outlives the probe and is told its capabilities again whenever a device joins it (our own
// virtual keyboard among them): the probe's data is detached once it has its answer.
void on_caps(void* data, wl_seat*, uint32_t caps) {
    if (data != nullptr) static_cast<SeatCaps*>(data)->caps = caps;
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat{on_caps, on_seat_name};

// The second symbol is the fallback: the right-hand modifier, or Insert on the keypad. For v both
// are the same.
Result<KeyAt> need(xkb_keymap* keymap, xkb_keysym_t a, xkb_keysym_t b, const char* name) {
    if (auto k = find_key(keymap, a)) return *k;
    if (auto k = find_key(keymap, b)) return *k;
    return Error::format("键盘布局里没有 {} 键", name);
}

}  // namespace

Result<SessionKeys> load_session_keys(const Connection& connection) {
    wl_display* display = connection.display();
    wl_seat* seat = connection.seat();
    const std::uint32_t seat_version = connection.seat_version();
    std::string text;
    SeatCaps caps;
    wl_seat_add_listener(seat, &kSeat, &caps);
    const int probed = wl_display_roundtrip(display);
    // Done before the result is checked, so the error return is covered as well: `caps` dies with
    // this call while the seat keeps its listener.
    wl_seat_set_user_data(seat, nullptr);
    if (probed < 0) return Error("读取 wl_seat 失败");
    // A seat that never had a keyboard answers this request with a protocol error, so it goes
    // straight to the defaults.
    if (caps.caps & WL_SEAT_CAPABILITY_KEYBOARD) {
        wl_keyboard* seat_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(seat_keyboard, &kKeyboard, &text);
        const auto deadline = std::chrono::steady_clock::now() + kKeymapWait;
        // Stops at the first keymap, at a broken connection or after the wait; the last two leave
        // `text` empty, which means the defaults.
        while (text.empty() && std::chrono::steady_clock::now() < deadline) {
            if (wl_display_roundtrip(display) < 0) break;
        }
        // From version 3 on the compositor is told to drop the keyboard; older ones only lose the
        // local object. Either way nothing writes to `text` any more.
        if (seat_version >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
            wl_keyboard_release(seat_keyboard);
        } else {
            wl_keyboard_destroy(seat_keyboard);
        }
    }
    SessionKeys keys;
    keys.context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!keys.context) return Error("创建 xkbcommon 上下文失败");
    if (!text.empty()) {
        keys.keymap.reset(xkb_keymap_new_from_string(keys.context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                     XKB_KEYMAP_COMPILE_NO_FLAGS));
        // True only if the seat's text compiled. If it did not, the defaults below take over and
        // this stays false.
        keys.from_seat = keys.keymap != nullptr;
    }
    if (!keys.keymap)
        keys.keymap.reset(xkb_keymap_new_from_names(keys.context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keys.keymap) return Error("编译键盘布局失败(xkeyboard-config 数据是否已安装?)");

    xkb_keymap* keymap = keys.keymap.get();
    // One missing key fails the whole load, and the error names it. The context and keymap are
    // released with `keys` on such a return.
    auto ctrl = need(keymap, XKB_KEY_Control_L, XKB_KEY_Control_R, "Control");
    if (!ctrl) return std::move(ctrl).error();
    auto sh = need(keymap, XKB_KEY_Shift_L, XKB_KEY_Shift_R, "Shift");
    if (!sh) return std::move(sh).error();
    auto vk = need(keymap, XKB_KEY_v, XKB_KEY_v, "v");
    if (!vk) return std::move(vk).error();
    auto ins = need(keymap, XKB_KEY_Insert, XKB_KEY_KP_Insert, "Insert");
    if (!ins) return std::move(ins).error();
    keys.control = *ctrl;
    keys.shift = *sh;
    keys.v = *vk;
    keys.insert = *ins;
    return keys;
}

}  // namespace dictova::platform::wl
