#pragma once
// Key strokes through one long-lived Wayland virtual keyboard (wlroots compositors). It carries the
// session's whole keymap: a keymap holding only the keys sent makes clients drop the first key.

#include "platform/key_synth.hpp"

#include <memory>
#include <mutex>

namespace dictova::platform::wlroots {

class VirtualKeyboardSynthFactory final : public KeySynthFactory {
public:
    const char* name() const override;
    // Every synthesiser shares the one keyboard, created on first use (early, so clients have its
    // keymap before the first paste) and again once the connection is lost.
    voxlet_core::Result<std::unique_ptr<KeySynth>> open() override;

    struct Keyboard;

private:
    std::mutex mutex_;
    std::shared_ptr<Keyboard> keyboard_;
};

}  // namespace dictova::platform::wlroots
