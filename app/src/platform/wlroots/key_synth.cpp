/*
 * Sends key presses to the focused window through a Wayland virtual keyboard. The factory keeps
 * one Keyboard, makes another when its connection is lost, and hands out synths that share it.
 * Setting up loads the session's keymap, gives the compositor a copy through a memory file and
 * then starts the event reader. A synth looks up where a key is and passes it through HeldKeys to
 * Keyboard::send, which updates the key state and sends modifiers before the key. One mutex covers
 * sending, window queries and the reader.
 */
#include "platform/wlroots/key_synth.hpp"

#include "platform/wl/connection.hpp"
#include "platform/wl/event_reader.hpp"
#include "platform/wl/xkb_keys.hpp"
#include "platform/wlroots/toplevels.hpp"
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dictova::platform::wlroots {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;
using wl::KeyAt;
using wl::SessionKeys;

namespace {

// Slept before each key event, down or up, so four events take at least 80 ms.
constexpr auto kPause = std::chrono::milliseconds(20);
constexpr std::uint32_t kKeymapXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1

// The protocol's timestamps have 32 bits, so this wraps after about 49.7 days.
std::uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct VirtualKeyboardSynthFactory::Keyboard {
    std::unique_ptr<wl::Connection> connection;  // first: goes after what is bound through it
    wl_display* display = nullptr;               // the connection's
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;

    SessionKeys keys;
    xkb_state* state = nullptr;
    Toplevels windows;

    std::mutex mu;  // one key at a time on the wire and in `state`, and the window list's events
    std::unique_ptr<wl::EventReader> reader;

    // The reader was given the display and `mu`, so it goes before anything else is released.
    ~Keyboard() {
        reader.reset();
        windows.release();
        if (state) xkb_state_unref(state);
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
    }

    bool alive() const { return connection->alive(); }

    Result<void> send(const KeyAt& key, bool down);

    // The roundtrip brings in window changes already under way before the list is read. No window
    // list, a lost connection or no active id all give nullopt.
    std::optional<AppIdentity> active_app() {
        std::lock_guard lk(mu);
        if (!windows.bound() || wl_display_roundtrip(display) < 0) return std::nullopt;
        auto id = windows.active_app_id();
        if (!id) return std::nullopt;
        return AppIdentity{{*id}};
    }
};

using Keyboard = VirtualKeyboardSynthFactory::Keyboard;

// Pauses before taking the lock, so the reader is not held up. The state changes before the
// modifiers are serialized: pressing Control sets its bit, and a following v is sent with that bit
// still set.
Result<void> Keyboard::send(const KeyAt& key, bool down) {
    std::this_thread::sleep_for(kPause);
    std::lock_guard lk(mu);
    // The layout that has the key is locked for it; the modifiers follow our own key state.
    xkb_state_update_key(state, key.keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED), key.layout);
    // The wire takes Linux input codes: XKB keycode 55 goes out as 47.
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key.keycode - 8, down ? 1 : 0);
    if (wl_display_roundtrip(display) < 0) {
        return Error::format("Wayland 连接中断(错误 {})", wl_display_get_error(display));
    }
    return voxlet_core::ok();
}

namespace {

// Any failure drops `kb`, whose destructor copes with a half-built keyboard. The window list is
// optional, the keyboard manager is not.
Result<std::shared_ptr<Keyboard>> create_keyboard() {
    auto kb = std::make_shared<Keyboard>();
    auto on_global = [raw = kb.get()](wl_registry* registry, std::uint32_t name, std::string_view interface,
                                      std::uint32_t version) {
        if (interface == zwp_virtual_keyboard_manager_v1_interface.name) {
            raw->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (interface == Toplevels::kInterface) {
            raw->windows.bind(registry, name, version);
        }
    };
    if (auto opened = wl::Connection::open(kb->connection, 5, on_global); !opened) return std::move(opened).error();
    kb->display = kb->connection->display();
    if (!kb->manager) return Error("合成器没有提供 zwp_virtual_keyboard_manager_v1");
    auto keys = wl::load_session_keys(*kb->connection);
    if (!keys) return std::move(keys).error();
    kb->keys = std::move(*keys);
    kb->state = xkb_state_new(kb->keys.keymap.get());
    if (!kb->state) return Error("创建键盘状态失败");

    char* text = xkb_keymap_get_as_string(kb->keys.keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return Error("导出键盘布局失败");
    // The size includes the terminating null, as the keymap format is a null-terminated string.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("dictova-keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
        if (fd >= 0) close(fd);
        return Error("写入键盘布局失败");
    }
    kb->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(kb->manager, kb->connection->seat());
    // The protocol requires a keymap before the first key. The request carries its own duplicate
    // of `fd`, so ours can be closed.
    zwp_virtual_keyboard_v1_keymap(kb->keyboard, kKeymapXkbV1, fd, static_cast<std::uint32_t>(size));
    close(fd);
    // Waiting here brings out a refusal now, not at the first paste.
    if (wl_display_roundtrip(kb->display) < 0) {
        return Error::format("合成器拒绝了虚拟键盘(错误 {})", wl_display_get_error(kb->display));
    }
    // From now on the window list's events are taken as they come, between pastes too.
    kb->reader = std::make_unique<wl::EventReader>(kb->display, kb->mu, "wl-keyboard");
    log::out("[inject] Wayland 虚拟键盘已就绪(键盘布局来自{};v 键 {},布局 {})",
             kb->keys.from_seat ? "座位的键盘" : "XKB 默认值", kb->keys.v.keycode - 8, kb->keys.v.layout);
    return kb;
}

class VirtualKeySynth final : public KeySynth {
public:
    // The sender shares ownership of the Keyboard, so this synth keeps its own even after the
    // factory has made a new one.
    explicit VirtualKeySynth(std::shared_ptr<Keyboard> kb)
        : kb_(kb), keys_([kb](const KeyAt& k, bool down) { return kb->send(k, down); }) {}

    Result<void> press(Key key) override { return keys_.press(kb_->keys.at(key)); }
    Result<void> release(Key key) override { return keys_.release(kb_->keys.at(key)); }
    Result<void> click(Key key) override { return keys_.click(kb_->keys.at(key)); }
    // The active window's application id, where the compositor lists its windows.
    std::optional<AppIdentity> focused_app() override { return kb_->active_app(); }

private:
    std::shared_ptr<Keyboard> kb_;
    HeldKeys<KeyAt> keys_;
};

}  // namespace

const char* VirtualKeyboardSynthFactory::name() const { return "Wayland 虚拟键盘"; }

// A failed attempt leaves `keyboard_` as it was, so the next call tries again.
Result<std::unique_ptr<KeySynth>> VirtualKeyboardSynthFactory::open() {
    std::lock_guard lk(mutex_);
    if (!keyboard_ || !keyboard_->alive()) {
        auto made = create_keyboard();
        if (!made) return std::move(made).error().context("创建 Wayland 虚拟键盘");
        keyboard_ = std::move(*made);
    }
    return std::unique_ptr<KeySynth>(std::make_unique<VirtualKeySynth>(keyboard_));
}

}  // namespace dictova::platform::wlroots
