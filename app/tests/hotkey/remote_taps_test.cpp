// Taps from outside the keyboard (`dictova --toggle`, desktop shortcuts) are debounced as the
// keyboard's are: a held key bound to `dictova --toggle` repeats as separate runs.

#include "support/log_capture.hpp"

#include "hotkey/hotkey.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace dictova::hotkey
