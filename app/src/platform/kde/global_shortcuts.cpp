/*
 * Binds keys as global shortcuts over the session bus and acts on the signals that come back. bind
 * turns a key name into Qt's code, records what the action does, subscribes to the component's
 * signals, then registers the action and its key with the service. A signal passes through
 * on_signal to State::run, which calls a callback in this process or else starts a command line.
 * Binding and signal delivery share the map of actions, so a mutex guards it.
 */
#include "platform/kde/global_shortcuts.hpp"

#include "platform/glib/bus.hpp"
#include "platform/glib/gerror.hpp"
#include "voxlet_core/log.hpp"

#include <gio/gio.h>

#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dictova::platform::kde {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

namespace {

constexpr char kService[] = "org.kde.kglobalaccel";
constexpr char kPath[] = "/kglobalaccel";
constexpr char kInterface[] = "org.kde.KGlobalAccel";
constexpr char kComponent[] = "com.corvane.dictova";
constexpr char kComponentPath[] = "/component/com_corvane_dictova";  // the unique name, '.' as '_'
constexpr int kCallTimeoutMs = 5000;
// kglobalaccel's flags: the action is there now; take these keys, not the ones it kept from before.
constexpr guint32 kSetPresent = 2;
constexpr guint32 kNoAutoloading = 4;

constexpr int kKeyF1 = 0x01000030;  // Qt::Key_F1; F2… follow

struct Named {
    std::string_view name;
    int code;
};
constexpr std::array kNamedKeys{
    Named{"Escape", 0x01000000}, Named{"Tab", 0x01000001},         Named{"BackSpace", 0x01000003},
    Named{"Return", 0x01000004}, Named{"Insert", 0x01000006},      Named{"Delete", 0x01000007},
    Named{"Pause", 0x01000008},  Named{"Print", 0x01000009},       Named{"Home", 0x01000010},
    Named{"End", 0x01000011},    Named{"Left", 0x01000012},        Named{"Up", 0x01000013},
    Named{"Right", 0x01000014},  Named{"Down", 0x01000015},        Named{"Prior", 0x01000016},
    Named{"Next", 0x01000017},   Named{"Scroll_Lock", 0x01000026}, Named{"Menu", 0x01000055},
    Named{"space", 0x20},
};

// The action of a command line's one option: "--toggle" is "toggle".
std::string action_of(const Shortcut& s) {
    std::string_view option = s.option;
    while (!option.empty() && option.front() == '-') option.remove_prefix(1);
    return std::string(option);
}

std::string friendly_name(std::string_view action) {
    if (action == "toggle" || action == "key-down") return "开始或结束听写";
    if (action == "cancel") return "取消听写";
    return std::string(action);
}

// Component id, action id, then the readable name of each. g_variant_new_strv copies the strings,
// so the local one may go. The result is a floating reference that the enclosing g_variant_new
// takes over, hence a new one for each call.
GVariant* action_id(const std::string& action) {
    const std::string friendly = friendly_name(action);
    const gchar* parts[] = {kComponent, action.c_str(), "Dictova", friendly.c_str()};
    return g_variant_new_strv(parts, 4);
}

}  // namespace

std::optional<int> qt_key_code(std::string_view keysym) {
    // Qt's codes for letters and digits are their upper-case ASCII values: "a" gives 65, "7" gives
    // 55. A lone "F" is a letter and ends here.
    if (keysym.size() == 1 && std::isalnum(static_cast<unsigned char>(keysym[0]))) {
        return std::toupper(static_cast<unsigned char>(keysym[0]));
    }
    if (keysym.size() >= 2 && keysym.size() <= 3 && keysym[0] == 'F') {
        int n = 0;
        for (char c : keysym.substr(1)) {
            // No name in the table starts with F, so giving up here skips no entry.
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        // "F9" gives 0x01000030 + 9 - 1 = 0x01000038; "F0" and "F36" give none.
        if (n >= 1 && n <= 35) return kKeyF1 + n - 1;
        return std::nullopt;
    }
    for (const auto& k : kNamedKeys) {
        if (k.name == keysym) return k.code;
    }
    return std::nullopt;
}

// Shared, not owned outright: each subscription holds its own reference, so a callback already on
// its way still finds the state alive after the GlobalShortcuts has gone.
struct GlobalShortcuts::State {
    std::mutex mu;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    guint release_subscription = 0;
    struct Action {
        std::vector<std::string> command;
        std::function<void()> here;
        // Empty where only the press counts.
        std::vector<std::string> release_command{};
        std::function<void()> here_release{};
    };
    std::map<std::string, Action> actions;

    // Needs a bus that is not null, and blocks until the answer or the timeout. The caller owns
    // the reply and must unref it. A reply that does not match reply_type is an error; a null
    // reply_type accepts any.
    Result<GVariant*> call(const char* method, GVariant* args, const GVariantType* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, method, args, reply_type,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return glib::take_gerror(error, "kglobalaccel 调用失败");
        return reply;
    }

    void run(const std::string& action, bool released) {
        Action what;
        {
            // The entry is copied and the lock let go before anything runs: a callback may call
            // bind or unbind, which take this same non-recursive mutex.
            std::lock_guard lk(mu);
            auto it = actions.find(action);
            if (it == actions.end()) return;
            what = it->second;
        }
        // The release half takes the place of the press half. The test is on the command, so
        // here_release runs only if a release command is stored with it.
        if (released) {
            what.here = std::move(what.here_release);
            what.command = std::move(what.release_command);
            if (what.command.empty()) return;
        }
        if (what.here) return what.here();
        auto& command = what.command;
        log::out("[hotkey] KDE 全局快捷键 {}:运行 {} {}", action, command.front(), command.back());
        std::vector<gchar*> argv;
        argv.reserve(command.size() + 1);
        for (auto& arg : command) argv.push_back(arg.data());
        argv.push_back(nullptr);
        GError* error = nullptr;
        // Does not wait for the child, which GLib reaps itself. G_SPAWN_DEFAULT does not search
        // PATH, so the program has to be given as a path.
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
            log::err("[hotkey] 运行 {} 失败:{}", command.front(), glib::take_gerror(error, "无法启动").message());
        }
    }
};

namespace {

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
               gpointer data) {
    const gchar* component = nullptr;
    const gchar* action = nullptr;
    gint64 timestamp = 0;
    // Anyone on the bus may send a signal of this name with other arguments.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssx)"))) return;
    // The & borrows both strings from params; run receives its own copy of the action.
    g_variant_get(params, "(&s&sx)", &component, &action, &timestamp);
    if (std::string_view(component) != kComponent) return;
    (*static_cast<std::shared_ptr<GlobalShortcuts::State>*>(data))
        ->run(action, std::string_view(signal) == "globalShortcutReleased");
}

void free_state(gpointer data) { delete static_cast<std::shared_ptr<GlobalShortcuts::State>*>(data); }

}  // namespace

GlobalShortcuts::GlobalShortcuts() : state_(std::make_shared<State>()) {
    state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// Ends signal delivery only. No unregister is sent: taking an action back from Plasma is left to
// unbind.
GlobalShortcuts::~GlobalShortcuts() {
    if (!state_->bus) return;
    for (const guint id : {state_->subscription, state_->release_subscription}) {
        if (id) g_dbus_connection_signal_unsubscribe(state_->bus, id);
    }
    g_object_unref(state_->bus);
}

bool GlobalShortcuts::available() { return state_->bus && glib::name_has_owner(state_->bus, kService, kCallTimeoutMs); }

Result<void> GlobalShortcuts::bind(const Shortcut& shortcut) {
    if (!state_->bus) return Error("连不上 D-Bus 会话总线");
    // Checked before anything is stored or sent, so a refused key name leaves nothing to undo.
    const auto code = qt_key_code(shortcut.key);
    if (!code) {
        return Error::format("KDE 不接受 {} 作全局快捷键(单独的修饰键不行):请用 DICTOVA_HOTKEY 换一个键,如 F9",
                             shortcut.key);
    }
    const std::string action = action_of(shortcut);
    {
        // The entry and the subscriptions exist before the service is asked, so a press right
        // after registration finds its action. The lock ends with this block, because the calls
        // below can wait for seconds and unbind locks again.
        std::lock_guard lk(state_->mu);
        State::Action what{{shortcut.program, shortcut.option}, shortcut.here};
        // Without a release option both release fields stay empty, and run drops the release
        // signal.
        if (!shortcut.release_option.empty()) {
            what.release_command = {shortcut.program, shortcut.release_option};
            what.here_release = shortcut.here_release;
        }
        state_->actions[action] = std::move(what);
        // Signals are delivered on the main loop of the thread that subscribed: the GUI thread's,
        // unless that thread has one of its own.
        if (!state_->subscription) {
            // Subscribed once, on the first bind, for all actions: the signal carries the action's
            // name.
            state_->subscription = g_dbus_connection_signal_subscribe(
                state_->bus, kService, "org.kde.kglobalaccel.Component", "globalShortcutPressed", kComponentPath,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new std::shared_ptr<State>(state_), free_state);
            // Plasma 5.27 reports the release too: holding the key can then be told from a tap.
            state_->release_subscription = g_dbus_connection_signal_subscribe(
                state_->bus, kService, "org.kde.kglobalaccel.Component", "globalShortcutReleased", kComponentPath,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new std::shared_ptr<State>(state_), free_state);
        }
    }
    // The action is made known first; setShortcut then gives it its key.
    auto registered = state_->call("doRegister", g_variant_new("(@as)", action_id(action)), nullptr);
    if (!registered) return std::move(registered).error().context("登记快捷键");
    g_variant_unref(*registered);
    const gint32 keys[] = {*code};
    GVariant* key_list = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys, 1, sizeof(gint32));
    auto set = state_->call("setShortcut",
                            g_variant_new("(@as@aiu)", action_id(action), key_list, kSetPresent | kNoAutoloading),
                            G_VARIANT_TYPE("(ai)"));
    if (!set) return std::move(set).error().context("设置快捷键");
    // The keys it took: none when another action already has the key.
    GVariant* taken = g_variant_get_child_value(*set, 0);
    gsize n = 0;
    // The array belongs to taken, so it is compared before taken is let go. Its first element is
    // read only when there is exactly one.
    const auto* got = static_cast<const gint32*>(g_variant_get_fixed_array(taken, &n, sizeof(gint32)));
    const bool ours = n == 1 && got[0] == *code;
    g_variant_unref(taken);
    g_variant_unref(*set);
    // If F9 (0x01000038) was asked for and the list comes back empty or with another key, the
    // binding failed. The action just registered is taken back, and the caller hears of the
    // occupied key even if that fails.
    if (!ours) {
        (void)unbind(shortcut);
        return Error::format("按键 {} 已被 KDE 的其他快捷键占用", shortcut.key);
    }
    return voxlet_core::ok();
}

Result<void> GlobalShortcuts::unbind(const Shortcut& shortcut) {
    if (!state_->bus) return Error("连不上 D-Bus 会话总线");
    const std::string action = action_of(shortcut);
    {
        std::lock_guard lk(state_->mu);
        // Erased before the call, so a press that arrives meanwhile does nothing, even if the
        // service then fails to answer.
        state_->actions.erase(action);
    }
    auto removed = state_->call("unregister", g_variant_new("(ss)", kComponent, action.c_str()), G_VARIANT_TYPE("(b)"));
    if (!removed) return std::move(removed).error().context("注销快捷键");
    g_variant_unref(*removed);
    return voxlet_core::ok();
}

}  // namespace dictova::platform::kde
