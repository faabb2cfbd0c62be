/*
 * Feeds hand-made kernel input events to KeyEvents and compares the key reports that come back.
 * The first test is a table whose rows each get a fresh KeyEvents, a fixed session flag and a
 * fixed answer about the key's state after a drop. The second covers a keyboard that goes away
 * with and without the key held. The last passes the reports on to hotkey::TapState and updates
 * the session flag from each outcome before the next event is fed. Times are written into the
 * events, so no test sleeps.
 */
#include "platform/evdev/key_events.hpp"

#include "hotkey/hotkey.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace dictova::platform::evdev {
namespace {

using Kind = KeyReport::Kind;
using std::chrono::milliseconds;

// Splits ms into the kernel's seconds and microseconds: 1120 becomes 1 s and 120007 us, and must
// be reported as 1120 again.
input_event ev(std::uint16_t type, std::uint16_t code, std::int32_t value, long ms) {
    input_event e{};
    e.input_event_sec = ms / 1000;
    e.input_event_usec = (ms % 1000) * 1000 + 7;  // sub-millisecond parts are cut off
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}
// As in the kernel's protocol, value 1 is a press, 0 a release and 2 an auto-repeat.
input_event key(std::uint16_t code, std::int32_t value, long ms) { return ev(EV_KEY, code, value, ms); }
input_event syn(long ms) { return ev(EV_SYN, SYN_REPORT, 0, ms); }
// Opens a stretch of lost events that lasts until the next syn(); key events fed in between must
// give no report.
input_event dropped(long ms) { return ev(EV_SYN, SYN_DROPPED, 0, ms); }

struct Expected {
    Kind kind;
    unsigned code;
    // Milliseconds, on the same scale as the ms given to key() and syn().
    long at;
};

std::string show(const std::vector<KeyReport>& reports) {
    std::string s;
    for (const auto& r : reports) s += fmt::format("({}, {}, {}) ", static_cast<int>(r.kind), r.keycode, r.at.count());
    return s;
}

TEST(KeyEvents, ReportsTheDictationKeyAndEscOnly) {
    const struct Row {
        const char* name;
        // Left as {} in most rows, which then expect the right Ctrl key as the dictation key.
        KeyCodes codes;
        bool session_active;
        bool key_down_after_drop;  // what the device says once events were dropped
        std::vector<input_event> events;
        // Holds reports only, in order, so it is usually shorter than events: a syn or a repeat
        // adds no entry.
        std::vector<Expected> expected;
    } rows[] = {
        {"press and release",
         {},
         false,
         false,
         {key(KEY_RIGHTCTRL, 1, 1000), syn(1000), key(KEY_RIGHTCTRL, 0, 1120), syn(1120)},
         {{Kind::DictationDown, KEY_RIGHTCTRL, 1000}, {Kind::DictationUp, KEY_RIGHTCTRL, 1120}}},
        {"repeats are no presses",
         {},
         false,
         false,
         {key(KEY_RIGHTCTRL, 1, 50), key(KEY_RIGHTCTRL, 2, 550), key(KEY_RIGHTCTRL, 2, 583),
          key(KEY_RIGHTCTRL, 0, 600)},
         {{Kind::DictationDown, KEY_RIGHTCTRL, 50}, {Kind::DictationUp, KEY_RIGHTCTRL, 600}}},
        {"Esc in a session is reported, never as swallowed",
         {},
         true,
         false,
         {key(KEY_ESC, 1, 12345), key(KEY_ESC, 2, 12845), key(KEY_ESC, 0, 12900)},
         {{Kind::EscapeDown, KEY_ESC, 12345}}},
        {"Esc out of a session is left alone", {}, false, false, {key(KEY_ESC, 1, 10), key(KEY_ESC, 0, 20)}, {}},
        {"other keys and other event types",
         {},
         true,
         false,
         {key(KEY_LEFTCTRL, 1, 1), key(KEY_A, 1, 2), key(KEY_A, 0, 3), key(KEY_LEFTCTRL, 0, 4),
          ev(EV_MSC, MSC_SCAN, 0x1d, 5), ev(EV_REL, KEY_RIGHTCTRL, 1, 6), ev(EV_LED, LED_CAPSL, 1, 7),
          ev(EV_MSC, KEY_ESC, 1, 8)},
         {}},
        {"another dictation key",
         {.dictation = KEY_F9},
         false,
         false,
         {key(KEY_RIGHTCTRL, 1, 1), key(KEY_RIGHTCTRL, 0, 2), key(KEY_F9, 1, 3), key(KEY_F9, 0, 4)},
         {{Kind::DictationDown, KEY_F9, 3}, {Kind::DictationUp, KEY_F9, 4}}},
        {"a release lost in a drop is made up",
         {},
         false,
         false,
         {key(KEY_RIGHTCTRL, 1, 100), syn(100), dropped(150), key(KEY_RIGHTCTRL, 0, 160), syn(170),
          key(KEY_RIGHTCTRL, 1, 400), key(KEY_RIGHTCTRL, 0, 450)},
         {{Kind::DictationDown, KEY_RIGHTCTRL, 100},
          {Kind::DictationUp, KEY_RIGHTCTRL, 170},
          {Kind::DictationDown, KEY_RIGHTCTRL, 400},
          {Kind::DictationUp, KEY_RIGHTCTRL, 450}}},
        {"a key still held after a drop stays down",
         {},
         false,
         true,
         {key(KEY_RIGHTCTRL, 1, 100), dropped(150), syn(170), key(KEY_RIGHTCTRL, 0, 300)},
         {{Kind::DictationDown, KEY_RIGHTCTRL, 100}, {Kind::DictationUp, KEY_RIGHTCTRL, 300}}},
        {"nothing of a dropped stretch is reported",
         {},
         true,
         false,
         {dropped(10), key(KEY_RIGHTCTRL, 1, 11), key(KEY_ESC, 1, 12), syn(13), key(KEY_ESC, 1, 14)},
         {{Kind::EscapeDown, KEY_ESC, 14}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned> asked;
        // The callback stands in for asking the device whether a key is down. With the press at
        // 100, the drop at 150 and the syn at 170, the answer "up" yields a DictationUp stamped
        // 170, not 160, the time of the skipped release. The answer "down" yields nothing until
        // the real release.
        KeyEvents events(row.codes, [&](unsigned code) {
            asked.push_back(code);
            return row.key_down_after_drop;
        });
        std::vector<KeyReport> reports;
        for (const auto& e : row.events) {
            if (auto r = events.feed(e, row.session_active)) reports.push_back(*r);
        }
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the same
        // i.
        ASSERT_EQ(reports.size(), row.expected.size()) << show(reports);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].kind, row.expected[i].kind) << i << ": " << show(reports);
            EXPECT_EQ(reports[i].keycode, row.expected[i].code) << i;
            EXPECT_EQ(reports[i].at, milliseconds(row.expected[i].at)) << i;
        }
        // Esc's state must not be asked for after a drop. Rows without a drop may leave the list
        // empty.
        for (unsigned code : asked) EXPECT_EQ(code, row.codes.dictation);
    }
}

// A keyboard unplugged with the key held must not leave the key down for the next keyboard.
TEST(KeyEvents, AKeyboardGoneWithTheKeyDownReleasesIt) {
    KeyEvents events({});
    // With no press seen yet there is nothing to release, so no report comes back.
    EXPECT_FALSE(events.gone(milliseconds(5)));
    ASSERT_TRUE(events.feed(key(KEY_RIGHTCTRL, 1, 10), false));
    const auto up = events.gone(milliseconds(20));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->kind, Kind::DictationUp);
    // The made-up release carries the time passed to gone(), as no event supplies one.
    EXPECT_EQ(up->at, milliseconds(20));
    // The first gone() has already cleared the held key, so a second one must not release it
    // again.
    EXPECT_FALSE(events.gone(milliseconds(30)));
}

// A keyboard's own events, through the hotkey's tap logic: the kernel's time stamps decide what
// a hold is, and the key's auto-repeats do not break one.
TEST(KeyEvents, AHeldKeyEndsTheRecordingOnReleaseATapDoesNot) {
    using Outcome = hotkey::TapState::Outcome;
    const struct {
        const char* name;
        std::vector<input_event> events;
        // One entry per report, not per event: the eight events of the hold row give two outcomes.
        std::vector<Outcome> expected;
    } rows[] = {
        {"hold with repeats",
         {key(KEY_RIGHTCTRL, 1, 1000), syn(1000), key(KEY_RIGHTCTRL, 2, 1500), syn(1500), key(KEY_RIGHTCTRL, 2, 1533),
          syn(1533), key(KEY_RIGHTCTRL, 0, 1800), syn(1800)},
         {Outcome::Tap, Outcome::HoldReleased}},
        {"tap, then tap",
         {key(KEY_RIGHTCTRL, 1, 1000), syn(1000), key(KEY_RIGHTCTRL, 0, 1090), syn(1090), key(KEY_RIGHTCTRL, 1, 3000),
          syn(3000), key(KEY_RIGHTCTRL, 0, 3900), syn(3900)},
         {Outcome::Tap, Outcome::None, Outcome::Tap, Outcome::None}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeyEvents events({});
        hotkey::TapState tap;
        bool active = false;
        std::vector<Outcome> outcomes;
        for (const auto& e : row.events) {
            if (auto report = events.feed(e, active)) {
                // The flag passed is the state before this key edge. In the hold row the press at
                // 1000 starts a recording and the release 800 ms later ends it. In the tap row the
                // release after 90 ms does nothing, and the one at 3900 does nothing either,
                // though 900 ms after its press, because that press had stopped a recording.
                const auto outcome = tap.on_key(*report, active, hotkey::kDefaultHoldThreshold);
                if (outcome == Outcome::Tap) active = !active;
                if (outcome == Outcome::HoldReleased) active = false;
                outcomes.push_back(outcome);
            }
        }
        EXPECT_EQ(outcomes, row.expected);
    }
}

}  // namespace
}  // namespace dictova::platform::evdev
