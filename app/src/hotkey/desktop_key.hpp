#pragma once
// The dictation key bound by the desktop itself, where it lets a running program bind keys (sway,
// KDE, GNOME): the key then runs `dictova --toggle`, so it works over native Wayland windows too.
// Only with the user's consent, which the settings keep. The key is bound again at each start and
// let go at exit: most bindings end with the desktop session anyway, but GNOME keeps its custom
// shortcuts as settings.

#include "config/config.hpp"
#include "platform/shortcuts.hpp"
#include "voxlet_core/error.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dictova::hotkey {

struct DesktopKeyStatus {
    bool available = false;  // this desktop takes bindings from programs
    std::string facility;    // how, for messages ("sway IPC")
    std::string key;         // the desktop's name of the dictation key
    bool wanted = false;     // the user asked for the binding
    bool bound = false;      // the binding is in place now
    bool hold = false;       // the desktop reports the key's release too: holding it records until then

    bool operator==(const DesktopKeyStatus&) const = default;
};

// The key name the desktop binding uses: DICTOVA_HOTKEY, else the right Ctrl key.
std::string dictation_key_name();
// The key to bind where the desktop binds no modifier on its own: the key itself, or F9.
std::string bindable_key(std::string key, bool lone_modifier_ok);

class DesktopKey {
public:
    DesktopKey(platform::DesktopShortcuts& shortcuts, const config::Settings& settings, std::string program,
               std::string key = dictation_key_name());

    // What the key does where the desktop tells this program itself (KDE): set before restore().
    // `tap` where only presses are reported; `down` and `up` where releases are too.
    void on_press(std::function<void()> tap, std::function<void()> down, std::function<void()> up) {
        tap_ = std::move(tap);
        down_ = std::move(down);
        up_ = std::move(up);
    }

    // At start: binds the key when the user asked for it earlier, else removes a saved binding a
    // killed run left behind. Failures are logged.
    void restore();
    // The settings page's switch: binds or unbinds, then keeps the choice. The choice is kept only
    // when the desktop did what was asked.
    voxlet_core::Result<DesktopKeyStatus> set_wanted(bool wanted);
    // At exit: lets the key go (a binding left behind would run a program that is not there),
    // keeping the user's choice for the next start.
    void release();
    DesktopKeyStatus status() const;
    const std::string& program() const { return program_; }

    // True while the desktop runs the key: the keyboard's own watch must then leave it alone, or
    // one tap would count twice where both see it (an XWayland window in focus).
    std::shared_ptr<const std::atomic<bool>> bound_flag() const { return bound_; }

private:
    platform::Shortcut shortcut() const;
    voxlet_core::Result<void> apply(bool bind);  // with mu_ held

    platform::DesktopShortcuts& shortcuts_;
    const config::Settings& settings_;
    std::string program_;
    std::string key_;
    std::function<void()> tap_;
    std::function<void()> down_;
    std::function<void()> up_;
    mutable std::mutex mu_;
    std::shared_ptr<std::atomic<bool>> bound_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dictova::hotkey
