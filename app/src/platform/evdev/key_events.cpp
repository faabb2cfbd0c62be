#include "platform/evdev/key_events.hpp"

namespace dictova::platform::evdev {

using Kind = KeyReport::Kind;

namespace {
constexpr int kRelease = 0;
constexpr int kPress = 1;  // 2 is the key's auto-repeat
}  // namespace

std::chrono::milliseconds event_time(const input_event& ev) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(ev.input_event_sec) * 1000 + ev.input_event_usec / 1000);
}

std::optional<KeyReport> KeyEvents::feed(const input_event& ev, bool session_active) {
    if (ev.type == EV_SYN) {
        if (ev.code == SYN_DROPPED) {
            dropping_ = true;
        } else if (ev.code == SYN_REPORT && dropping_) {
            // The queue overflowed: whatever the dictation key did meanwhile is lost. A release
            // that may have been among it is made up, or the next press would pass for a repeat.
            dropping_ = false;
            const bool still_down = key_down_ && key_down_(codes_.dictation);
            if (down_ && !still_down) {
                down_ = false;
                return KeyReport{Kind::DictationUp, codes_.dictation, event_time(ev)};
            }
        }
        return std::nullopt;
    }
    if (dropping_ || ev.type != EV_KEY) return std::nullopt;
    if (ev.code == codes_.dictation && (ev.value == kPress || ev.value == kRelease)) {
        down_ = ev.value == kPress;
        return KeyReport{down_ ? Kind::DictationDown : Kind::DictationUp, codes_.dictation, event_time(ev)};
    }
    // The focused application gets Esc as well: nothing read from a device can keep it away.
    if (ev.code == codes_.escape && ev.value == kPress && session_active) {
        return KeyReport{Kind::EscapeDown, codes_.escape, event_time(ev)};
    }
    return std::nullopt;
}

std::optional<KeyReport> KeyEvents::gone(std::chrono::milliseconds at) {
    if (!down_) return std::nullopt;
    down_ = false;
    return KeyReport{Kind::DictationUp, codes_.dictation, at};
}

}  // namespace dictova::platform::evdev
