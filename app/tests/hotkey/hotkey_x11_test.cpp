// The hotkey thread against a real X server: key presses by exact key code through XTest, a real
// window that must (or must not) receive Esc.

#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "hotkey/hotkey.hpp"
#include "platform/x11/hotkey_source.hpp"
#include "support/x11_harness.hpp"

#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace dictova::hotkey {
namespace {

using namespace dictova::test_support;
using voxlet_core::Receiver;

platform::x11::XInputHotkeySourceFactory g_sources;

// Xvfb's default keyboard map (evdev, us).
constexpr unsigned kControlR = 105;
constexpr unsigned kEscape = 9;

struct Running {
    LogCapture log;
    SessionFlag flag = std::make_shared<std::atomic<bool>>(false);
    Receiver<HotkeyEvent> events;
    std::shared_ptr<Watch> watch;

    explicit Running(Watch::Options options = {}) {
        auto [tx, rx] = voxlet_core::unbounded_channel<HotkeyEvent>();
        events = std::move(rx);
        auto w = Watch::start(g_sources, std::move(tx), flag, std::move(options));
        if (!w) throw std::runtime_error(w.error().chain());
        watch = *w;
    }
    ~Running() { watch->stop(); }

    void set_active(bool on) {
        flag->store(on);
        flag->notify_all();
    }
};

TEST(HotkeyX11, DictationKeyPressEdgesAreDebounced) {
    Running hk;
    ASSERT_TRUE(hk.log.wait_for("X11 键盘监听已启动,监听 Control_R(105) / Esc(9)"));
    XClient x;
    KeyWindow window;  // sees the presses too, with the server's time stamps
    ASSERT_TRUE(x.focus(window.id()));

    // Taps at 0, 150 and 250 ms. A loaded machine may stretch the gaps; a round whose server time
    // stamps miss the intended spacing is played again.
    bool played = false;
    for (int round = 0; round < 5 && !played; ++round) {
        SCOPED_TRACE(round);
        while (hk.events.try_recv()) {}
        const auto start = std::chrono::steady_clock::now();
        x.tap(kControlR);
        std::this_thread::sleep_until(start + 150ms);
        x.tap(kControlR);
        std::this_thread::sleep_until(start + 250ms);
        x.tap(kControlR);

        std::vector<Time> presses;
        while (presses.size() < 3) {
            auto ev = window.next_key();
            ASSERT_TRUE(ev) << "the test window did not receive the presses";
            if (ev->type == KeyPress && ev->keycode == kControlR) presses.push_back(ev->time);
        }
        const auto second = presses[1] - presses[0], third = presses[2] - presses[0];
        if (second >= 200 || third < 200) {
            std::this_thread::sleep_for(400ms);
            continue;
        }
        played = true;
        EXPECT_TRUE(hk.events.recv_for(kPatience)) << "the first press was not reported";
        EXPECT_TRUE(hk.events.recv_for(kPatience)) << "the press 250 ms after the first was not reported";
        EXPECT_FALSE(hk.events.recv_for(500ms)) << "a press 150 ms after the first was reported";
    }
    EXPECT_TRUE(played) << "no round kept its timing";
    EXPECT_TRUE(hk.log.wait_for("[hotkey] FnTap (keycode=105, RawKeyPress 按下沿)"));
}

// Press, hold, release through XTest (as xdotool keydown/keyup send them), with the session flag
// moved as the orchestrator moves it: a tap toggles, a hold ends at its release, Esc ends both.
TEST(HotkeyX11, HoldingTheKeyRecordsUntilItIsLetGoATapToggles) {
    Watch::Options options;
    options.hold_threshold = [] { return 600ms; };
    Running hk(std::move(options));
    ASSERT_TRUE(hk.log.wait_for("X11 键盘监听已启动"));
    XClient x;
    KeyWindow window;
    ASSERT_TRUE(x.focus(window.id()));
    auto fn_tap = [&](const char* what) {
        auto ev = hk.events.recv_for(kPatience);
        ASSERT_TRUE(ev) << what;
        EXPECT_EQ(*ev, HotkeyEvent::FnTap) << what;
    };

    // A tap starts and its release does nothing; a second tap stops.
    x.tap(kControlR);
    fn_tap("the tap that starts");
    hk.set_active(true);
    EXPECT_FALSE(hk.events.recv_for(300ms)) << "the release of a tap was reported";
    x.tap(kControlR);
    fn_tap("the tap that stops");
    hk.set_active(false);
    EXPECT_FALSE(hk.events.recv_for(300ms));

    // A hold: the press starts, the release after the threshold stops.
    x.key(kControlR, true);
    fn_tap("the press of a hold");
    hk.set_active(true);
    std::this_thread::sleep_for(1000ms);
    x.key(kControlR, false);
    fn_tap("the release of a hold");
    EXPECT_TRUE(hk.log.wait_for("[hotkey] FnTap (keycode=105, 按住超过 600 ms 后松开,结束录音)"));
    hk.set_active(false);
    std::this_thread::sleep_for(300ms);

    // Esc during a hold cancels; the release that follows does nothing.
    x.key(kControlR, true);
    fn_tap("the press of a hold cancelled");
    hk.set_active(true);
    ASSERT_TRUE(wait_until([&] { return hk.watch->escape_held(); }));
    x.tap(kEscape);
    auto esc = hk.events.recv_for(kPatience);
    ASSERT_TRUE(esc);
    EXPECT_EQ(*esc, HotkeyEvent::EscTap);
    hk.set_active(false);
    std::this_thread::sleep_for(800ms);
    x.key(kControlR, false);
    EXPECT_FALSE(hk.events.recv_for(500ms)) << "the release after Esc was reported";
}

TEST(HotkeyX11, EscapeIsSwallowedOnlyDuringASession) {
    Running hk;
    ASSERT_TRUE(hk.log.wait_for("X11 键盘监听已启动"));
    XClient x;
    KeyWindow window;
    ASSERT_TRUE(x.focus(window.id()));

    auto expect_key = [&](int type, const char* what) {
        auto ev = window.next_key();
        ASSERT_TRUE(ev) << what;
        EXPECT_EQ(ev->type, type) << what;
        EXPECT_EQ(ev->keycode, kEscape) << what;
    };

    // Idle: the application gets Esc and nothing is reported.
    x.tap(kEscape);
    expect_key(KeyPress, "Esc while idle must reach the window");
    expect_key(KeyRelease, "Esc's release while idle must reach the window");
    EXPECT_FALSE(hk.events.recv_for(300ms));

    // Active: the key-down is swallowed and reported; the key-up still reaches the window.
    hk.set_active(true);
    ASSERT_TRUE(wait_until([&] { return hk.watch->escape_held(); })) << "Esc was not grabbed for the session";
    x.tap(kEscape);
    auto ev = hk.events.recv_for(kPatience);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, HotkeyEvent::EscTap);
    expect_key(KeyRelease, "only Esc's release may reach the window during a session");
    EXPECT_TRUE(hk.log.wait_for("[hotkey] EscTap (keycode=9) 已吞掉,不放行给前台 App"));

    // Idle again: Esc is the application's once more.
    hk.set_active(false);
    ASSERT_TRUE(wait_until([&] { return !hk.watch->escape_held(); })) << "Esc was not released after the session";
    x.tap(kEscape);
    expect_key(KeyPress, "Esc after the session must reach the window");
    expect_key(KeyRelease, "Esc's release after the session must reach the window");
    EXPECT_FALSE(hk.events.recv_for(300ms));
}

// Where the desktop runs the dictation key (a binding through its IPC), an XWayland window in focus
// would let the keyboard watch see the same tap: it must then stay silent, and only then.
TEST(HotkeyX11, TheDesktopsOwnBindingKeepsTheWatchFromCountingTheKeyTwice) {
    auto elsewhere = std::make_shared<std::atomic<bool>>(true);
    Watch::Options options;
    options.key_elsewhere = elsewhere;
    Running hk(std::move(options));
    ASSERT_TRUE(hk.log.wait_for("X11 键盘监听已启动"));
    XClient x;
    KeyWindow window;
    ASSERT_TRUE(x.focus(window.id()));

    x.tap(kControlR);
    EXPECT_FALSE(hk.events.recv_for(500ms)) << "a tap the desktop handles was reported as well";
    hk.set_active(true);
    ASSERT_TRUE(wait_until([&] { return hk.watch->escape_held(); }));
    x.tap(kEscape);
    auto esc = hk.events.recv_for(kPatience);
    ASSERT_TRUE(esc) << "Esc is still the watch's own";
    EXPECT_EQ(*esc, HotkeyEvent::EscTap);
    hk.set_active(false);

    elsewhere->store(false);
    std::this_thread::sleep_for(kDebounce);
    x.tap(kControlR);
    auto tap = hk.events.recv_for(kPatience);
    ASSERT_TRUE(tap) << "the key was not reported once the desktop let it go";
    EXPECT_EQ(*tap, HotkeyEvent::FnTap);
}

TEST(HotkeyX11, DictovaHotkeyNamesTheDictationKey) {
    struct Row {
        const char* name;
        unsigned keycode;
        const char* log;
    };
    const Row rows[] = {
        {"Pause", 127, "[hotkey] X11 键盘监听已启动,监听 Pause(127) / Esc(9)"},
        {"NoSuchKey", kControlR,
         "[hotkey] DICTOVA_HOTKEY=\"NoSuchKey\" 不是有效的按键名(X11 keysym),改用默认的 Control_R"},
        {"Thai_kokai", kControlR,
         "[hotkey] DICTOVA_HOTKEY=\"Thai_kokai\" 在当前键盘布局中没有对应的按键,改用默认的 Control_R"},
    };
    struct Unset {
        ~Unset() { unsetenv("DICTOVA_HOTKEY"); }
    } unset;
    XClient x;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setenv("DICTOVA_HOTKEY", row.name, 1);
        Running hk;
        ASSERT_TRUE(hk.log.wait_for(row.log));
        ASSERT_TRUE(hk.log.wait_for("X11 键盘监听已启动"));
        x.tap(row.keycode);
        auto ev = hk.events.recv_for(kPatience);
        ASSERT_TRUE(ev);
        EXPECT_EQ(*ev, HotkeyEvent::FnTap);
    }
}

TEST(HotkeyX11, AccessibilityMeansAUsableDisplay) {
    EXPECT_TRUE(Tap(g_sources).usable());
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    EXPECT_FALSE(Tap(g_sources).usable());
    setenv("DISPLAY", display.c_str(), 1);
}

// A display number nobody uses now.
std::string unused_display() {
    std::mt19937 rng(std::random_device{}());
    for (;;) {
        const int n = std::uniform_int_distribution(200, 999)(rng);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            return ":" + std::to_string(n);
        }
    }
}

TEST(HotkeyX11, SetUpIsRetriedUntilTheServerAppears) {
    const std::string display = unused_display();
    Running hk(Watch::Options{display, 20ms});  // one "second" of the retry delays is 20 ms here

    ASSERT_TRUE(hk.log.wait_for("(第 3 次,环节:XOpenDisplay"));
    Child server({"Xvfb", display, "-nolisten", "tcp", "-noreset"});
    ASSERT_TRUE(hk.log.wait_for("次尝试建立 X11 键盘监听成功,热键功能恢复"));
    ASSERT_TRUE(hk.log.wait_for("X11 键盘监听已启动"));

    // The first three failures and every tenth are logged, with the delays 1, 2, 4 s.
    std::set<int> logged;
    for (const auto& line : hk.log.lines()) {
        int attempt = 0;
        if (std::sscanf(line.c_str(), "[hotkey] 建立 X11 键盘监听失败(第 %d 次", &attempt) == 1) logged.insert(attempt);
    }
    for (int a : logged) EXPECT_TRUE(a <= 3 || a % 10 == 0) << "attempt " << a << " was logged";
    EXPECT_EQ(hk.log.count("(第 1 次,环节:XOpenDisplay(通常是 X 服务器尚未就绪或 DISPLAY 未设置))。1s 后自动重试"), 1u);
    EXPECT_EQ(hk.log.count("(第 2 次,环节:XOpenDisplay(通常是 X 服务器尚未就绪或 DISPLAY 未设置))。2s 后自动重试"), 1u);
    EXPECT_EQ(hk.log.count("(第 3 次,环节:XOpenDisplay(通常是 X 服务器尚未就绪或 DISPLAY 未设置))。4s 后自动重试"), 1u);

    // And the recovered watch works.
    XClient x(display);
    x.tap(kControlR);
    auto ev = hk.events.recv_for(kPatience);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, HotkeyEvent::FnTap);
}

}  // namespace
}  // namespace dictova::hotkey
