#pragma once
// The keyboard watch on X11: XInput2 raw key events on the root window (no grab), and a grab of
// Esc only while a dictation session is active.

#include "platform/hotkey_source.hpp"

namespace dictova::platform::x11 {

class XInputHotkeySourceFactory final : public HotkeySourceFactory {
public:
    voxlet_core::Result<std::unique_ptr<HotkeySource>> open(const HotkeySourceOptions& options) override;
    bool usable() override;
};

}  // namespace dictova::platform::x11
