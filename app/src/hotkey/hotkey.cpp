/*
 * Turns presses of the dictation key and Esc into FnTap and EscTap events on one channel. Watch
 * runs the platform's key source on a detached thread and opens it again when it ends, while
 * TapState decides which press or release counts. A second thread turns changes of the session
 * flag into writes on wake_fd, which the key source is given. RemoteTaps feeds the same channel
 * from calls made outside the keyboard, and EscapeBinding wraps it to have the desktop bind Esc
 * while the flag is true. spawn() has to come before the remote calls, since it stores the channel
 * and the flag they use.
 */
#include "hotkey/hotkey.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace dictova::hotkey {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;
using Kind = platform::KeyReport::Kind;

bool TapState::accept(const platform::KeyReport& report) {
    const bool now_down = report.kind == Kind::DictationDown;
    // Recorded before the checks, so a press refused by the debounce still counts as down and its
    // repeats are not taken for new presses.
    const bool was_down = std::exchange(fn_pressed, now_down);
    // A release, or a repeat while the key stays down.
    if (!now_down || was_down) return false;
    // Measured from the last accepted press; a refused one does not move the window. With 200 ms
    // and a press accepted at 1000, one at 1150 is refused and one at 1200 passes.
    if (last_fn_tap && report.at - *last_fn_tap < kDebounce) return false;
    last_fn_tap = report.at;
    return true;
}

// Adds holds to the press edge. With a 400 ms threshold, a press at 1000 while no dictation runs
// is a Tap and sets hold_from. If the dictation is active at the release, letting go at 1450 gives
// HoldReleased, while letting go at 1300 gives None and recording goes on until the next tap.
TapState::Outcome TapState::on_key(const platform::KeyReport& report, bool session_active,
                                   std::chrono::milliseconds hold_threshold) {
    // Read first, because accept() overwrites fn_pressed.
    const bool was_down = fn_pressed;
    if (report.kind == Kind::DictationUp) {
        fn_pressed = false;
        const auto from = std::exchange(hold_from, std::nullopt);
        if (was_down && from && session_active && report.at - *from >= hold_threshold) return Outcome::HoldReleased;
        return Outcome::None;
    }
    if (!accept(report)) {
        // A new press swallowed by the debounce is no hold of the dictation it follows.
        if (!was_down) hold_from.reset();
        return Outcome::None;
    }
    // A press made during a dictation is the one that stops it, so it leaves no hold and its
    // release gives None.
    hold_from = session_active ? std::nullopt : std::optional(report.at);
    return Outcome::Tap;
}

std::chrono::seconds retry_delay(unsigned attempt) {
    // Capping the exponent at 5 keeps the shift in range however long the retries go on. Attempt 3
    // gives 1 << 2 = 4 s; attempt 6 gives 32, which the next line cuts to 30.
    const unsigned exponent = std::min(attempt == 0 ? 0u : attempt - 1, 5u);
    return std::chrono::seconds(std::min(1u << exponent, 30u));
}

bool failure_logged(unsigned attempt) { return attempt < 4 || attempt % 10 == 0; }

// Shared by both threads and the Watch handle. The last holder closes wake_fd, so none of them is
// left with a closed descriptor.
struct Watch::State {
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<bool> stopping{false};
    std::atomic<bool> escape_held{false};
    std::promise<void> done;
    // A shared future, so stop() can be called more than once: later calls find it ready and
    // return at once.
    std::shared_future<void> finished = done.get_future().share();

    ~State() { close(wake_fd); }
    void poke() const {
        const std::uint64_t one = 1;
        // The result can be ignored: a non-blocking write fails with a full counter, and then the
        // descriptor is readable already, so the wake-up is not lost.
        [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    }
};

namespace {

// Sleeps `d` unless the watch is stopped meanwhile; session-flag wake-ups do not cut it short.
void sleep_unless_stopped(Watch::State& st, std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!st.stopping.load()) {
        // Rounded up, so a remainder of 0.4 ms polls for 1 ms instead of counting as 0 and ending
        // the sleep early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd fd{st.wake_fd, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) > 0) {
            std::uint64_t n = 0;
            // Resets the eventfd counter; otherwise poll would return at once on every further
            // pass. A stop is not lost with it, since the loop checks stopping again.
            [[maybe_unused]] auto r = read(st.wake_fd, &n, sizeof n);
        }
    }
}

// Turns changes of the session flag into wake-ups of the hotkey thread. It blocks in the flag's
// own wait, so it costs nothing between changes.
void watch_flag(std::shared_ptr<Watch::State> st, const SessionFlag& flag) {
    voxlet_core::set_current_thread_name("hotkey-flag");
    bool seen = flag->load();
    while (!st->stopping.load()) {
        st->poke();
        // Returns at once if the flag no longer equals seen, so a change made since the load still
        // leads to a poke. stop() does not wake this wait or wait for this thread, which is why
        // the thread holds the state and the flag by shared pointers of its own.
        flag->wait(seen);
        seen = flag->load();
    }
}

void report(const platform::KeyReport& r, TapState& tap, voxlet_core::Sender<HotkeyEvent>& events,
            const SessionFlag& flag, const Watch::Options& options) {
    switch (r.kind) {
        case Kind::DictationDown:
        case Kind::DictationUp: {
            // Checked before on_key(), so keys the desktop handles leave the tap state and its
            // debounce untouched.
            if (options.key_elsewhere && options.key_elsewhere->load()) break;
            const auto threshold =
                r.kind == Kind::DictationUp && options.hold_threshold ? options.hold_threshold() : kDefaultHoldThreshold;
            // The flag is read before the event is sent, because the receiver may change it in
            // answer to that event.
            const auto outcome = tap.on_key(r, flag->load(), threshold);
            // A finished hold is sent as FnTap too: to the receiver it is the same toggle that a
            // second tap would be. An event the channel does not take is dropped, not queued
            // again.
            if (outcome == TapState::Outcome::None || events.try_send(HotkeyEvent::FnTap) != voxlet_core::TrySend::Ok)
                break;
            if (outcome == TapState::Outcome::Tap) log::out("[hotkey] FnTap (keycode={}, RawKeyPress 按下沿)", r.keycode);
            else log::out("[hotkey] FnTap (keycode={}, 按住超过 {} ms 后松开,结束录音)", r.keycode, threshold.count());
            break;
        }
        // Sent without looking at the flag, as the key has already been kept from the application.
        // EscapeDown below also reached the application, so it counts only during a session.
        case Kind::EscapeSwallowed:
            if (events.try_send(HotkeyEvent::EscTap) == voxlet_core::TrySend::Ok) {
                log::out("[hotkey] EscTap (keycode={}) 已吞掉,不放行给前台 App", r.keycode);
            }
            break;
        case Kind::EscapeDown:
            if (flag->load() && events.try_send(HotkeyEvent::EscTap) == voxlet_core::TrySend::Ok) {
                log::out("[hotkey] EscTap (keycode={}) 未能吞掉,前台 App 也会收到", r.keycode);
            }
            break;
    }
}

// Opens a key source, runs it until it ends and opens the next, until stopped. Only a failed open
// waits before the next try; a source that ran and broke off is replaced at once, with the attempt
// count back at 1.
void run_thread(platform::HotkeySourceFactory& sources, std::shared_ptr<Watch::State> st,
                voxlet_core::Sender<HotkeyEvent> events, SessionFlag flag, Watch::Options options) {
    voxlet_core::set_current_thread_name("hotkey-tap");
    platform::HotkeySourceOptions source_options;
    source_options.display = options.display;
    if (const char* key = std::getenv("DICTOVA_HOTKEY")) source_options.dictation_key = key;
    source_options.session_active = flag;
    source_options.wake_fd = st->wake_fd;
    source_options.stopping = [st] { return st->stopping.load(); };
    // A plain pointer into the state, valid because this thread holds st for as long as the source
    // exists.
    source_options.escape_held = &st->escape_held;

    unsigned attempt = 1;
    while (!st->stopping.load()) {
        auto tap = sources.open(source_options);
        if (!tap) {
            const auto delay = retry_delay(attempt);
            if (failure_logged(attempt)) {
                log::err("[hotkey] 建立 {}失败(第 {} 次,环节:{})。{}s 后自动重试;{}——恢复后无需重启,会自动生效。",
                         sources.name(), attempt, tap.error().message(), delay.count(), sources.remedy());
            }
            // The delay is counted in retry_unit: attempt 3 waits 4 units, which is 4 s by default
            // and 40 ms with a unit of 10 ms.
            sleep_unless_stopped(*st, options.retry_unit * delay.count());
            ++attempt;
            continue;
        }
        // Copied, because the name is still logged after the source is destroyed below.
        const std::string name((*tap)->name());
        if (attempt > 1) log::out("[hotkey] 第 {} 次尝试建立 {}成功,热键功能恢复", attempt, name);
        log::out("[hotkey] {}已启动,监听 {}", name, (*tap)->watched_keys());
        // Fresh for each source: a key held when the last one broke off may never have its release
        // reported, and old state would take the next press for a repeat.
        TapState state;
        auto ended = (*tap)->run(
            [&](const platform::KeyReport& r) { report(r, state, events, flag, options); });
        // Destroyed before done is set, so the source is gone by the time stop() returns.
        tap->reset();
        if (st->stopping.load()) break;
        if (!ended) log::err("[hotkey] {}中断:{:#},重新建立", name, ended.error());
        attempt = 1;
    }
    st->done.set_value();
}

}  // namespace

Result<std::shared_ptr<Watch>> Watch::start(platform::HotkeySourceFactory& sources,
                                            voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active,
                                            Options options) {
    auto st = std::make_shared<State>();
    if (st->wake_fd < 0) return Error("创建 eventfd 失败");
    // Both threads load the flag without a null check, so a missing one is replaced here.
    if (!session_active) session_active = std::make_shared<std::atomic<bool>>(false);
    try {
        // This thread gets a copy of the flag; the next line moves the original away, so the two
        // cannot be swapped.
        std::thread(watch_flag, st, session_active).detach();
        std::thread(run_thread, std::ref(sources), st, std::move(events), std::move(session_active), std::move(options))
            .detach();
    } catch (const std::system_error& e) {
        // The flag thread may be running already when the second start throws; this makes it leave
        // at its next check.
        st->stopping = true;
        return Error::format("启动 hotkey-tap 线程失败:{}", e.what());
    }
    return std::shared_ptr<Watch>(new Watch(std::move(st)));
}

// Sets the flag before the poke, so the woken thread sees it. Must not be called from the hotkey
// thread itself, which would then wait for its own end.
void Watch::stop() {
    state_->stopping = true;
    state_->poke();
    state_->finished.wait();
}

bool Watch::escape_held() const { return state_->escape_held.load(); }

bool Tap::usable() { return sources_.usable(); }

// Drops the Watch handle on return. That stops nothing: the threads are detached and hold the
// state themselves, so the watch runs on for the rest of the process.
Result<void> Tap::spawn(voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active) {
    Watch::Options options;
    options.key_elsewhere = key_elsewhere_;
    options.hold_threshold = hold_threshold_;
    auto watch = Watch::start(sources_, std::move(events), std::move(session_active), std::move(options));
    if (!watch) return std::move(watch).error();
    return voxlet_core::ok();
}

Result<void> RemoteTaps::spawn(voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active) {
    {
        // The lock covers only the two members and is let go before the keyboard's own spawn.
        // Until session_active_ is set, cancel() and the key edges return false.
        std::lock_guard lock(mutex_);
        events_ = events;
        session_active_ = session_active;
    }
    return keyboard_.spawn(std::move(events), std::move(session_active));
}

bool RemoteTaps::toggle(std::string_view from) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (last_toggle_ && now - *last_toggle_ < kDebounce) {
        log::out("[hotkey] FnTap (来自 {}) 距上次不到 {} ms,忽略", from, kDebounce.count());
        // True although nothing was sent: the caller did reach a running core, and false would
        // tell it otherwise.
        return true;
    }
    if (events_.try_send(HotkeyEvent::FnTap) != voxlet_core::TrySend::Ok) return false;
    // Set only after a delivered tap, so a failed send does not make the debounce swallow the next
    // try.
    last_toggle_ = now;
    log::out("[hotkey] FnTap (来自 {})", from);
    return true;
}

bool RemoteTaps::key_down(std::string_view from, bool repeats) { return key_edge(Kind::DictationDown, from, repeats); }
bool RemoteTaps::key_up(std::string_view from) { return key_edge(Kind::DictationUp, from); }

// Runs edges reported from outside through a TapState of its own, so the keyboard watch's state
// and the debounce of toggle() do not affect it. True means the edge was handled, even if it led
// to no event.
bool RemoteTaps::key_edge(Kind kind, std::string_view from, bool repeats) {
    std::lock_guard lock(mutex_);
    if (!session_active_) return false;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Where the desktop does not repeat the press, a second one means a release it never reported
    // (sway reports none after a chord): the new press counts.
    if (kind == Kind::DictationDown && !repeats) edges_.fn_pressed = false;
    // Asked with mutex_ held, so the callback must not call back into this object.
    const auto threshold = hold_threshold_ ? hold_threshold_() : kDefaultHoldThreshold;
    const auto outcome = edges_.on_key({.kind = kind, .keycode = 0, .at = now}, session_active_->load(), threshold);
    if (outcome == TapState::Outcome::None) return true;
    if (events_.try_send(HotkeyEvent::FnTap) != voxlet_core::TrySend::Ok) return false;
    if (outcome == TapState::Outcome::Tap) log::out("[hotkey] FnTap (来自 {})", from);
    else log::out("[hotkey] FnTap (来自 {},按住超过 {} ms 后松开,结束录音)", from, threshold.count());
    return true;
}

// Shared by the follower thread and release(). Both hold mu across the call to the desktop, so a
// bind cannot land after the release. bound is the last state the desktop confirmed, and released
// is not taken back once set.
struct EscapeBinding::Binding {
    std::mutex mu;
    platform::Shortcut escape;
    bool bound = false;
    bool released = false;
};

void EscapeBinding::release() {
    if (!binding_) return;
    std::lock_guard lk(binding_->mu);
    // Set even when Esc is not bound now, so the follower leaves at its next wake-up instead of
    // binding again. If the unbind fails, bound stays true and another call tries once more.
    binding_->released = true;
    if (!binding_->bound) return;
    if (auto done = shortcuts_.unbind(binding_->escape); !done) {
        log::err("[hotkey] 退出前解除 Esc 绑定失败:{:#}", done.error());
        return;
    }
    binding_->bound = false;
    log::out("[hotkey] Esc 绑定已解除(退出)");
}

bool RemoteTaps::cancel(std::string_view from) {
    std::lock_guard lock(mutex_);
    if (!session_active_ || !session_active_->load()) return false;
    if (events_.try_send(HotkeyEvent::EscTap) != voxlet_core::TrySend::Ok) return false;
    log::out("[hotkey] EscTap (来自 {})", from);
    return true;
}

namespace {

// Follows the session flag: binds Esc when a dictation starts, unbinds it when it ends, until released.
void follow_session(platform::DesktopShortcuts& shortcuts, std::shared_ptr<EscapeBinding::Binding> binding,
                    const SessionFlag& flag) {
    voxlet_core::set_current_thread_name("hotkey-esc-bind");
    for (;;) {
        const bool active = flag->load();
        {
            std::lock_guard lk(binding->mu);
            if (binding->released) return;
            // After a failure bound keeps its old value and nothing is retried until the flag
            // changes. If an unbind fails, the next dictation finds Esc still bound and does
            // nothing, and its end tries the unbind again.
            if (active != binding->bound) {
                auto done = active ? shortcuts.bind(binding->escape) : shortcuts.unbind(binding->escape);
                if (done) {
                    binding->bound = active;
                    log::out("[hotkey] Esc {}({})",
                             active ? "已交给桌面绑定,听写期间不会送到前台 App" : "绑定已解除", shortcuts.name());
                } else {
                    log::err("[hotkey] 通过 {} {} Esc 失败:{:#}", shortcuts.name(), active ? "绑定" : "解除绑定",
                             done.error());
                }
            }
        }
        // Compares with the value acted on above, so a flag that changed during a slow bind is
        // handled at once.
        flag->wait(active);
    }
}

}  // namespace

namespace {

// Builds the shortcut for both users, so letting go of a leftover names the same key, program and
// option as the bind did.
platform::Shortcut escape_shortcut(std::string program, std::function<void()> here) {
    return {.key = "Escape", .program = std::move(program), .option = "--cancel", .on_release = false, .here = std::move(here)};
}

}  // namespace

bool release_left_escape(platform::DesktopShortcuts& shortcuts, std::string program) {
    if (!shortcuts.binds_for_a_moment() || !shortcuts.available()) return false;
    if (auto done = shortcuts.unbind(escape_shortcut(std::move(program), {})); !done) return false;
    log::err("[hotkey] Esc 绑定已解除({}):留下它的 Dictova 已不在运行", shortcuts.name());
    return true;
}

Result<void> EscapeBinding::spawn(voxlet_core::Sender<HotkeyEvent> events, SessionFlag session_active) {
    if (session_active && shortcuts_.binds_for_a_moment() && shortcuts_.available()) {
        // The callback refers to keyboard_, which must live as long as the binding; the name is
        // copied into it.
        auto escape = escape_shortcut(program_, [&taps = keyboard_, name = std::string(shortcuts_.name())] {
            (void)taps.cancel(name);
        });
        // A run that ended during a dictation may have left Esc bound: the desktop would keep
        // swallowing it.
        (void)shortcuts_.unbind(escape);
        binding_ = std::make_shared<Binding>();
        binding_->escape = std::move(escape);
        try {
            std::thread(follow_session, std::ref(shortcuts_), binding_, session_active).detach();
        } catch (const std::system_error& e) {
            // Logged only: without the follower Esc is not bound through the desktop, but the
            // keyboard watch below still starts.
            log::err("[hotkey] 启动 hotkey-esc-bind 线程失败:{}", e.what());
        }
    }
    return keyboard_.spawn(std::move(events), std::move(session_active));
}

}  // namespace dictova::hotkey
