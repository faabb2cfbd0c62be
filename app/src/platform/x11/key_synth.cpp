// Key strokes through XTest. V is the key that produces the symbol v in the active layout, since
// applications match shortcuts by symbol: a fixed physical key is k under Dvorak and м under a
// Cyrillic layout. Where no key produces v, an unused key code is bound to v for the paste.

#include "platform/x11/key_synth.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/keymap.hpp"
#include "voxlet_core/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace dictova::platform::x11 {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

constexpr auto kPause = std::chrono::milliseconds(20);
// The bound key goes back to its old mapping once the target has asked for the clipboard (it has
// read the key by then) but not before kSpareSettle, or after kSpareHold at the latest.
constexpr auto kSpareSettle = std::chrono::milliseconds(300);
constexpr auto kSpareHold = std::chrono::seconds(5);

// The one key code this process has bound to v, shared by overlapping pastes: only the last
// paste's deferred restore puts the old mapping back.
struct SpareBinding {
    std::mutex mu;
    bool bound = false;
    KeyCode keycode = 0;
    int per_keycode = 0;
    std::vector<KeySym> original;
    std::uint64_t generation = 0;
};
SpareBinding& spare() {
    static auto* s = new SpareBinding;
    return *s;
}

void restore_spare(Display* dpy, std::uint64_t generation) {
    auto& s = spare();
    std::lock_guard lk(s.mu);
    if (!s.bound || s.generation != generation) return;
    XChangeKeyboardMapping(dpy, s.keycode, s.per_keycode, s.original.data(), 1);
    XFlush(dpy);
    s.bound = false;
}

class X11KeySynth final : public KeySynth {
public:
    explicit X11KeySynth(std::unique_ptr<Connection> conn) : conn_(std::move(conn)), dpy_(conn_->display()) {}

    ~X11KeySynth() override {
        // Release in reverse order of pressing, so a chord comes apart the way a hand lets go.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)  // NOLINT(modernize-loop-convert): no views::reverse in clang 14
            XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
        conn_->settle();
        if (spare_generation_) give_back_spare(*spare_generation_);
    }

    Result<void> press(Key key) override {
        auto kc = keycode(key);
        if (!kc) return std::move(kc).error();
        if (auto r = post(*kc, true); !r) return r;
        held_.push_back(*kc);
        return voxlet_core::ok();
    }

    Result<void> release(Key key) override {
        auto kc = keycode(key);
        if (!kc) return std::move(kc).error();
        if (auto r = post(*kc, false); !r) return r;
        std::erase(held_, *kc);
        return voxlet_core::ok();
    }

    Result<void> click(Key key) override {
        if (auto r = press(key); !r) return r;
        return release(key);
    }

    std::optional<AppIdentity> focused_app() override {
        std::optional<AppIdentity> found;
        for (Window w = focused_window(); w != None && w != conn_->root();) {
            XClassHint hint{};
            if (XGetClassHint(dpy_, w, &hint)) {
                found = AppIdentity{{hint.res_class ? hint.res_class : "", hint.res_name ? hint.res_name : ""}};
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                break;
            }
            Window root = None, parent = None, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            w = parent;
        }
        conn_->settle();  // a window that vanished meanwhile is no fault
        return found;
    }

private:
    // The window manager's active window when it names one, else the server's input focus.
    Window focused_window() {
        const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", True);
        if (active != None) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy_, conn_->root(), active, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                                   &data) == Success &&
                data) {
                const Window w = items == 1 && format == 32 ? *reinterpret_cast<Window*>(data) : None;
                XFree(data);
                if (w != None) return w;
            }
        }
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        return focus == PointerRoot ? None : focus;
    }

    Result<KeyCode> keycode(Key key) {
        switch (key) {
            case Key::Control: return modifier(XK_Control_L, XK_Control_R, "Control");
            case Key::Shift: return modifier(XK_Shift_L, XK_Shift_R, "Shift");
            case Key::V: return v_key();
            case Key::Insert: return insert_key();
        }
        return Error("未知按键");
    }

    // The keyboard map as it is at this paste.
    Result<const Keymap*> keymap() {
        if (!map_) {
            auto m = Keymap::load(dpy_);
            if (!m) return std::move(m).error();
            map_ = std::move(*m);
        }
        return &*map_;
    }

    Result<KeyCode> modifier(KeySym left, KeySym right, const char* name) {
        auto map = keymap();
        if (!map) return std::move(map).error();
        if (KeyCode kc = (*map)->find(left)) return kc;
        if (KeyCode kc = (*map)->find(right)) return kc;
        return Error::format("键盘上没有 {} 键", name);
    }

    Result<KeyCode> insert_key() {
        auto map = keymap();
        if (!map) return std::move(map).error();
        if (KeyCode kc = (*map)->find_unshifted(XK_Insert, active_group(dpy_))) return kc;
        if (KeyCode kc = (*map)->find(XK_Insert)) return kc;
        return Error("键盘上没有 Insert 键");
    }

    Result<KeyCode> v_key() {
        if (v_) return *v_;
        auto map = keymap();
        if (!map) return std::move(map).error();
        auto& s = spare();
        std::lock_guard lk(s.mu);
        if (KeyCode kc = (*map)->find_unshifted(XK_v, active_group(dpy_))) {
            // Still bound by an earlier paste whose restore is pending: this paste takes it over.
            if (s.bound && kc == s.keycode) spare_generation_ = ++s.generation;
            v_ = kc;
            return kc;
        }
        const KeyCode kc = (*map)->unused();
        if (kc == 0) return Error("当前键盘布局中没有产生 v 的按键,也没有空闲键码可临时绑定");
        int per = 0;
        KeySym* old = XGetKeyboardMapping(dpy_, kc, 1, &per);
        std::vector<KeySym> original(old, old + std::max(per, 0));
        if (old) XFree(old);
        if (original.empty()) {
            original.push_back(NoSymbol);
            per = 1;
        }
        KeySym v = XK_v;
        XChangeKeyboardMapping(dpy_, kc, 1, &v, 1);
        if (auto r = conn_->check("临时绑定 v 键"); !r) return std::move(r).error();
        s.bound = true;
        s.keycode = kc;
        s.per_keycode = per;
        s.original = std::move(original);
        spare_generation_ = ++s.generation;
        log::out("[inject] 当前键盘布局中没有产生 v 的按键,临时把空闲键码 {} 绑定为 v", kc);
        v_ = kc;
        return kc;
    }

    Result<void> post(KeyCode kc, bool down) {
        std::this_thread::sleep_for(kPause);
        conn_->settle();
        XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
        return conn_->check(down ? "XTestFakeKeyEvent(按下)" : "XTestFakeKeyEvent(松开)");
    }

    void give_back_spare(std::uint64_t generation) {
        auto clipboard = shared_clipboard();
        if (clipboard && (*clipboard)->after_next_request(kSpareSettle, kSpareHold, [generation](Display* dpy) {
                restore_spare(dpy, generation);
            })) {
            return;
        }
        // No clipboard connection to wait on: give the target a moment, then restore from here.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        restore_spare(dpy_, generation);
        conn_->settle();
    }

    std::unique_ptr<Connection> conn_;
    Display* dpy_;
    std::vector<KeyCode> held_;
    std::optional<Keymap> map_;
    std::optional<KeyCode> v_;
    std::optional<std::uint64_t> spare_generation_;
};

}  // namespace

const char* XTestKeySynthFactory::name() const { return "XTest"; }

voxlet_core::Result<std::unique_ptr<KeySynth>> XTestKeySynthFactory::open() {
    auto conn = Connection::open("");
    if (!conn) return std::move(conn).error();
    Display* dpy = (*conn)->display();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
        return voxlet_core::Error("X 服务器没有启用 XTest 扩展");
    }
    if (!has_xkb(dpy)) return voxlet_core::Error("X 服务器没有启用 XKB 扩展");
    return std::unique_ptr<KeySynth>(new X11KeySynth(std::move(*conn)));
}

}  // namespace dictova::platform::x11
