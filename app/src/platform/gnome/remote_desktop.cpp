/*
 * Types keys into a GNOME Wayland session through blocking D-Bus calls to Mutter's remote-desktop
 * service. The factory keeps one Session and gives it to each synth it opens; a synth's strokes go
 * through HeldKeys to Session::key and on to Session::call. The `closed` flag ties them together:
 * a failed call or the compositor's signal sets it, and the next open sees it and creates a new
 * session.
 */
#include "platform/gnome/remote_desktop.hpp"

#include "platform/glib/bus.hpp"
#include "platform/glib/gerror.hpp"
#include "voxlet_core/log.hpp"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dictova::platform::gnome {

using voxlet_core::Result;
namespace log = voxlet_core::log;

namespace {

constexpr char kService[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 5000;
// Waited before each key event, so a press and the release after it are at least 20 ms apart.
constexpr auto kPause = std::chrono::milliseconds(20);

GDBusConnection* session_bus(GError** error) { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error); }

// The keys by symbol: the compositor finds the key code in the session's own keymap.
std::uint32_t keysym(Key key) {
    switch (key) {
        case Key::Control: return XKB_KEY_Control_L;
        case Key::Shift: return XKB_KEY_Shift_L;
        case Key::V: return XKB_KEY_v;
        case Key::Insert: return XKB_KEY_Insert;
    }
    // Reached only with a value outside the four keys above; without a default case the compiler
    // can warn when Key gains a member.
    return XKB_KEY_v;
}

}  // namespace

bool remote_desktop_offered() {
    GDBusConnection* bus = session_bus(nullptr);
    if (!bus) return false;
    const bool owned = glib::name_has_owner(bus, kService, kCallTimeoutMs);
    g_object_unref(bus);
    return owned;
}

// Held jointly by the factory and the synths opened on it, so a synth still in use keeps its
// session when the factory has moved on to another.
struct RemoteDesktopSynthFactory::Session {
    GDBusConnection* bus = nullptr;
    std::string path;
    // Atomic because the signal handler and a failing call may set it on different threads.
    std::atomic<bool> closed{false};
    guint closed_watch = 0;

    ~Session() {
        // The session bus connection is shared within the process and may outlive this object, so
        // the subscription has to be removed by hand, while the reference to the bus is still
        // held.
        if (closed_watch) g_dbus_connection_signal_unsubscribe(bus, closed_watch);
        if (bus) g_object_unref(bus);
    }

    // The compositor closes a session when the user ends it from the shell (or it goes away): the
    // next paste then starts a new one instead of failing on this one.
    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
        // The weak pointer gives nothing once the session is gone, which covers a signal still on
        // its way after the unsubscribe. The exchange keeps the log line to one, and to none where
        // a failed call had set the flag already.
        if (auto s = static_cast<std::weak_ptr<Session>*>(data)->lock(); s && !s->closed.exchange(true))
            log::out("[inject] GNOME 远程桌面会话已关闭({}),下次粘贴时新建", s->path);
    }
    void follow_closed(const std::shared_ptr<Session>& self) {
        // The subscription owns the heap-allocated weak pointer and frees it through the last
        // argument. A shared pointer here would keep the session alive for good, as only its
        // destructor unsubscribes. GLib delivers the signal in the main context that is the
        // thread's default at this point.
        closed_watch = g_dbus_connection_signal_subscribe(
            bus, kService, kSessionInterface, "Closed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_closed,
            new std::weak_ptr<Session>(self), [](gpointer p) { delete static_cast<std::weak_ptr<Session>*>(p); });
    }

    // Takes over `args` when it is a floating variant, as g_variant_new returns it. Any failure, a
    // timeout after 5 seconds included, marks the session closed; the call itself is not repeated,
    // so the caller gets the error and only the next open recovers.
    Result<void> call(const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, kService, path.c_str(), kSessionInterface, method, args,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            // The compositor ends a session when it goes away or the user revokes it.
            closed = true;
            return glib::take_gerror(error, "远程桌面调用失败");
        }
        g_variant_unref(reply);
        return voxlet_core::ok();
    }

    Result<void> key(std::uint32_t sym, bool down) {
        std::this_thread::sleep_for(kPause);
        return call("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, down));
    }

    static Result<std::shared_ptr<Session>> create() {
        auto s = std::make_shared<Session>();
        GError* error = nullptr;
        s->bus = session_bus(&error);
        if (!s->bus) return glib::take_gerror(error, "连不上 D-Bus 会话总线");
        GVariant* reply = g_dbus_connection_call_sync(s->bus, kService, kPath, "org.gnome.Mutter.RemoteDesktop",
                                                      "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return glib::take_gerror(error, "创建远程桌面会话失败").context("GNOME 远程桌面");
        const gchar* path = nullptr;
        // "&o" lends a pointer into the reply, so the path is copied before the reply is released.
        g_variant_get(reply, "(&o)", &path);
        s->path = path;
        g_variant_unref(reply);
        // Subscribed before Start, so a close during the start-up is noticed too. On an early
        // return below, the destructor takes the subscription back.
        s->follow_closed(s);
        if (auto started = s->call("Start", nullptr); !started)
            return std::move(started).error().context("启动远程桌面会话");
        // The compositor makes its keyboard on the first key, which no window receives.
        if (auto first = s->key(XKB_KEY_Shift_L, true); !first) return std::move(first).error();
        // Shift must come up again, or it would still be held when the first real key is sent.
        if (auto first = s->key(XKB_KEY_Shift_L, false); !first) return std::move(first).error();
        log::out("[inject] GNOME 远程桌面会话已就绪({})", s->path);
        return s;
    }
};

namespace {

class RemoteDesktopSynth final : public KeySynth {
public:
    // The callback holds its own reference to the session, so the synth can send keys for as long
    // as it lives.
    explicit RemoteDesktopSynth(std::shared_ptr<RemoteDesktopSynthFactory::Session> s)
        : keys_([s](const std::uint32_t& sym, bool down) { return s->key(sym, down); }) {}

    Result<void> press(Key key) override { return keys_.press(keysym(key)); }
    Result<void> release(Key key) override { return keys_.release(keysym(key)); }
    Result<void> click(Key key) override { return keys_.click(keysym(key)); }
    // The service does not say which window has the focus.
    std::optional<AppIdentity> focused_app() override { return std::nullopt; }

private:
    HeldKeys<std::uint32_t> keys_;
};

}  // namespace

const char* RemoteDesktopSynthFactory::name() const { return "GNOME 远程桌面"; }

Result<std::unique_ptr<KeySynth>> RemoteDesktopSynthFactory::open() {
    std::lock_guard lk(mutex_);
    // The lock keeps two callers from creating two sessions at once. If creation fails, the old
    // pointer stays and the next open tries again.
    if (!session_ || session_->closed) {
        auto made = Session::create();
        if (!made) return std::move(made).error();
        session_ = std::move(*made);
    }
    return std::unique_ptr<KeySynth>(std::make_unique<RemoteDesktopSynth>(session_));
}

}  // namespace dictova::platform::gnome
