// The keyboard watch on X11. XInput2 raw key events from the root window show every key press
// without taking it from anyone. Esc is kept from applications only while a session is active, by
// a passive grab on the root window that exists just for that time; the grab freezes the keyboard
// on each Esc press, so the session flag can still be read at that moment: swallowed while active,
// replayed to the focused window otherwise.

#include "platform/x11/hotkey_source.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/keymap.hpp"
#include "voxlet_core/log.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace dictova::platform::x11 {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

constexpr const char* kDefaultKey = "Control_R";

class X11HotkeySource final : public HotkeySource {
public:
    X11HotkeySource(std::unique_ptr<Connection> conn, const HotkeySourceOptions& options, int xi_opcode, int xkb_event)
        : conn_(std::move(conn)),
          dpy_(conn_->display()),
          options_(options),
          xi_opcode_(xi_opcode),
          xkb_event_(xkb_event) {}

    ~X11HotkeySource() override { set_escape_held(false); }

    std::string_view name() const override { return "X11 键盘监听"; }

    // Finds the key codes; a failure names the stage.
    Result<void> resolve_keys() {
        auto map = Keymap::load(dpy_);
        if (!map) return Error("XkbGetMap(读取键盘映射失败)");
        key_name_ = options_.dictation_key.empty() ? kDefaultKey : options_.dictation_key;
        dictation_ = 0;
        // Said once per connection: the key map changes with every layout switch.
        const bool tell = !told_fallback_;
        KeySym sym = XStringToKeysym(key_name_.c_str());
        if (sym == NoSymbol) {
            if (tell) {
                log::err("[hotkey] DICTOVA_HOTKEY=\"{}\" 不是有效的按键名(X11 keysym),改用默认的 {}", key_name_,
                         kDefaultKey);
            }
            told_fallback_ = true;
        } else if ((dictation_ = map->find(sym)) == 0) {
            if (tell) {
                log::err("[hotkey] DICTOVA_HOTKEY=\"{}\" 在当前键盘布局中没有对应的按键,改用默认的 {}", key_name_,
                         kDefaultKey);
            }
            told_fallback_ = true;
        }
        if (dictation_ == 0) {
            key_name_ = kDefaultKey;
            dictation_ = map->find(XK_Control_R);
            if (dictation_ == 0) return Error("XKeysymToKeycode(当前键盘布局中没有 Control_R 键)");
        }
        const KeyCode esc = map->find(XK_Escape);
        if (esc != escape_) {
            const bool held = grab_ != Grab::Released;
            if (held) ungrab();
            escape_ = esc;
        }
        return voxlet_core::ok();
    }

    Result<void> select_events() {
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        XISelectEvents(dpy_, conn_->root(), &mask, 1);
        if (!conn_->check("XISelectEvents")) return Error("XISelectEvents(无法订阅原始按键事件)");
        XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        return voxlet_core::ok();
    }

    std::string watched_keys() const override {
        return fmt::format("{}({}) / Esc({})", key_name_, dictation_, escape_);
    }

    Result<void> run(const std::function<void(const KeyReport&)>& on_key) override {
        for (;;) {
            follow_session();
            while (!conn_->broken() && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev, on_key);
            }
            if (conn_->broken()) return Error("与 X 服务器的连接已断开");
            if (options_.stopping && options_.stopping()) return voxlet_core::ok();
            XFlush(dpy_);
            if (XPending(dpy_) > 0) continue;
            std::array<pollfd, 2> fds{{{conn_->fd(), POLLIN, 0}, {options_.wake_fd, POLLIN, 0}}};
            poll(fds.data(), options_.wake_fd >= 0 ? 2 : 1, -1);
            if (fds[1].revents & POLLIN) {
                std::uint64_t n = 0;
                [[maybe_unused]] auto r = read(options_.wake_fd, &n, sizeof n);
            }
        }
    }

private:
    enum class Grab { Released, AllModifiers, LockModifiersOnly };

    bool session_active() const { return options_.session_active && options_.session_active->load(); }

    void set_escape_held(bool held) {
        if (options_.escape_held) options_.escape_held->store(held);
    }

    // Grabs Esc when a session has begun and lets it go when the session has ended.
    void follow_session() {
        const bool want = session_active() && escape_ != 0;
        if (want && grab_ == Grab::Released && !grab_refused_) grab();
        if (!want) {
            if (grab_ != Grab::Released) ungrab();
            grab_refused_ = false;
        }
    }

    void grab() {
        conn_->settle();
        XGrabKey(dpy_, escape_, AnyModifier, conn_->root(), False, GrabModeAsync, GrabModeSync);
        if (conn_->check("XGrabKey")) {
            grab_ = Grab::AllModifiers;
            set_escape_held(true);
            return;
        }
        // Another client holds some Esc combination (window managers often take Alt+Esc): grab
        // plain Esc under each lock-key state instead.
        int taken = 0;
        for (unsigned mods : lock_combinations()) {
            XGrabKey(dpy_, escape_, mods, conn_->root(), False, GrabModeAsync, GrabModeSync);
            if (conn_->check("XGrabKey")) ++taken;
        }
        if (taken > 0) {
            grab_ = Grab::LockModifiersOnly;
            set_escape_held(true);
            log::err("[hotkey] Esc 的部分组合键已被其他程序占用:会话中只吞掉不带修饰键的 Esc");
            return;
        }
        grab_refused_ = true;
        log::err("[hotkey] 无法独占 Esc(已被其他程序占用):会话中按 Esc 仍会取消,但前台 App 也会收到");
    }

    void ungrab() {
        XUngrabKey(dpy_, escape_, AnyModifier, conn_->root());
        conn_->settle();
        grab_ = Grab::Released;
        set_escape_held(false);
    }

    // No modifier, Caps Lock, Num Lock, both: the states in which plain Esc must still be caught.
    std::array<unsigned, 4> lock_combinations() const {
        unsigned num_lock = 0;
        if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
            const KeyCode num = XKeysymToKeycode(dpy_, XK_Num_Lock);
            for (int m = 0; m < 8 && num != 0; ++m) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    if (map->modifiermap[m * map->max_keypermod + k] == num) num_lock = 1u << m;
                }
            }
            XFreeModifiermap(map);
        }
        return {0u, LockMask, num_lock, LockMask | num_lock};
    }

    // Whether the partial grab misses this press: some modifier other than the locks is down.
    bool modifiers_escape_grab() {
        XkbStateRec st{};
        if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return true;
        unsigned locks = 0;
        for (unsigned m : lock_combinations()) locks |= m;
        return (st.mods & ~locks) != 0;
    }

    std::chrono::milliseconds extend(Time t) {
        // Server time is 32-bit milliseconds and wraps after 49 days.
        if (!last_time_) {
            ext_time_ = t;
        } else {
            ext_time_ += static_cast<std::int32_t>(static_cast<std::uint32_t>(t - *last_time_));
        }
        last_time_ = t;
        return std::chrono::milliseconds(ext_time_);
    }

    void handle(XEvent& ev, const std::function<void(const KeyReport&)>& on_key) {
        if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
            if (!XGetEventData(dpy_, &ev.xcookie)) return;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            const bool down = ev.xcookie.evtype == XI_RawKeyPress;
            const auto kc = static_cast<KeyCode>(raw->detail);
            const auto at = extend(raw->time);
            XFreeEventData(dpy_, &ev.xcookie);
            if (kc == dictation_) {
                on_key({down ? KeyReport::Kind::DictationDown : KeyReport::Kind::DictationUp, kc, at});
            } else if (kc == escape_ && down && session_active()) {
                // The grab answers for the presses it catches; these are the ones it cannot.
                const bool caught =
                    grab_ == Grab::AllModifiers || (grab_ == Grab::LockModifiersOnly && !modifiers_escape_grab());
                if (!caught) on_key({KeyReport::Kind::EscapeDown, kc, at});
            }
            return;
        }
        if (ev.type == KeyPress && ev.xkey.keycode == escape_) {
            if (session_active()) {
                // Ending the grab now lets the key-up reach the application as usual.
                XUngrabKeyboard(dpy_, CurrentTime);
                XFlush(dpy_);
                on_key({KeyReport::Kind::EscapeSwallowed, escape_, extend(ev.xkey.time)});
            } else {
                XAllowEvents(dpy_, ReplayKeyboard, CurrentTime);
                XFlush(dpy_);
            }
            return;
        }
        if (ev.type == xkb_event_) {
            const auto* xkb = reinterpret_cast<const XkbAnyEvent*>(&ev);
            if (xkb->xkb_type == XkbMapNotify || xkb->xkb_type == XkbNewKeyboardNotify) {
                if (auto r = resolve_keys(); !r) log::err("[hotkey] 键盘映射变化后重新查找按键失败:{}", r.error());
            }
        }
    }

    std::unique_ptr<Connection> conn_;
    Display* dpy_;
    HotkeySourceOptions options_;
    int xi_opcode_;
    int xkb_event_;
    std::string key_name_;
    KeyCode dictation_ = 0;
    KeyCode escape_ = 0;
    Grab grab_ = Grab::Released;
    bool grab_refused_ = false;  // until the session ends: one attempt and one log line per session
    bool told_fallback_ = false;
    std::optional<Time> last_time_;
    std::uint64_t ext_time_ = 0;
};

struct Extensions {
    int xi_opcode = 0;
    int xkb_event = 0;
};

// Checks what the watch needs of the server; a failure names the stage.
Result<Extensions> query_extensions(Display* dpy) {
    Extensions ext;
    int event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &ext.xi_opcode, &event, &error)) {
        return Error("XQueryExtension(X 服务器没有 XInput 扩展)");
    }
    // 2.1 and later deliver raw events even while another client grabs the keyboard.
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2) {
        return Error("XIQueryVersion(X 服务器的 XInput 版本低于 2.0)");
    }
    int opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy, &opcode, &ext.xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
        return Error("XkbQueryExtension(X 服务器没有 XKB 扩展)");
    }
    return ext;
}

}  // namespace

voxlet_core::Result<std::unique_ptr<HotkeySource>> XInputHotkeySourceFactory::open(const HotkeySourceOptions& options) {
    auto conn = Connection::open(options.display);
    if (!conn) return voxlet_core::Error("XOpenDisplay(通常是 X 服务器尚未就绪或 DISPLAY 未设置)");
    auto ext = query_extensions((*conn)->display());
    if (!ext) return std::move(ext).error();
    auto source = std::make_unique<X11HotkeySource>(std::move(*conn), options, ext->xi_opcode, ext->xkb_event);
    if (auto r = source->resolve_keys(); !r) return std::move(r).error();
    if (auto r = source->select_events(); !r) return std::move(r).error();
    return std::unique_ptr<HotkeySource>(std::move(source));
}

bool XInputHotkeySourceFactory::usable() {
    auto conn = Connection::open("");
    return conn && query_extensions((*conn)->display()).has_value();
}

}  // namespace dictova::platform::x11
