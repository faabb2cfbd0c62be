/*
 * Presses keys in a Wayland session through a virtual keyboard that carries the session's own
 * keymap. The factory connects on first use: create_keyboard binds the seat and the manager,
 * load_keymap picks the keymap and finds four keys in it, and the compositor must receive that
 * keymap before the first key. Each synth shares the resulting Keyboard and sends through its
 * HeldKeys into Keyboard::send. The xkb state behind those calls is shared too, so one mutex
 * orders both the state and the wire. A connection seen to be lost is replaced at the next open().
 */
#include "platform/wayland/key_synth.hpp"

#include "platform/wayland/xkb_keys.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "voxlet_core/log.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace dictova::platform::wayland {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

namespace {

// Slept before each key event, so the four events of a Ctrl+V (two down, two up) take at least 80
// ms.
constexpr auto kPause = std::chrono::milliseconds(20);
// Looked at between round trips. When it runs out, the XKB defaults are used and the opening still
// goes on.
constexpr auto kKeymapWait = std::chrono::milliseconds(500);
constexpr std::uint32_t kKeymapXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1

// The protocol's key time has 32 bits, so this wraps about every 49.7 days; its use is in the
// differences between events.
std::uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Owns the connection and everything bound or compiled for it. Pointers start null and are filled
// step by step, so a Keyboard given up halfway is cleaned up by the same destructor. The factory
// and each synth hold it by shared_ptr: a reconnect leaves older synths with a valid object.
struct VirtualKeyboardSynthFactory::Keyboard {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    // The version bound, not the one advertised; it decides how the seat's keyboard may be let go.
    std::uint32_t seat_version = 0;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    std::string session_keymap;  // the seat keyboard's keymap, when the seat has a keyboard

    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    // Our own record of which keys are down, from which the modifiers sent to the compositor are
    // computed.
    xkb_state* state = nullptr;
    KeyAt control{}, shift{}, v{}, insert{};

    std::mutex mu;  // one key at a time on the wire and in `state`

    // The Wayland objects belong to the connection, so they go before the display is disconnected.
    ~Keyboard() {
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    // Reads the error libwayland has already recorded and does no I/O, so a break not yet noticed
    // surfaces in send() instead.
    bool alive() const { return wl_display_get_error(display) == 0; }

    Result<void> load_keymap();
    Result<void> send(const KeyAt& key, bool down);
};

namespace {

using Keyboard = VirtualKeyboardSynthFactory::Keyboard;

// Runs inside create_keyboard's first round trip. The first seat wins. Its version is the lower of
// the two sides: 7 advertised gives 5, 3 gives 3, since binding above the advertised version is a
// protocol error.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& kb = *static_cast<Keyboard*>(data);
    if (std::string_view(interface) == wl_seat_interface.name && !kb.seat) {
        kb.seat_version = std::min<uint32_t>(version, 5);
        kb.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, kb.seat_version));
    } else if (std::string_view(interface) == zwp_virtual_keyboard_manager_v1_interface.name) {
        kb.manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

// The seat's own keyboard, asked only for its keymap.
void on_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto& kb = *static_cast<Keyboard*>(data);
    if (format == kKeymapXkbV1 && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The announced size includes the closing NUL, which strnlen leaves out; it also keeps
            // the copy inside the mapping when there is no NUL.
            kb.session_keymap.assign(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
            munmap(map, size);
        }
    }
    // The descriptor is ours once the event arrives, so it is closed for an unknown format or a
    // failed mapping as well.
    close(fd);
}
// Events of no interest still need a function: libwayland aborts when it dispatches to a null
// listener entry.
void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboard{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

struct SeatCaps {
    std::uint32_t caps = 0;
    bool known = false;
};
void on_caps(void* data, wl_seat*, uint32_t caps) {
    auto& c = *static_cast<SeatCaps*>(data);
    c.caps = caps;
    c.known = true;
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat{on_caps, on_seat_name};

// Tries `a` first, then `b`: a layout with only a right Control still yields a usable key. `name`
// serves the error text.
Result<KeyAt> need(xkb_keymap* keymap, xkb_keysym_t a, xkb_keysym_t b, const char* name) {
    if (auto k = find_key(keymap, a)) return *k;
    if (auto k = find_key(keymap, b)) return *k;
    return Error::format("键盘布局里没有 {} 键", name);
}

}  // namespace

// The session's keymap: the seat keyboard's where there is one, else the XKB defaults (which the
// XKB_DEFAULT_* variables set, as the compositor's own keyboards get them).
Result<void> Keyboard::load_keymap() {
    SeatCaps caps;
    wl_seat_add_listener(seat, &kSeat, &caps);
    if (wl_display_roundtrip(display) < 0) return Error("读取 wl_seat 失败");
    // Asking for a keyboard on a seat that never had one is a protocol error, which would end the
    // connection.
    if (caps.caps & WL_SEAT_CAPABILITY_KEYBOARD) {
        wl_keyboard* seat_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(seat_keyboard, &kKeyboard, this);
        const auto deadline = std::chrono::steady_clock::now() + kKeymapWait;
        while (session_keymap.empty() && std::chrono::steady_clock::now() < deadline) {
            if (wl_display_roundtrip(display) < 0) break;
        }
        // The release request, which lets the compositor drop its side too, exists from version 3
        // on; before that only the local object can be destroyed.
        if (seat_version >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
            wl_keyboard_release(seat_keyboard);
        } else {
            wl_keyboard_destroy(seat_keyboard);
        }
    }
    context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return Error("创建 xkbcommon 上下文失败");
    if (!session_keymap.empty()) {
        keymap = xkb_keymap_new_from_string(context, session_keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    // Reached without a seat keymap, and also when its text does not compile.
    if (!keymap) keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return Error("编译键盘布局失败(xkeyboard-config 数据是否已安装?)");
    state = xkb_state_new(keymap);
    if (!state) return Error("创建键盘状态失败");

    // All four keys are required up front, so a paste cannot stop halfway on a missing key with a
    // modifier already down.
    auto ctrl = need(keymap, XKB_KEY_Control_L, XKB_KEY_Control_R, "Control");
    if (!ctrl) return std::move(ctrl).error();
    auto sh = need(keymap, XKB_KEY_Shift_L, XKB_KEY_Shift_R, "Shift");
    if (!sh) return std::move(sh).error();
    auto vk = need(keymap, XKB_KEY_v, XKB_KEY_v, "v");
    if (!vk) return std::move(vk).error();
    auto ins = need(keymap, XKB_KEY_Insert, XKB_KEY_KP_Insert, "Insert");
    if (!ins) return std::move(ins).error();
    insert = *ins;
    control = *ctrl;
    shift = *sh;
    v = *vk;
    return voxlet_core::ok();
}

Result<void> Keyboard::send(const KeyAt& key, bool down) {
    // Outside the lock, so one caller's pause does not hold up another's key.
    std::this_thread::sleep_for(kPause);
    std::lock_guard lk(mu);
    // The layout that has the key is locked for it; the modifiers follow our own key state.
    xkb_state_update_key(state, key.keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    // The state is updated first, so Control's own press already carries the Control modifier and
    // a V after it does too. With v found in layout 1 of a Russian and US keymap, group 1 makes
    // the key read as v.
    zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED), key.layout);
    // The wire uses Linux input codes: v at XKB keycode 55 goes out as 47.
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key.keycode - 8, down ? 1 : 0);
    if (wl_display_roundtrip(display) < 0) {
        return Error::format("Wayland 连接中断(错误 {})", wl_display_get_error(display));
    }
    return voxlet_core::ok();
}

namespace {

Result<std::shared_ptr<Keyboard>> create_keyboard() {
    auto kb = std::make_shared<Keyboard>();
    kb->display = wl_display_connect(nullptr);
    if (!kb->display) return Error("连不上 Wayland 合成器(WAYLAND_DISPLAY)");
    kb->registry = wl_display_get_registry(kb->display);
    wl_registry_add_listener(kb->registry, &kRegistry, kb.get());
    if (wl_display_roundtrip(kb->display) < 0) return Error("读取 Wayland 全局对象失败");
    if (!kb->seat) return Error("合成器没有提供 wl_seat");
    if (!kb->manager) return Error("合成器没有提供 zwp_virtual_keyboard_manager_v1");
    if (auto r = kb->load_keymap(); !r) return std::move(r).error();

    // Exported from the compiled keymap, so the compositor gets the very one the keycodes were
    // looked up in, defaults included.
    char* text = xkb_keymap_get_as_string(kb->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return Error("导出键盘布局失败");
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("dictova-keymap", MFD_CLOEXEC);
    // A short write counts as a failure, because the compositor would read a truncated keymap.
    const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
        if (fd >= 0) close(fd);
        return Error("写入键盘布局失败");
    }
    kb->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(kb->manager, kb->seat);
    zwp_virtual_keyboard_v1_keymap(kb->keyboard, kKeymapXkbV1, fd, static_cast<std::uint32_t>(size));
    // libwayland duplicated the descriptor when the request was queued, so ours can go before the
    // flush.
    close(fd);
    // Protocol errors arrive later than the request that caused them; this round trip makes a
    // refusal show here and not at the first key.
    if (wl_display_roundtrip(kb->display) < 0) {
        return Error::format("合成器拒绝了虚拟键盘(错误 {})", wl_display_get_error(kb->display));
    }
    log::out("[inject] Wayland 虚拟键盘已就绪(键盘布局来自{};v 键 {},布局 {})",
             kb->session_keymap.empty() ? "XKB 默认值" : "座位的键盘", kb->v.keycode - 8, kb->v.layout);
    return kb;
}

class VirtualKeySynth final : public KeySynth {
public:
    explicit VirtualKeySynth(std::shared_ptr<Keyboard> kb)
        : kb_(kb), keys_([kb](const KeyAt& k, bool down) { return kb->send(k, down); }) {}

    Result<void> press(Key key) override { return keys_.press(at(key)); }
    Result<void> release(Key key) override { return keys_.release(at(key)); }
    Result<void> click(Key key) override { return keys_.click(at(key)); }
    // No window names under this protocol alone.
    std::optional<WindowClass> focused_window_class() override { return std::nullopt; }

private:
    KeyAt at(Key key) const {
        switch (key) {
            case Key::Control: return kb_->control;
            case Key::Shift: return kb_->shift;
            case Key::V: return kb_->v;
            case Key::Insert: return kb_->insert;
        }
        // Reached only by a value outside the four cases.
        return kb_->v;
    }

    std::shared_ptr<Keyboard> kb_;
    HeldKeys<KeyAt> keys_;
};

}  // namespace

const char* VirtualKeyboardSynthFactory::name() const { return "Wayland 虚拟键盘"; }

// The lock keeps two callers from each creating a keyboard. Later calls reuse the live one, so the
// keymap is settled once per connection.
Result<std::unique_ptr<KeySynth>> VirtualKeyboardSynthFactory::open() {
    std::lock_guard lk(mutex_);
    if (!keyboard_ || !keyboard_->alive()) {
        auto made = create_keyboard();
        if (!made) return std::move(made).error().context("创建 Wayland 虚拟键盘");
        keyboard_ = std::move(*made);
    }
    return std::unique_ptr<KeySynth>(std::make_unique<VirtualKeySynth>(keyboard_));
}

}  // namespace dictova::platform::wayland
