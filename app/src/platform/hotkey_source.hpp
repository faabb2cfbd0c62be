#pragma once
// The system-wide watch on the keyboard: the dictation key's presses and releases, and Esc, which
// is swallowed while a dictation session is active where the watch can keep it from applications.

#include "voxlet_core/error.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::platform {

struct KeyReport {
    enum class Kind {
        DictationDown,
        DictationUp,
        EscapeSwallowed,  // Esc went down during a session and the focused application did not get it
        EscapeDown,       // Esc went down during a session but could not be kept from the application
    };
    Kind kind;
    unsigned keycode;
    // When the key event happened, on the input system's monotonic clock.
    std::chrono::milliseconds at;
};

struct HotkeySourceOptions {
    std::string display;        // empty: the environment's
    std::string dictation_key;  // a key name of the platform; an unusable one falls back to the default
    // Read at each Esc press: true while a dictation session is active.
    std::shared_ptr<std::atomic<bool>> session_active;
    // Readable whenever `session_active` may have changed or the watch should stop; the source reads it empty.
    int wake_fd = -1;
    std::function<bool()> stopping;
    // Set while Esc is being kept from applications (observed by tests).
    std::atomic<bool>* escape_held = nullptr;
};

class HotkeySource {
public:
    virtual ~HotkeySource() = default;
    // What the watch is, for the log: "输入设备键盘监听".
    virtual std::string_view name() const = 0;
    // Which keys are watched, e.g. "Control_R(105) / Esc(9)".
    virtual std::string watched_keys() const = 0;
    // Reports key events until `stopping` says so (success) or the connection is lost (error).
    virtual voxlet_core::Result<void> run(const std::function<void(const KeyReport&)>& on_key) = 0;
};

class HotkeySourceFactory {
public:
    virtual ~HotkeySourceFactory() = default;
    // The watch it opens, for messages from before one runs.
    virtual std::string_view name() const = 0;
    // What the user can check when the watch cannot be opened, one clause.
    virtual std::string_view remedy() const = 0;
    // Connects and starts watching. A failure's message names the set-up stage that failed.
    virtual voxlet_core::Result<std::unique_ptr<HotkeySource>> open(const HotkeySourceOptions& options) = 0;
    // Whether the keyboard watch can work here at all (a reachable display with the input extension).
    virtual bool usable() = 0;
};

// What a look over the input devices found, for the opt-in watch that reads keyboards directly
// (DICTOVA_INPUT_DEVICES=1).
struct InputDeviceSurvey {
    bool wanted = false;                   // the user asked for it
    std::string folder{};                  // where the devices are looked for (/dev/input)
    std::vector<std::string> keyboards{};  // the keyboards that could be opened, by name
    int refused = 0;                       // event devices that could not be opened for lack of permission
};

}  // namespace dictova::platform
