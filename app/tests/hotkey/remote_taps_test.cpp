// Taps from outside the keyboard (`dictova --toggle`, desktop shortcuts) are debounced as the
// keyboard's are: a held key bound to `dictova --toggle` repeats as separate runs.

#include "support/log_capture.hpp"

#include "hotkey/hotkey.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dictova::hotkey {
namespace {

class NoKeyboard final : public KeyWatch {
public:
    bool usable() override { return false; }
    voxlet_core::Result<void> spawn(voxlet_core::Sender<HotkeyEvent>, SessionFlag) override {
        return voxlet_core::ok();
    }
};

int drain(voxlet_core::Receiver<HotkeyEvent>& rx) {
    int n = 0;
    while (rx.try_recv()) ++n;
    return n;
}

TEST(RemoteTaps, RepeatsWithinTheDebounceAreDropped) {
    dictova::test_support::LogCapture log(false);
    NoKeyboard keyboard;
    RemoteTaps taps(keyboard);
    EXPECT_FALSE(taps.toggle()) << "nothing to tap before the dictation core has started";
    auto [tx, rx] = voxlet_core::channel<HotkeyEvent>(64);
    ASSERT_TRUE(taps.spawn(tx, std::make_shared<std::atomic<bool>>(false)));

    // A held key's repeats, each a run of `dictova --toggle`.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(taps.toggle());
    EXPECT_EQ(drain(rx), 1);
    std::this_thread::sleep_for(kDebounce + std::chrono::milliseconds(20));
    EXPECT_TRUE(taps.toggle("desktop shortcut"));
    EXPECT_EQ(drain(rx), 1);
}

// Both edges from the desktop's binding (sway, Plasma): the same hold/tap decision as the keyboard's
// own watch. A press held past the threshold ends the recording at its release; a short press
// toggles; a press whose release never came (sway reports none after a chord) still counts.
TEST(RemoteTaps, EdgesFromTheDesktopTellAHoldFromATap) {
    dictova::test_support::LogCapture log(false);
    NoKeyboard keyboard;
    static constexpr auto kThreshold = std::chrono::milliseconds(150);
    RemoteTaps taps(keyboard, [] { return kThreshold; });
    EXPECT_FALSE(taps.key_down()) << "nothing to report before the dictation core has started";
    auto [tx, rx] = voxlet_core::channel<HotkeyEvent>(64);
    auto active = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(taps.spawn(tx, active));
    using ms = std::chrono::milliseconds;
    const ms apart = kDebounce + ms(20);
    const ms held = std::max(kThreshold, kDebounce) + ms(30);
    // Each edge after `wait`, with a dictation under way or not; the taps it reports.
    struct Step {
        const char* what;
        ms wait;
        bool down;
        bool recording;
        int taps;
    };
    const Step steps[] = {
        {"hold: the press starts", ms(0), true, false, 1},
        {"hold: the release after the threshold ends", held, false, true, 1},
        {"tap: the press starts", apart, true, false, 1},
        {"tap: a quick release does nothing", ms(0), false, true, 0},
        {"tap: the next press ends", apart, true, true, 1},
        {"tap: the press that ended a dictation is no hold", held, false, true, 0},
        {"no release reported: the press starts", apart, true, false, 1},
        {"no release reported: the next press still ends", apart, true, true, 1},
        {"no release reported: its release does nothing", ms(0), false, false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::this_thread::sleep_for(step.wait);
        active->store(step.recording);
        EXPECT_TRUE(step.down ? taps.key_down() : taps.key_up());
        EXPECT_EQ(drain(rx), step.taps);
    }
}

// Plasma runs a held key's shortcut again at each auto-repeat: those presses are no new taps, and
// the release after the threshold still ends the recording.
TEST(RemoteTaps, RepeatedPressesOfAHeldKeyAreNoTaps) {
    dictova::test_support::LogCapture log(false);
    NoKeyboard keyboard;
    static constexpr auto kThreshold = std::chrono::milliseconds(150);
    RemoteTaps taps(keyboard, [] { return kThreshold; });
    auto [tx, rx] = voxlet_core::channel<HotkeyEvent>(64);
    auto active = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(taps.spawn(tx, active));
    using ms = std::chrono::milliseconds;
    const ms repeat = kDebounce + ms(20);
    ASSERT_TRUE(taps.key_down("plasma", true));
    EXPECT_EQ(drain(rx), 1) << "the press starts";
    active->store(true);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(repeat);
        ASSERT_TRUE(taps.key_down("plasma", true));
        EXPECT_EQ(drain(rx), 0) << "repeat " << i << " was taken as a tap";
    }
    ASSERT_TRUE(taps.key_up("plasma"));
    EXPECT_EQ(drain(rx), 1) << "the release after the threshold did not end the recording";
    EXPECT_THAT(log.out(), testing::Contains(testing::HasSubstr("按住超过 150 ms 后松开")));
    active->store(false);
    std::this_thread::sleep_for(repeat);
    ASSERT_TRUE(taps.key_down("plasma", true));
    EXPECT_EQ(drain(rx), 1) << "the next press after the release starts again";
}

// A desktop that binds keys for a moment (sway, Plasma), recording what it was asked.
class Recorder final : public platform::DesktopShortcuts {
public:
    bool available() override { return true; }
    std::string_view name() const override { return "recorder"; }
    voxlet_core::Result<void> bind(const platform::Shortcut& s) override { return note("bind " + s.key); }
    voxlet_core::Result<void> unbind(const platform::Shortcut& s) override { return note("unbind " + s.key); }
    std::vector<std::string> calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

private:
    voxlet_core::Result<void> note(std::string call) {
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(call));
        return voxlet_core::ok();
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Quitting (or restarting into an update) during a dictation lets Esc go: the desktop would
// otherwise keep it from every window after Dictova is gone. Nothing binds it again after that.
TEST(EscapeBinding, ReleasedOnTheWayOutDuringADictation) {
    // Outlive the test: the binding thread is never joined.
    static Recorder desktop;
    static NoKeyboard keyboard;
    static RemoteTaps taps(keyboard);
    static EscapeBinding escape(taps, desktop, "/opt/dictova/dictova");
    auto [tx, rx] = voxlet_core::channel<HotkeyEvent>(4);
    auto active = std::make_shared<std::atomic<bool>>(true);
    ASSERT_TRUE(escape.spawn(tx, active));
    ASSERT_TRUE(wait_for([] { return desktop.calls().size() == 2; }));  // the leftover's unbind, then the bind
    EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"unbind Escape", "bind Escape"}));

    escape.release();
    EXPECT_EQ(desktop.calls().back(), "unbind Escape");
    active->store(false);
    active->notify_all();
    active->store(true);
    active->notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(desktop.calls().size(), 3u) << "bound again after the release";
}

}  // namespace
}  // namespace dictova::hotkey

namespace dictova::hotkey {
namespace {

// The dictation key's presses and releases as the watch sees them, against a session that starts
// and stops as the orchestrator would on each FnTap (and ends on Esc).
TEST(HoldToTalk, ATapTogglesAHoldRecordsUntilReleaseEscEndsBoth) {
    using Outcome = TapState::Outcome;
    enum Move { Down, Up, Esc };
    struct Step {
        Move move;
        long at;
        Outcome expected;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"a tap starts, the next tap stops",
         {{Down, 0, Outcome::Tap}, {Up, 100, Outcome::None}, {Down, 1000, Outcome::Tap}, {Up, 1100, Outcome::None}}},
        {"a hold records until the release", {{Down, 0, Outcome::Tap}, {Up, 900, Outcome::HoldReleased}}},
        {"held exactly the threshold", {{Down, 0, Outcome::Tap}, {Up, 400, Outcome::HoldReleased}}},
        {"held just short of it", {{Down, 0, Outcome::Tap}, {Up, 399, Outcome::None}}},
        {"repeats while held keep the hold",
         {{Down, 0, Outcome::Tap}, {Down, 500, Outcome::None}, {Down, 533, Outcome::None}, {Up, 900, Outcome::HoldReleased}}},
        {"the press that stops a recording is no hold, however long",
         {{Down, 0, Outcome::Tap}, {Up, 100, Outcome::None}, {Down, 2000, Outcome::Tap}, {Up, 3000, Outcome::None}}},
        {"Esc during the hold: its release does nothing",
         {{Down, 0, Outcome::Tap}, {Esc, 300, Outcome::None}, {Up, 900, Outcome::None}}},
        {"a press lost to the debounce is no hold of the recording it follows",
         {{Down, 0, Outcome::Tap}, {Up, 50, Outcome::None}, {Down, 150, Outcome::None}, {Up, 900, Outcome::None}}},
        {"a release without its press", {{Up, 500, Outcome::None}, {Down, 800, Outcome::Tap}, {Up, 850, Outcome::None}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TapState tap;
        bool active = false;
        for (const auto& step : row.steps) {
            SCOPED_TRACE(step.at);
            if (step.move == Esc) {
                active = false;
                continue;
            }
            const platform::KeyReport report{
                step.move == Down ? platform::KeyReport::Kind::DictationDown : platform::KeyReport::Kind::DictationUp,
                105, std::chrono::milliseconds(step.at)};
            const auto outcome = tap.on_key(report, active, kDefaultHoldThreshold);
            EXPECT_EQ(outcome, step.expected);
            if (outcome == Outcome::Tap) active = !active;
            if (outcome == Outcome::HoldReleased) active = false;
        }
    }
}

}  // namespace
}  // namespace dictova::hotkey
