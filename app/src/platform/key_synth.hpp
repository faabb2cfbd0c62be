#pragma once
// Synthesised key strokes into whatever window has keyboard focus.

#include "voxlet_core/error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dictova::platform {

// Keys by meaning; the synthesiser finds the key code that produces each in the active layout.
enum class Key { Control, Shift, V, Insert };

// The focused application, by the names its desktop knows it by: an X11 window's class and
// instance (WM_CLASS), a Wayland application id, a bundle id. The first is the one to show.
struct AppIdentity {
    std::vector<std::string> names;

    std::string_view shown() const { return names.empty() ? std::string_view() : std::string_view(names.front()); }
};

class KeySynth {
public:
    // Releases every key it still holds as pressed, so no modifier is left down after a failure.
    virtual ~KeySynth() = default;
    // Each posted event is preceded by a short pause, like a user's key stroke.
    virtual voxlet_core::Result<void> press(Key key) = 0;
    virtual voxlet_core::Result<void> release(Key key) = 0;
    // Key down, then key up.
    virtual voxlet_core::Result<void> click(Key key) = 0;
    // The application that will receive the keys, when it can be told.
    virtual std::optional<AppIdentity> focused_app() = 0;
};

// The keys a synthesiser holds down, let go of in reverse order when it goes. `Code` is the
// facility's own name for a key; `send` posts one key going down or up.
template <typename Code>
class HeldKeys {
public:
    using Send = std::function<voxlet_core::Result<void>(const Code&, bool down)>;
    explicit HeldKeys(Send send) : send_(std::move(send)) {}
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    ~HeldKeys() {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)send_(*it, false);
    }

    voxlet_core::Result<void> press(const Code& code) {
        if (auto r = send_(code, true); !r) return r;
        held_.push_back(code);
        return voxlet_core::ok();
    }
    voxlet_core::Result<void> release(const Code& code) {
        if (auto r = send_(code, false); !r) return r;
        std::erase(held_, code);
        return voxlet_core::ok();
    }
    voxlet_core::Result<void> click(const Code& code) {
        if (auto r = press(code); !r) return r;
        return release(code);
    }

private:
    Send send_;
    std::vector<Code> held_;
};

// Makes a synthesiser for each paste, so that keys still held are released when it goes.
class KeySynthFactory {
public:
    virtual ~KeySynthFactory() = default;
    // Name of the key-synthesis facility, for messages.
    virtual const char* name() const = 0;
    virtual voxlet_core::Result<std::unique_ptr<KeySynth>> open() = 0;
};

}  // namespace dictova::platform
