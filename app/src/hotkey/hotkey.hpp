#pragma once
// The global hotkey: a tap on the dictation key starts and stops recording, a hold records until
// the key is let go; Esc cancels a session and is kept from the focused application while one is
// active.

#include "platform/hotkey_source.hpp"
#include "platform/shortcuts.hpp"
#include "voxlet_core/channel.hpp"
#include "voxlet_core/error.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dictova::hotkey {

enum class HotkeyEvent {
    FnTap,   // the dictation key went down (accepted press edge)
    EscTap,  // Esc went down while a session was active
};

// The session-active flag, owned by the orchestrator. Its writer stores the new value and then
// calls notify_all(), which wakes the hotkey thread so it can take or release Esc at once.
using SessionFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kDebounce{200};
// A press that started a dictation and lasts this long is a hold: its release ends the recording.
inline constexpr std::chrono::milliseconds kDefaultHoldThreshold{400};

// The callback state of one watch: the dictation key's press edge, its debounce, and a hold.
struct TapState {
    std::optional<std::chrono::milliseconds> last_fn_tap;  // none yet: the first press is accepted
    bool fn_pressed = false;
    // When the accepted press that started a dictation went down, while the key stays down.
    std::optional<std::chrono::milliseconds> hold_from{};

    // True when `report` of the dictation key is an accepted press edge.
    bool accept(const platform::KeyReport& report);

    enum class Outcome {
        None,
        Tap,           // an accepted press: toggles as always
        HoldReleased,  // the key held since it started the dictation went up: ends the recording
    };
    // `session_active`: a dictation is under way as the key moves (read before a press is reported).
    Outcome on_key(const platform::KeyReport& report, bool session_active, std::chrono::milliseconds hold_threshold);
};

// Seconds before set-up attempt `attempt` + 1: 1, 2, 4, 8, 16, then 30.
std::chrono::seconds retry_delay(unsigned attempt);
// Failed attempts that are logged: the first three and every tenth.
bool failure_logged(unsigned attempt);

// A running hotkey thread, for callers that must stop it again (tests).
class Watch {
public:
    struct Options {
        std::string display;                         // empty: $DISPLAY
        std::chrono::milliseconds retry_unit{1000};  // one "second" of the retry delays
        // While true, the dictation key is the desktop's (DesktopKey): its taps are not reported.
        std::shared_ptr<const std::atomic<bool>> key_elsewhere{};
        // Asked at each release of the key; none: kDefaultHoldThreshold.
        std::function<std::chrono::milliseconds()> hold_threshold{};
    };
    // `sources` must outlive the thread.
    static voxlet_core::Result<std::shared_ptr<Watch>> start(platform::HotkeySourceFactory& sources,
                                                             voxlet_core::Sender<HotkeyEvent> events,
                                                             SessionFlag session_active, Options options);
    // Ends the thread and waits for it.
    void stop();
    // True while Esc is being kept from applications.
    bool escape_held() const;

    struct State;

private:
    explicit Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The keyboard watch as the dictation core starts it.
class KeyWatch {
public:
    virtual ~KeyWatch() = default;
    // Whether the keyboard watch can work here (a reachable display with the input extension).
    virtual bool usable() = 0;
    // Starts the "hotkey-tap" thread, which sets up the keyboard watch (retrying forever) and
    // reports into `events`. Fails only when the thread cannot be started.
    virtual voxlet_core::Result<void> spawn(voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active) = 0;
};

// The desktop's keyboard watch, over the platform's key sources.
class Tap final : public KeyWatch {
public:
    explicit Tap(platform::HotkeySourceFactory& sources,
                 std::shared_ptr<const std::atomic<bool>> key_elsewhere = nullptr,
                 std::function<std::chrono::milliseconds()> hold_threshold = {})
        : sources_(sources), key_elsewhere_(std::move(key_elsewhere)), hold_threshold_(std::move(hold_threshold)) {}
    bool usable() override;
    voxlet_core::Result<void> spawn(voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active) override;

private:
    platform::HotkeySourceFactory& sources_;
    std::shared_ptr<const std::atomic<bool>> key_elsewhere_;
    std::function<std::chrono::milliseconds()> hold_threshold_;
};

// Taps that come from outside the keyboard (`dictova --toggle` and `--cancel`, which any desktop's
// shortcut settings can run), added to the keyboard's own into the same event channel.
class RemoteTaps final : public KeyWatch {
public:
    explicit RemoteTaps(KeyWatch& keyboard, std::function<std::chrono::milliseconds()> hold_threshold = {})
        : keyboard_(keyboard), hold_threshold_(std::move(hold_threshold)) {}
    bool usable() override { return keyboard_.usable(); }
    voxlet_core::Result<void> spawn(voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active) override;

    // A tap on the dictation key, from `from` (for the log). False before the dictation core has
    // started. Taps within kDebounce of the last one are dropped, as the keyboard's are: a held
    // key's repeats reach `dictova --toggle` as separate runs.
    bool toggle(std::string_view from = "dictova --toggle");
    // Esc: cancels while a dictation is active, like the key; false otherwise.
    bool cancel(std::string_view from = "dictova --cancel");
    // The dictation key went down or up, where the desktop reports both (`dictova --key-down` and
    // `--key-up`): a tap toggles, a hold records until the release, as on the keyboard's own watch.
    // `repeats`: the desktop reports the press again while the key is held (its auto-repeat), so a
    // press while down is a repeat; otherwise it means a release that was never reported.
    // False before the dictation core has started.
    bool key_down(std::string_view from = "dictova --key-down", bool repeats = false);
    bool key_up(std::string_view from = "dictova --key-up");

private:
    bool key_edge(platform::KeyReport::Kind kind, std::string_view from, bool repeats = false);

    KeyWatch& keyboard_;
    std::function<std::chrono::milliseconds()> hold_threshold_;
    std::mutex mutex_;
    voxlet_core::Sender<HotkeyEvent> events_;
    SessionFlag session_active_;
    std::optional<std::chrono::steady_clock::time_point> last_toggle_;
    TapState edges_;
};

// Where the desktop binds keys for programs for a moment (sway, KDE): Esc runs `PROGRAM --cancel`
// while a dictation is active, so the desktop keeps it from the focused application then and leaves
// it alone otherwise. The keyboard's own watch runs as before.
class EscapeBinding final : public KeyWatch {
public:
    EscapeBinding(RemoteTaps& keyboard, platform::DesktopShortcuts& shortcuts, std::string program)
        : keyboard_(keyboard), shortcuts_(shortcuts), program_(std::move(program)) {}
    bool usable() override { return keyboard_.usable(); }
    voxlet_core::Result<void> spawn(voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active) override;
    // Lets Esc go if it is bound now, and binds it no more: on every way out of the program (a quit
    // during a dictation, an update's restart), or the desktop would keep swallowing Esc.
    void release();

    struct Binding;

private:
    RemoteTaps& keyboard_;
    platform::DesktopShortcuts& shortcuts_;
    std::string program_;
    std::shared_ptr<Binding> binding_;
};

// A run killed during a dictation leaves Esc bound to `PROGRAM --cancel`; the first Esc then finds
// no Dictova to cancel and lets the key go here. True when a binding was let go.
bool release_left_escape(platform::DesktopShortcuts& shortcuts, std::string program);

}  // namespace dictova::hotkey
