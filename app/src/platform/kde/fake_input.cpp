/*
 * Types keys into a KDE session through KWin's fake-input Wayland protocol, and tells which
 * application has the focus. The factory keeps one Device, made by create_device, and replaces it
 * once its connection is dead; each synth sends its strokes through HeldKeys to Device::send.
 * Sending, focus queries and the event reader share the display under Device::mu. Separately,
 * kwin_grant searches the desktop files for the one that gives a program access to a restricted
 * interface.
 */
#include "platform/kde/fake_input.hpp"

#include "fake-input-client-protocol.h"
#include "platform/kde/windows.hpp"
#include "platform/wl/connection.hpp"
#include "platform/wl/event_reader.hpp"
#include "platform/wl/xkb_keys.hpp"
#include "voxlet_core/log.hpp"

#include <glib.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dictova::platform::kde {

using voxlet_core::Error;
using voxlet_core::Result;
using wl::KeyAt;
namespace log = voxlet_core::log;

namespace {

// Waited before each key event, so a press and its release are at least 20 ms apart.
constexpr auto kPause = std::chrono::milliseconds(20);
constexpr std::uint32_t kKeyboardKeySince = 4;  // org_kde_kwin_fake_input.keyboard_key

}  // namespace

// Shared by the factory and its synths, so a device that was replaced lives until the last synth
// on it is gone. Members are destroyed in reverse order, which makes the place of `connection` at
// the top matter.
struct FakeInputSynthFactory::Device {
    std::unique_ptr<wl::Connection> connection;  // first: goes after what is bound through it
    wl_display* display = nullptr;               // the connection's
    org_kde_kwin_fake_input* input = nullptr;
    std::uint32_t input_version = 0;
    wl::SessionKeys keys;
    PlasmaWindows windows;
    std::mutex mu;  // one key at a time on the wire, and the window list's events
    std::unique_ptr<wl::EventReader> reader;

    ~Device() {
        // The reader goes first, as it works on the display and the mutex; then what was bound is
        // released, while the connection still exists.
        reader.reset();
        windows.release();
        if (input) org_kde_kwin_fake_input_destroy(input);
    }

    bool alive() const { return connection->alive(); }

    // The pause is taken before the lock, so window events and focus queries are not held up by
    // it. The protocol wants Linux input codes, which are XKB codes less 8: a v key at XKB 55 is
    // sent as 47.
    Result<void> send(const KeyAt& key, bool down) {
        std::this_thread::sleep_for(kPause);
        std::lock_guard lk(mu);
        // KWin reads the key through its own keymap and modifier state, as from a real keyboard.
        org_kde_kwin_fake_input_keyboard_key(input, key.keycode - 8, down ? 1 : 0);
        // Waits until KWin has handled the request, so a broken connection shows as an error on
        // this key and not on a later one.
        if (wl_display_roundtrip(display) < 0) {
            return Error::format("Wayland 连接中断(错误 {})", wl_display_get_error(display));
        }
        return voxlet_core::ok();
    }

    // Gives no application when the window list is not bound, the connection fails or no active
    // window is known.
    std::optional<AppIdentity> active_app() {
        std::lock_guard lk(mu);
        if (!windows.bound() || wl_display_roundtrip(display) < 0) return std::nullopt;
        // A window opened since the last look is asked for, and answers, one round trip later.
        for (int i = 0; i < 3 && !windows.settled(); ++i) {
            // At most three more trips: if the list has still not settled then, the answer comes
            // from what is known so far.
            if (wl_display_roundtrip(display) < 0) return std::nullopt;
        }
        auto id = windows.active_app_id();
        if (!id) return std::nullopt;
        return AppIdentity{{*id}};
    }
};

namespace {

using Device = FakeInputSynthFactory::Device;

// The order matters: bind the globals, check the version, authenticate, load the keys, start the
// reader. The round trips here take no lock, because the reader that shares the mutex does not
// exist until the end. On an early return the destructor releases whatever was bound.
Result<std::shared_ptr<Device>> create_device() {
    auto d = std::make_shared<Device>();
    auto on_global = [raw = d.get()](wl_registry* registry, std::uint32_t name, std::string_view interface,
                                     std::uint32_t version) {
        // Only the first fake-input global is bound; a second would overwrite the pointer and leak
        // the first.
        if (interface == org_kde_kwin_fake_input_interface.name && !raw->input) {
            // Binds no higher than version 4 and no higher than KWin offers: an offer of 5 gives
            // 4, an offer of 2 gives 2, which is turned down below with a message naming both
            // versions.
            raw->input_version = std::min<uint32_t>(version, kKeyboardKeySince);
            raw->input = static_cast<org_kde_kwin_fake_input*>(
                wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, raw->input_version));
        } else if (interface == PlasmaWindows::kInterface) {
            raw->windows.bind(registry, name, version);
        }
    };
    if (auto opened = wl::Connection::open(d->connection, 5, on_global); !opened) return std::move(opened).error();
    d->display = d->connection->display();
    // The handler fills this in while the connection opens, so null means that KWin did not
    // announce the interface to this client.
    if (!d->input) return Error("KWin 没有把 org_kde_kwin_fake_input 给 Dictova(桌面文件未授权)");
    if (d->input_version < kKeyboardKeySince) {
        return Error::format("KWin 的 org_kde_kwin_fake_input 是第 {} 版,发送按键要第 {} 版", d->input_version,
                             kKeyboardKeySince);
    }
    org_kde_kwin_fake_input_authenticate(d->input, "Dictova", "把听写的文字粘贴到当前窗口");
    // The device's keyboard joins the seat now, so the seat's keymap below is the session's.
    if (wl_display_roundtrip(d->display) < 0) {
        return Error::format("KWin 拒绝了模拟输入(错误 {})", wl_display_get_error(d->display));
    }
    auto keys = wl::load_session_keys(*d->connection);
    if (!keys) return std::move(keys).error();
    d->keys = std::move(*keys);
    // Only a warning: the device is still returned and the paste is tried with the key that was
    // found.
    if (d->keys.v.layout != 0) {
        log::err("[inject] 当前键盘布局里没有 v 键,粘贴键可能无效");
    }
    // From now on the window list's events are taken as they come, between pastes too.
    d->reader = std::make_unique<wl::EventReader>(d->display, d->mu, "kde-fake-input");
    log::out("[inject] KDE 模拟输入已就绪(键盘布局来自{};v 键 {})", d->keys.from_seat ? "座位的键盘" : "XKB 默认值",
             d->keys.v.keycode - 8);
    return d;
}

class FakeInputSynth final : public KeySynth {
public:
    // The callback has its own reference to the device, so it does not depend on the order in
    // which the two members are set up or destroyed.
    explicit FakeInputSynth(std::shared_ptr<Device> d)
        : d_(d), keys_([d](const KeyAt& k, bool down) { return d->send(k, down); }) {}

    Result<void> press(Key key) override { return keys_.press(d_->keys.at(key)); }
    Result<void> release(Key key) override { return keys_.release(d_->keys.at(key)); }
    Result<void> click(Key key) override { return keys_.click(d_->keys.at(key)); }
    std::optional<AppIdentity> focused_app() override { return d_->active_app(); }

private:
    std::shared_ptr<Device> d_;
    HeldKeys<KeyAt> keys_;
};

// The first word of an Exec= line, unquoted as the desktop entry format quotes it.
std::string exec_program(const char* exec) {
    // A line that cannot be parsed leaves `program` empty, which entry_grants turns down as not
    // absolute. For "/opt/my app/x" in quotes followed by %U, the result is /opt/my app/x. The
    // percent loop goes on one past each hit, so "%%%%" becomes "%%" and not "%".
    gchar** argv = nullptr;
    std::string program;
    if (g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv && argv[0]) program = argv[0];
    g_strfreev(argv);
    // Field codes come after the quoting: "%%" is a literal percent sign.
    for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) program.erase(at, 1);
    return program;
}

// KWin reads the list of interfaces as KDE's configuration does: comma-separated.
bool lists_interface(std::string_view list, std::string_view interface) {
    while (true) {
        const auto comma = list.find(',');
        // Whole items are compared, so a longer name that merely starts the same does not match,
        // and spaces around a comma are not trimmed. Looking for b in "a,b" compares "a", drops
        // "a,", then compares "b". Without a comma, substr takes all that is left.
        if (list.substr(0, comma) == interface) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// True when the file both lists the interface and starts this very program. A file that cannot be
// loaded, or lacks either key, grants nothing.
bool entry_grants(const std::filesystem::path& file, const std::filesystem::path& program, std::string_view interface) {
    GKeyFile* entry = g_key_file_new();
    bool grants = false;
    if (g_key_file_load_from_file(entry, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
        gchar* interfaces = g_key_file_get_string(entry, "Desktop Entry", "X-KDE-Wayland-Interfaces", nullptr);
        if (exec && interfaces && lists_interface(interfaces, interface)) {
            std::error_code ec;
            const auto named = std::filesystem::path(exec_program(exec));
            // Compares the files themselves, so a symbolic link to the program counts as the
            // program. A bare name is not looked up in PATH and does not match; a path that does
            // not exist gives false through `ec` instead of an exception.
            grants = named.is_absolute() && std::filesystem::equivalent(named, program, ec);
        }
        g_free(exec);
        g_free(interfaces);
    }
    g_key_file_free(entry);
    return grants;
}

}  // namespace

const char* FakeInputSynthFactory::name() const { return "KDE 模拟输入"; }

Result<std::unique_ptr<KeySynth>> FakeInputSynthFactory::open() {
    std::lock_guard lk(mutex_);
    // A failed attempt leaves the dead device in place, so the next open tries again.
    if (!device_ || !device_->alive()) {
        auto made = create_device();
        if (!made) return std::move(made).error().context("打开 KDE 模拟输入");
        device_ = std::move(*made);
    }
    return std::unique_ptr<KeySynth>(std::make_unique<FakeInputSynth>(device_));
}

// Returns the first desktop file that grants the interface to the program, with the user's own
// folder searched before the system ones.
std::optional<std::filesystem::path> kwin_grant(const std::filesystem::path& program, std::string_view interface) {
    std::vector<std::filesystem::path> folders{std::filesystem::path(g_get_user_data_dir()) / "applications"};
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
        folders.push_back(std::filesystem::path(*dir) / "applications");
    }
    for (const auto& folder : folders) {
        std::error_code ec;
        // A folder that does not exist sets `ec` and gives an empty walk, so the search goes on
        // with the next one.
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder, ec)) {
            if (item.path().extension() == ".desktop" && entry_grants(item.path(), program, interface))
                return item.path();
        }
    }
    return std::nullopt;
}

}  // namespace dictova::platform::kde
