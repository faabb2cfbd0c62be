#pragma once
// The keyboard watch on X11: XInput2 raw key events on the root window (no grab), and a grab of
// Esc only while a dictation session is active.

#include "platform/hotkey_source.hpp"

namespace dictova::platform::x11 {

class XInputHotkeySourceFactory final : public HotkeySourceFactory {
public:
    std::string_view name() const override { return "X11 键盘监听"; }
    std::string_view remedy() const override {
        return "请确认图形会话可用(DISPLAY 指向可连接的 X 服务器,且支持 XInput2)";
    }
    voxlet_core::Result<std::unique_ptr<HotkeySource>> open(const HotkeySourceOptions& options) override;
    bool usable() override;
};

}  // namespace dictova::platform::x11
