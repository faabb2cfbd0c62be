#pragma once
// What one keyboard's input events mean for the dictation: presses and releases of the dictation
// key, and Esc pressed during a session. No device here, so recorded events can be fed to it.

#include "platform/hotkey_source.hpp"

#include <linux/input.h>

#include <chrono>
#include <functional>
#include <optional>

namespace dictova::platform::evdev {

// Linux input codes (KEY_*), which are the XKB key codes less 8.
struct KeyCodes {
    unsigned dictation = KEY_RIGHTCTRL;
    unsigned escape = KEY_ESC;
};

// When an input event happened, in milliseconds of its own clock.
std::chrono::milliseconds event_time(const input_event& ev);

class KeyEvents {
public:
    // `key_down` tells whether a key is down right now; it is asked only after the kernel dropped
    // events. Without it a key is taken as up then.
    explicit KeyEvents(KeyCodes codes, std::function<bool(unsigned code)> key_down = {})
        : codes_(codes), key_down_(std::move(key_down)) {}

    // The report `ev` makes, if any; `session_active` is read for Esc only.
    std::optional<KeyReport> feed(const input_event& ev, bool session_active);
    // The keyboard is gone: a release for the dictation key if it was down, so that the next
    // press on another keyboard is a press again.
    std::optional<KeyReport> gone(std::chrono::milliseconds at);

private:
    KeyCodes codes_;
    std::function<bool(unsigned)> key_down_;
    bool down_ = false;
    bool dropping_ = false;  // from SYN_DROPPED to the next SYN_REPORT
};

}  // namespace dictova::platform::evdev
